#include "settings.h"

#include "config.h"
#include "file_util.h"
#include "ini_reader.h"
#include "mono_clock.h"
#include "proc_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The number settings the plan reads; a value that is not a whole number is
// read as the daemon reads it, from its leading digits (0 without any).
const char *const kNumberKeys[] = {
    "app_type", "rtsp_server_enabled", "stream_rtmp_enabled", "stream2_rtmp_enabled",
    "stream_srt_enabled", "transcoding_enabled", "audio_enabled",
};

struct ParsedConfig {
    ConfigRecord *record;
    std::vector<std::string> *notes;
    bool has_app_type = false;
};

void note_number(ParsedConfig *parsed, const char *name, const char *value)
{
    char *end = nullptr;
    long number = strtol(value, &end, 10);
    if (end != value && *end == '\0')
        return;
    std::string instead = "read as " + std::to_string(number);
    if (strcmp(name, "app_type") == 0)
        instead += ", application type " + std::to_string(number & 0xff);
    else
        instead += number != 0 ? " (on)" : " (off)";
    parsed->notes->push_back(std::string(name) + "=" + value + " is not a number: " + instead);
}

// The daemon's own key rules, and a look at the values the plan reads. The
// restream receivers are left alone: the supervisor needs no addresses, and
// their names would be looked up.
int supervisor_key_handler(void *user, const char *section, const char *name, const char *value)
{
    ParsedConfig *parsed = static_cast<ParsedConfig *>(user);
    if (section[0] == '\0') {
        if (strcmp(name, "app_type") == 0)
            parsed->has_app_type = true;
        for (const char *key : kNumberKeys)
            if (strcmp(name, key) == 0)
                note_number(parsed, name, value);
        if (strcmp(name, "stream_udp_clients") == 0)
            return 1;
    }
    int stored = config_key_handler(parsed->record, section, name, value);
    // The interface as stored, its quotes removed.
    if (section[0] == '\0' && strcmp(name, "camera_iface") == 0) {
        const ConfigRecord &r = *parsed->record;
        std::string selector(r.camera_iface, strnlen(r.camera_iface, sizeof r.camera_iface));
        if (!selector.empty() && resolve_iface_alias(selector.c_str())[0] == '\0')
            parsed->notes->push_back(std::string("camera_iface=") + value +
                                     " is not int, ext or empty: the camera client gets no --iface");
    }
    return stored;
}

uint64_t content_hash(const std::string &text)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

} // namespace

std::unique_ptr<ConfigRecord> zero_config()
{
    std::unique_ptr<ConfigRecord> record(new ConfigRecord());
    memset(record.get(), 0, sizeof *record);
    return record;
}

std::unique_ptr<ConfigRecord> parse_config(const std::string &path, const std::string &text,
                                           std::vector<std::string> *notes)
{
    std::unique_ptr<ConfigRecord> record = zero_config();
    ParsedConfig parsed;
    parsed.record = record.get();
    parsed.notes = notes;
    if (!text.empty()) {
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (in) {
            ini_parse_file(in, supervisor_key_handler, &parsed);
            fclose(in);
        }
    }
    if (!parsed.has_app_type)
        notes->push_back(path + " has no app_type: application type 0");
    return record;
}

namespace {

std::unique_ptr<ConfigRecord> parse_logged(const std::string &path, const std::string &text)
{
    std::vector<std::string> notes;
    std::unique_ptr<ConfigRecord> record = parse_config(path, text, &notes);
    for (const std::string &note : notes)
        fprintf(stderr, "supervisor: %s\n", log_text(note.c_str()).c_str());
    return record;
}

} // namespace

std::unique_ptr<ConfigRecord> read_config(const std::string &path)
{
    std::string text;
    if (!read_whole_file(path.c_str(), &text)) {
        fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path.c_str());
        return zero_config();
    }
    return parse_logged(path, text);
}

bool config_watch_check(ConfigWatch *w, bool now)
{
    const char *path = w->path.c_str();
    struct stat st = {};
    stat(path, &st);
    bool hinted = st.st_ino != w->hint.st_ino || st.st_size != w->hint.st_size ||
                  st.st_mtim.tv_sec != w->hint.st_mtim.tv_sec || st.st_mtim.tv_nsec != w->hint.st_mtim.tv_nsec;
    int64_t now_ms = monotonic_ms();
    if (!now && !hinted && now_ms < w->next_read_ms)
        return false;
    w->hint = st;
    w->next_read_ms = now_ms + 1000;

    std::string text;
    if (!read_whole_file(path, &text)) {
        int err = errno;
        bool replaced = false;
        if (!w->read_once) {
            if (err == ENOENT)
                fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path);
            else
                fprintf(stderr, "supervisor: cannot read %s (%s): application type 0, every setting zero\n", path,
                        strerror(err));
            w->config = zero_config();
            replaced = true;
        } else if (!w->unreadable) {
            fprintf(stderr, "supervisor: cannot read %s (%s), keeping the last configuration\n", path,
                    strerror(err));
        }
        w->read_once = true;
        w->unreadable = true;
        return replaced;
    }
    if (w->unreadable && w->config)
        fprintf(stderr, "supervisor: %s is back\n", path);
    w->unreadable = false;
    uint64_t hash = content_hash(text);
    if (w->read_once && w->config && text.size() == w->size && hash == w->hash)
        return false;
    w->read_once = true;
    w->size = text.size();
    w->hash = hash;
    w->config = parse_logged(w->path, text);
    return true;
}
