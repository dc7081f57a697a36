/*
 * Tests process helpers, interface alias lookup, JSON escaping, UTF-8 cutting, the wlan scan and
 * the restream client table. The process tests start renamed copies of sleep so pidof finds them
 * by name, then check which PID gets which signal and the exact log lines. The restream tests
 * parse comma lists into the table from restream_table_get, drive lookups by list_id and entry
 * index, run the resolver thread, and check that a concurrent reader only ever sees whole tables.
 */
#include "proc_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// PIDs that `pidof name` prints, in its order.
std::vector<int> pidof(const std::string &name)
{
    std::vector<int> pids;
    // Only the first output line is read, since pidof prints all PIDs on one line. If popen fails,
    // the list is empty.
    FILE *pipe = popen(("pidof " + name).c_str(), "r");
    if (!pipe)
        return pids;
    char line[256] = "";
    if (fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        for (int pid; in >> pid;)
            pids.push_back(pid);
    }
    pclose(pipe);
    return pids;
}

// Starts a copy of sleep that runs under `name`.
pid_t start_named(const std::string &name)
{
    const std::string path = "/tmp/" + name;
    // The copy is made once per name under /tmp; later calls reuse it.
    if (access(path.c_str(), X_OK) != 0) {
        std::ifstream src(access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep", std::ios::binary);
        std::ofstream dst(path, std::ios::binary);
        dst << src.rdbuf();
        dst.close();
        chmod(path.c_str(), 0755);
    }
    size_t before = pidof(name).size();
    pid_t pid = fork();
    if (pid == 0) {
        // argv[0] is the bare name, and 60 seconds keeps the process alive well past each test.
        execl(path.c_str(), name.c_str(), "60", (char *)nullptr);
        // _exit does not run the test process's exit handlers or flush its stdio buffers if exec
        // fails.
        _exit(127);
    }
    // Polls up to 200 times at 10 ms (about 2 s) until pidof lists one more PID. This keeps the
    // test from acting before the exec has happened.
    for (int i = 0; i < 200 && pidof(name).size() <= before; i++)
        usleep(10000);
    return pid;
}

// Returns the signal that ended the child, or 0 if it was not reaped or exited without a signal.
int wait_signal(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status))
        return 0;
    return WTERMSIG(status);
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

TEST(KillProcess, StopsOnlyTheFirstPidListed)
{
    pid_t a = start_named("flvcaster");
    pid_t b = start_named("flvcaster");
    std::vector<int> listed = pidof("flvcaster");
    ASSERT_EQ(listed.size(), 2u);
    // pidof's order decides which instance kill_process must hit, so the expected victim is the
    // first one listed, not the first one started.
    const pid_t first = listed[0];
    const pid_t second = first == a ? b : a;

    StderrCapture log;
    kill_process("flvcaster");
    EXPECT_EQ(log.text(), "kill flvcaster (PID " + std::to_string(first) + ")\n");
    EXPECT_EQ(wait_signal(first), SIGKILL);
    // WNOHANG returning 0 means the child is still running.
    EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the second instance must keep running";
    stop(second);
}

TEST(KillProcess, TftDisplaysInOrder)
{
    pid_t panel = start_named("lcdpanel35a");
    StderrCapture log;
    // Three names are tried in a fixed order, each logged. Only lcdpanel35a is running here.
    kill_tft_displays();
    EXPECT_EQ(log.text(), "can't kill lcdpanel20 (PID not found)\n"
                          "kill lcdpanel35a (PID " + std::to_string(panel) + ")\n"
                          "can't kill lcdpanel35b (PID not found)\n");
    EXPECT_EQ(wait_signal(panel), SIGKILL);
}

TEST(KillProcess, NothingRunning)
{
    struct Case {
        std::function<void()> call;
        std::string log;
    };
    const Case cases[] = {
        {[] { kill_process("flvcaster"); }, "can't kill flvcaster (PID not found)\n"},
        {[] { signal_recorder(); }, "can't send signal 10 to process recorder (PID not found)\n"},
        {[] { kill_process("x;touch /tmp/injected"); }, "can't kill x;touch /tmp/injected (PID not found)\n"},
    };
    for (const Case &c : cases) {
        StderrCapture log;
        c.call();
        EXPECT_EQ(log.text(), c.log);
    }
    EXPECT_NE(access("/tmp/injected", F_OK), 0);
}

TEST(SignalRecorder, SendsSigusr1)
{
    pid_t recorder = start_named("recorder");
    StderrCapture log;
    signal_recorder();
    // The log reports SIGUSR1 by its Linux number, 10.
    EXPECT_EQ(log.text(), "send signal 10 to process recorder (PID " + std::to_string(recorder) + ")\n");
    EXPECT_EQ(wait_signal(recorder), SIGUSR1);
}

TEST(ResolveIfaceAlias, Selectors)
{
    // Only the exact lowercase selectors "int" and "ext" map to names. Other interface names, the
    // empty string, capitals and trailing blanks all give "".
    const std::pair<const char *, const char *> cases[] = {
        {"int", "wifi0"}, {"ext", "wlan0"}, {"wlan0", ""}, {"", ""}, {"INT", ""}, {"int ", ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(resolve_iface_alias(c.first), c.second) << "'" << c.first << "'";
}

// Bytes that begin no valid UTF-8 sequence become U+FFFD one by one; whole
// characters pass as they are.
TEST(JsonEscape, InvalidUtf8BytesBecomeReplacementCharacters)
{
    const struct {
        const char *what, *in, *out;
    } cases[] = {
        {"two, three and four bytes", "\xd0\x9a\xe2\x82\xac\xf0\x9f\x99\x82", "\xd0\x9a\xe2\x82\xac\xf0\x9f\x99\x82"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"cut at the end", "a\xd0", "a\\ufffd"},
        {"cut before a quote", "\xe2\x82\"", "\\ufffd\\ufffd\\\""},
        {"stray continuation and 0xff", "\x80x\xff", "\\ufffdx\\ufffd"},
        {"control characters", "\x01\t", "\\u0001\\u0009"},
    };
    for (const auto &c : cases) {
        std::string out;
        append_json_escaped(out, c.in, strlen(c.in));
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// A cut never splits a character; a stray byte counts as one.
TEST(Utf8Cut, EndsAtACharacterBoundary)
{
    const std::string name = "\xd0\x9a\xd0\xb0x\xe2\x82\xac"; // "Ка" x "€"
    // want[max] is the longest prefix of at most max bytes that ends on a character boundary. The
    // characters take 2, 2, 1 and 3 bytes, so the boundaries are 0, 2, 4, 5 and 8; max 3 gives 2
    // and max 7 gives 5.
    const size_t want[] = {0, 0, 2, 2, 4, 5, 5, 5, 8, 8};
    for (size_t max = 0; max < sizeof want / sizeof want[0]; max++)
        EXPECT_EQ(utf8_cut(name.data(), name.size(), max), want[max]) << max;
    // The stray first byte counts as a one-byte character, so max 2 keeps it (1) and stops before
    // the two-byte character that would end at 3.
    EXPECT_EQ(utf8_cut("\xff\xd0\x9a", 3, 2), 1u);
    // Three stray bytes are three characters, so max 2 keeps exactly 2.
    EXPECT_EQ(utf8_cut("\x9a\x9a\x9a", 3, 2), 2u);
}

TEST(WlanScan, NamesInOrderEscapedForJson)
{
    const char *fixtures = getenv("STANDIN_FIXTURES");
    ASSERT_NE(fixtures, nullptr);
    // The test writes this scan text as iwlist.out under STANDIN_FIXTURES. The expected names keep
    // duplicates and an empty ESSID in order, escape inner quotes and the backslash for JSON, turn
    // a lone opening quote into an empty name, and still read a last line that has no line end.
    write_file(std::string(fixtures) + "/iwlist.out",
               "wlan0     Scan completed :\n"
               "          Cell 01 - Address: 02:00:00:00:00:01\n"
               "                    ESSID:\"home\"\n"
               "                    Mode:Master\n"
               "          Cell 02 - Address: 02:00:00:00:00:02\n"
               "                    ESSID:\"\"\n"
               "          Cell 03 - Address: 02:00:00:00:00:03\n"
               "                    ESSID:\"home\"\n"
               "          Cell 04 - Address: 02:00:00:00:00:04\n"
               "                    ESSID:\"say \"hi\" \\o/\"\n"
               "                    ESSID:\"\n"
               "                    ESSID:\"cafe\"");
    clear_standin_log();
    std::string out;
    wlan_scan("wlan0", out);
    EXPECT_EQ(out, "home,,home,say \\\"hi\\\" \\\\o/,,cafe");
    EXPECT_EQ(standin_calls(), (std::vector<std::string>{"ifconfig wlan0 up", "iwlist wlan0 scan"}));
    unlink((std::string(fixtures) + "/iwlist.out").c_str());
}

TEST(WlanScan, NothingFoundOrBadInterface)
{
    clear_standin_log();
    std::string out;
    wlan_scan("wifi0", out);
    EXPECT_EQ(out, "");
    // wifi0 is accepted and both commands run, yet without scan text no names come out.
    EXPECT_EQ(standin_calls().size(), 2u);

    clear_standin_log();
    // A name holding ';' and an empty name are both refused before any command is logged.
    wlan_scan("wlan0;reboot", out);
    wlan_scan("", out);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(standin_calls().empty());
}

namespace {

// "host:port=address:port " per counted entry; "=-" for one without an address.
std::string entries_of(const RestreamTable &t)
{
    std::string s;
    for (int i = 0; i < t.count; i++) {
        s += std::string(t.clients[i].host) + ":" + std::to_string(t.clients[i].port) + "=";
        // Entries that are not resolved print "-" in place of an address.
        if (t.clients[i].resolved) {
            char addr[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &t.clients[i].addr.sin_addr, addr, sizeof addr);
            s += std::string(addr) + ":" + std::to_string(ntohs(t.clients[i].addr.sin_port)) + " ";
        } else {
            s += "- ";
        }
    }
    return s;
}

std::string eleven_entries()
{
    // Eleven entries, 127.0.0.i:(5000+i) for i from 1 to 11. The parser keeps only the first ten.
    std::string list;
    for (int i = 1; i <= 11; i++)
        list += (i > 1 ? "," : "") + std::string("127.0.0.") + std::to_string(i) + ":" + std::to_string(5000 + i);
    return list;
}

} // namespace

TEST(ParseRestreamClients, Lists)
{
    std::string ten;
    for (int i = 1; i <= 10; i++)
        ten += "127.0.0." + std::to_string(i) + ":" + std::to_string(5000 + i) + "=127.0.0." +
               std::to_string(i) + ":" + std::to_string(5000 + i) + " ";
    struct Case {
        std::string text;
        std::string entries;
    };
    const Case cases[] = {
        {eleven_entries(), ten},
        {"192.168.1.20", ""},
        {"127.0.0.1:abc", "127.0.0.1:0=127.0.0.1:0 "},
        {"127.0.0.1:5600,,127.0.0.2:5601", "127.0.0.1:5600=127.0.0.1:5600 "},
        {"127.0.0.1:5600,10.0.0.1,127.0.0.2:5601", "127.0.0.1:5600=127.0.0.1:5600 "},
        {"", ""},
        {"127.0.0.1:5600:77,127.0.0.2:5601", "127.0.0.1:5600=127.0.0.1:5600 127.0.0.2:5601=127.0.0.2:5601 "},
        // Names are counted and wait for the resolver; a parse looks nothing up.
        {"localhost:7000", "localhost:7000=- "},
        {"nohost.invalid:5000,127.0.0.3:5001", "nohost.invalid:5000=- 127.0.0.3:5001=127.0.0.3:5001 "},
        {":5000", ":5000=- "},
        {"127.1:5600,127.0.0.1 x:5601", "127.1:5600=127.0.0.1:5600 127.0.0.1 x:5601=- "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        StderrCapture log;
        parse_restream_clients(c.text.c_str());
        EXPECT_EQ(entries_of(*restream_table_get()), c.entries);
    }
}

TEST(ParseRestreamClients, LogLines)
{
    {
        StderrCapture log;
        parse_restream_clients("127.0.0.1:5600,127.0.0.2:abc");
        // Each kept entry is logged as index, host and port between blank lines, with a
        // non-numeric port shown as 0.
        EXPECT_EQ(log.text(), "\nRestreaming clients:\n\t0: 127.0.0.1:5600\n\t1: 127.0.0.2:0\n\n");
    }
    {
        StderrCapture log;
        parse_restream_clients(eleven_entries().c_str());
        std::string out = log.text();
        EXPECT_NE(out.find("\t9: 127.0.0.10:5010\n"), std::string::npos);
        // The eleventh entry is dropped before logging, so it never appears.
        EXPECT_EQ(out.find("127.0.0.11"), std::string::npos);
    }
    {
        StderrCapture log;
        parse_restream_clients("nohost.invalid:5000");
        EXPECT_NE(log.text().find("nohost.invalid"), std::string::npos);
    }
    {
        // A host name is outside text: no terminal escape reaches the log.
        StderrCapture log;
        parse_restream_clients("a\x1b[2Kb\x07:5000,\r\t:5001");
        // Control bytes in a host are logged as \xNN, including CR and tab.
        EXPECT_EQ(log.text(), "\nRestreaming clients:\n\t0: a\\x1b[2Kb\\x07:5000\n\t1: \\x0d\\x09:5001\n\n");
    }
}

// Before the resolver thread runs (below): each lookup is the test's own.
TEST(ParseRestreamClients, ALookupPublishesOnlyIntoItsOwnList)
{
    StderrCapture log;
    parse_restream_clients("nohost.invalid:7000,localhost:7001,:7002,127.0.0.3:5001");
    auto first = restream_table_get();
    // A failed lookup returns false, meaning it will be tried again, and leaves the same table in
    // place.
    EXPECT_FALSE(restream_look_up(first->list_id, 0)); // not found: tried again
    EXPECT_EQ(restream_table_get(), first);
    // Index 2 has an empty host and index 3 is already numeric, so both return true without
    // publishing.
    EXPECT_TRUE(restream_look_up(first->list_id, 2)); // nothing to look up
    EXPECT_TRUE(restream_look_up(first->list_id, 3));
    EXPECT_EQ(restream_table_get(), first);
    // A successful lookup publishes the resolved address into the table, and list_id stays the
    // same.
    EXPECT_TRUE(restream_look_up(first->list_id, 1));
    EXPECT_EQ(entries_of(*restream_table_get()),
              "nohost.invalid:7000=- localhost:7001=127.0.0.1:7001 :7002=- 127.0.0.3:5001=127.0.0.3:5001 ");
    EXPECT_EQ(restream_table_get()->list_id, first->list_id);
    EXPECT_TRUE(restream_look_up(first->list_id, 1)); // resolved already
    // A lookup of a replaced list publishes nothing, whatever its entry holds now.
    parse_restream_clients("127.0.0.4:5000,localhost:7003");
    auto second = restream_table_get();
    // This list_id belongs to the replaced list, so the call returns true but the second table
    // stays unchanged.
    EXPECT_TRUE(restream_look_up(first->list_id, 1));
    EXPECT_EQ(restream_table_get(), second);
    EXPECT_EQ(entries_of(*second), "127.0.0.4:5000=127.0.0.4:5000 localhost:7003=- ");
    std::string out = log.text();
    // Only the resolver thread logs "not found", and it has not started yet.
    EXPECT_EQ(out.find("not found"), std::string::npos) << out; // the resolver thread's line
    EXPECT_NE(out.find("Restream client localhost resolved to 127.0.0.1\n"), std::string::npos) << out;
}

// Waits up to 10 s for the table in use to read `want` (as entries_of).
bool table_becomes(const std::string &want)
{
    // 1000 polls at 10 ms give the 10 s limit.
    for (int i = 0; i < 1000; i++) {
        if (entries_of(*restream_table_get()) == want)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ParseRestreamClients, ResolverFillsTheNamesAndTriesAgain)
{
    restream_resolver_start();
    restream_resolver_start(); // one resolver whatever the calls
    const std::string not_found = "Restream client no\\x1bhost.invalid not found, trying again\n";
    {
        StderrCapture log;
        parse_restream_clients("no\x1bhost.invalid:5000,localhost:7000,127.0.0.3:5001");
        EXPECT_TRUE(table_becomes("no\x1bhost.invalid:5000=- localhost:7000=127.0.0.1:7000 127.0.0.3:5001=127.0.0.3:5001 "));
        // Past the first failure and one more try: logged once, escaped.
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        EXPECT_EQ(entries_of(*restream_table_get()),
                  "no\x1bhost.invalid:5000=- localhost:7000=127.0.0.1:7000 127.0.0.3:5001=127.0.0.3:5001 ");
        std::string out = log.text();
        EXPECT_NE(out.find(not_found), std::string::npos) << out;
        // find equal to rfind means the failure line appears exactly once, despite the retries
        // within 3 s.
        EXPECT_EQ(out.find(not_found), out.rfind(not_found)) << out;
        EXPECT_NE(out.find("Restream client localhost resolved to 127.0.0.1\n"), std::string::npos) << out;
    }
    {
        StderrCapture log; // a new list is reported afresh
        parse_restream_clients("no\x1bhost.invalid:5000");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A new list resets the report, so the same failing name is logged again.
        EXPECT_NE(log.text().find(not_found), std::string::npos);
    }
    StderrCapture quiet;
    parse_restream_clients("localhost:7001,127.0.0.3:5001,localhost:7002");
    // Two names in one list both resolve, while the numeric entry between them keeps its address.
    EXPECT_TRUE(table_becomes("localhost:7001=127.0.0.1:7001 127.0.0.3:5001=127.0.0.3:5001 localhost:7002=127.0.0.1:7002 "));
}

TEST(ParseRestreamClients, ReaderNeverSeesAHalfWrittenTable)
{
    const std::string ten = eleven_entries();
    const std::string three = "127.0.0.1:7001,127.0.0.1:7002,127.0.0.1:7003";
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    restream_table_clear(); // not a table an earlier test left
    std::thread reader([&] {
        while (!done.load()) {
            auto t = restream_table_get();
            // Any table other than an empty one, the three-entry list or the first ten of the
            // eleven entries counts as mixed. The same goes for a port that disagrees with its
            // address or its position.
            bool ok = t->count == 0 || t->count == 3 || t->count == 10;
            for (int i = 0; ok && i < t->count; i++) {
                int expected = t->count == 3 ? 7001 + i : 5001 + i;
                ok = t->clients[i].port == expected && ntohs(t->clients[i].addr.sin_port) == expected;
            }
            if (!ok)
                mixed++;
        }
    });
    {
        StderrCapture quiet;
        // 300 parses alternate between the two lists while the reader thread checks every table it
        // gets.
        for (int i = 0; i < 300; i++)
            parse_restream_clients(i % 2 ? three.c_str() : ten.c_str());
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}
