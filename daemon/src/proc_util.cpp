#include "proc_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

#include "mono_clock.h"

namespace {

std::shared_ptr<const RestreamTable> g_restream = std::make_shared<RestreamTable>();
std::atomic<uint32_t> g_last_list_id{0};

// The resolver thread starts a lookup thread for every name of the table in
// use that has no address, so that a name whose lookup never answers holds
// no other. A lookup thread tries its name again RESOLVE_RETRY_MS after each
// failure until the name resolves or its list is replaced. Lookups of a
// replaced list may still wait for their answer: the bound leaves room for
// one more whole list beside them.
enum { RESOLVE_RETRY_MS = 2000, LOOKUPS_MAX = 2 * RESTREAM_MAX };
Wakeup &g_new_list = *new Wakeup;      // every new list: ends the lookups' waits
Wakeup &g_resolver_work = *new Wakeup; // a new list or a lookup thread's end
std::atomic<int> g_lookups_running{0};
uint32_t g_lookups_list;     // resolver only: the list whose lookups were started
uint32_t g_lookups_entries;  // resolver only: a bit per entry of that list

// Names and interfaces go into shell commands: only a plain word may.
bool is_plain_word(const char *text, size_t max_len)
{
    size_t len = strlen(text);
    if (len == 0 || len > max_len)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.' && c != '+')
            return false;
    }
    return true;
}

// The first PID that pidof prints for `name`, or 0.
int find_pid(const char *name)
{
    if (!is_plain_word(name, 64))
        return 0;
    char command[100];
    snprintf(command, sizeof command, "pidof %s", name);
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return 0;
    char line[10] = "";
    if (!fgets(line, sizeof line, pipe))
        line[0] = '\0';
    pclose(pipe);
    return atoi(line);
}

// A dotted quad (or its short forms), which needs no lookup. inet_aton would
// also take a whole address followed by a blank and anything.
bool numeric_address(const char *host, in_addr *address)
{
    for (const char *c = host; *c; c++)
        if (isspace(static_cast<unsigned char>(*c)))
            return false;
    return inet_aton(host, address) != 0;
}

void set_address(RestreamClient &client, in_addr address)
{
    client.addr = sockaddr_in{};
    client.addr.sin_family = AF_INET;
    client.addr.sin_addr = address;
    client.addr.sin_port = htons(static_cast<uint16_t>(client.port));
    client.resolved = true;
}

// A host name lookup may wait for a name server that never answers (as long
// as the system resolver's time-outs allow): never called under a lock.
bool look_up_host(const char *host, in_addr *address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    *address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

bool list_in_use(uint32_t list_id)
{
    return restream_table_get()->list_id == list_id;
}

// Sets the address of entry `index` in the table in use, only while that
// table still holds the list the name was taken from: a list parsed meanwhile
// replaces it, with lookups of its own.
bool publish_address(uint32_t list_id, int index, in_addr address)
{
    auto table = restream_table_get();
    for (;;) {
        if (table->list_id != list_id)
            return false;
        auto next = std::make_shared<RestreamTable>(*table);
        set_address(next->clients[index], address);
        // A failure (another name of the list published first) reloads `table`.
        if (std::atomic_compare_exchange_strong(&g_restream, &table, std::shared_ptr<const RestreamTable>(next)))
            return true;
    }
}

void lookup_thread(uint32_t list_id, int index, std::string host)
{
    bool reported = false;
    for (;;) {
        uint64_t seen = wakeup_count(g_new_list);
        if (restream_look_up(list_id, index))
            break;
        if (!reported)
            fprintf(stderr, "Restream client %s not found, trying again\n", log_text(host.c_str()).c_str());
        reported = true;
        wakeup_wait(g_new_list, seen, RESOLVE_RETRY_MS);
        if (!list_in_use(list_id))
            break;
    }
    g_lookups_running--;
    wakeup_signal(g_resolver_work);
}

// Starts a lookup for every name of the table in use that has none running,
// as far as the bound allows. True when a name is left without one.
bool start_lookups()
{
    auto table = restream_table_get();
    if (g_lookups_list != table->list_id) {
        g_lookups_list = table->list_id;
        g_lookups_entries = 0;
    }
    for (int i = 0; i < table->count; i++) {
        const RestreamClient &client = table->clients[i];
        if (client.resolved || client.host[0] == '\0' || (g_lookups_entries & (1u << i)))
            continue;
        if (g_lookups_running.load() >= LOOKUPS_MAX)
            return true;
        g_lookups_running++;
        try {
            std::thread(lookup_thread, table->list_id, i, std::string(client.host)).detach();
        } catch (const std::system_error &) {
            g_lookups_running--;
            return true;
        }
        g_lookups_entries |= 1u << i;
    }
    return false;
}

// Woken by every new list and every lookup thread's end; a name left without
// a lookup (no thread could start) waits RESOLVE_RETRY_MS at most.
void restream_resolver_thread()
{
    for (;;) {
        uint64_t seen = wakeup_count(g_resolver_work);
        bool left = start_lookups();
        wakeup_wait(g_resolver_work, seen, left ? RESOLVE_RETRY_MS : -1);
    }
}

} // namespace

std::string command_output(const char *command, size_t max_bytes)
{
    std::string out;
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return out;
    // Read to the end even past the limit, so the command never blocks on a
    // full pipe while pclose waits for it.
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        size_t room = max_bytes - out.size();
        out.append(chunk, n < room ? n : room);
    }
    pclose(pipe);
    return out;
}

std::string log_text(const char *text, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string log_text(const char *text)
{
    return log_text(text, strlen(text));
}

size_t utf8_sequence_length(const char *text, size_t len)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    if (len == 0)
        return 0;
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t need;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        need = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        need = 3;
        if (c == 0xe0)
            low = 0xa0; // no overlong form
        else if (c == 0xed)
            high = 0x9f; // no surrogate
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (len < need || p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < need; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return need;
}

size_t utf8_cut(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return len;
    size_t at = 0;
    while (at < max) {
        size_t n = utf8_sequence_length(text + at, len - at);
        if (n == 0)
            n = 1; // a stray byte is a unit of its own
        if (at + n > max)
            break;
        at += n;
    }
    return at;
}

void append_json_escaped(std::string &out, const char *text, size_t len)
{
    for (size_t i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8_sequence_length(text + i, len - i);
        if (n == 0) {
            out += "\\ufffd";
            i++;
        } else if (n > 1) {
            out.append(text + i, n);
            i += n;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            i++;
        } else {
            out += static_cast<char>(c);
            i++;
        }
    }
}

void kill_process(const char *name)
{
    int pid = find_pid(name);
    if (pid > 0) {
        fprintf(stderr, "kill %s (PID %d)\n", name, pid);
        kill(pid, SIGKILL);
    } else {
        fprintf(stderr, "can't kill %s (PID not found)\n", name);
    }
}

void signal_recorder()
{
    const char *name = "recorder";
    int pid = find_pid(name);
    if (pid > 0) {
        fprintf(stderr, "send signal %d to process %s (PID %d)\n", SIGUSR1, name, pid);
        kill(pid, SIGUSR1);
    } else {
        fprintf(stderr, "can't send signal %d to process %s (PID not found)\n", SIGUSR1, name);
    }
}

void kill_tft_displays()
{
    kill_process("lcdpanel20");
    kill_process("lcdpanel35a");
    kill_process("lcdpanel35b");
}

const char *resolve_iface_alias(const char *selector)
{
    if (strcmp(selector, "int") == 0)
        return "wifi0";
    if (strcmp(selector, "ext") == 0)
        return "wlan0";
    return "";
}

void wlan_scan(const char *iface, std::string &out)
{
    if (!is_plain_word(iface, 15))
        return;
    char command[100];
    snprintf(command, sizeof command, "ifconfig %s up > /dev/null 2>&1", iface);
    int rc = system(command);
    (void)rc;
    snprintf(command, sizeof command, "iwlist %s scan 2>/dev/null", iface);
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return;
    char line[1024];
    bool first = true;
    while (fgets(line, sizeof line, pipe)) {
        const char *essid = strstr(line, "ESSID:");
        if (!essid)
            continue;
        // The name stands between the first and the last character after
        // "ESSID:" (its quotes), the line end not counted.
        const char *text = essid + strlen("ESSID:");
        size_t len = strlen(text);
        if (len > 0 && text[len - 1] == '\n')
            len--;
        size_t name_len = len >= 2 ? len - 2 : 0;
        if (!first)
            out += ',';
        append_json_escaped(out, text + 1, name_len);
        first = false;
    }
    pclose(pipe);
}

void parse_restream_clients(const char *text)
{
    auto table = std::make_shared<RestreamTable>();
    table->list_id = ++g_last_list_id;
    fprintf(stderr, "\nRestreaming clients:\n");
    std::string list(text);
    size_t pos = 0;
    while (table->count < RESTREAM_MAX && pos < list.size()) {
        size_t comma = list.find(',', pos);
        std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() : comma + 1;
        size_t colon = entry.find(':');
        if (entry.empty() || colon == std::string::npos)
            break;
        RestreamClient &client = table->clients[table->count];
        snprintf(client.host, sizeof client.host, "%.*s", static_cast<int>(colon), entry.c_str());
        std::string port_text = entry.substr(colon + 1);
        port_text = port_text.substr(0, port_text.find(':'));
        client.port = static_cast<int32_t>(strtol(port_text.c_str(), nullptr, 10));
        in_addr address;
        if (numeric_address(client.host, &address))
            set_address(client, address); // a name waits for the resolver
        fprintf(stderr, "\t%d: %s:%d\n", table->count, log_text(client.host).c_str(), client.port);
        table->count++;
    }
    fprintf(stderr, "\n");
    std::atomic_store(&g_restream, std::shared_ptr<const RestreamTable>(std::move(table)));
    wakeup_signal(g_new_list);
    wakeup_signal(g_resolver_work);
}

bool restream_look_up(uint32_t list_id, int index)
{
    auto table = restream_table_get();
    if (table->list_id != list_id || index < 0 || index >= table->count)
        return true;
    const char *host = table->clients[index].host;
    if (table->clients[index].resolved || host[0] == '\0')
        return true;
    in_addr address;
    if (!look_up_host(host, &address))
        return !list_in_use(list_id);
    if (publish_address(list_id, index, address)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, text, sizeof text);
        fprintf(stderr, "Restream client %s resolved to %s\n", log_text(host).c_str(), text);
    }
    return true;
}

void restream_resolver_start()
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(restream_resolver_thread).detach(); });
}

void restream_table_clear()
{
    std::atomic_store(&g_restream, std::shared_ptr<const RestreamTable>(std::make_shared<RestreamTable>()));
}

std::shared_ptr<const RestreamTable> restream_table_get()
{
    return std::atomic_load(&g_restream);
}
