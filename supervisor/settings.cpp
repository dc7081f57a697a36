#include "settings.h"

#include "config.h"
#include "file_util.h"
#include "ini_reader.h"
#include "mono_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct ParsedConfig {
    ConfigRecord *record;
    bool has_app_type = false;
    bool app_type_number = true;
    std::string app_type_text;
};

// The daemon's own key rules, and a look at app_type. The restream
// receivers are left alone: the supervisor needs no addresses, and their
// names would be looked up.
int supervisor_key_handler(void *user, const char *section, const char *name, const char *value)
{
    ParsedConfig *parsed = static_cast<ParsedConfig *>(user);
    if (section[0] == '\0' && strcmp(name, "app_type") == 0) {
        char *end = nullptr;
        strtol(value, &end, 10);
        parsed->has_app_type = true;
        parsed->app_type_number = end != value;
        parsed->app_type_text = value;
    }
    if (section[0] == '\0' && strcmp(name, "stream_udp_clients") == 0)
        return 1;
    return config_key_handler(parsed->record, section, name, value);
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

std::unique_ptr<ConfigRecord> parse_config(const std::string &path, const std::string &text)
{
    std::unique_ptr<ConfigRecord> record = zero_config();
    ParsedConfig parsed;
    parsed.record = record.get();
    if (!text.empty()) {
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (in) {
            ini_parse_file(in, supervisor_key_handler, &parsed);
            fclose(in);
        }
    }
    if (!parsed.has_app_type)
        fprintf(stderr, "supervisor: %s has no app_type: application type 0\n", path.c_str());
    else if (!parsed.app_type_number)
        fprintf(stderr, "supervisor: app_type: '%s' is not a number\n", parsed.app_type_text.c_str());
    return record;
}

std::unique_ptr<ConfigRecord> read_config(const std::string &path)
{
    std::string text;
    if (!read_whole_file(path.c_str(), &text)) {
        fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path.c_str());
        return zero_config();
    }
    return parse_config(path, text);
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
    w->config = parse_config(w->path, text);
    return true;
}
