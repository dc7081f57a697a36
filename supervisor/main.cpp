// orvanta-supervisor: runs control-daemon, the camera client of the
// configured application type and the enabled outputs, each from its own
// directory of the installed tree, and starts again whatever ends.
#include "config.h"
#include "file_util.h"
#include "mono_clock.h"
#include "output_tap.h"
#include "plan.h"
#include "settings.h"
#include "units.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kRunDir = "/run/orvanta";
const char *const kConfigCopy = "/run/orvanta/config.conf"; // what the daemon loads at start
const char *const kDaemon = "control-daemon";
const int64_t kMaxRestartMs = 5000; // after a start that failed

volatile sig_atomic_t g_stop = 0;

struct Options {
    std::string root;
    std::string config = "/boot/orvanta.conf";
    std::string log_dir;
    PlanOptions plan;
    bool once = false;
};

void on_stop_signal(int)
{
    g_stop = 1;
}

void usage()
{
    fprintf(stderr,
            "Orvanta VX supervisor\n"
            "Usage: orvanta-supervisor [options]\n"
            "  --root=DIR         installed tree (default: the directory above this program's)\n"
            "  --config=FILE      configuration file (default /boot/orvanta.conf)\n"
            "  --log-dir=DIR      append each program's output to DIR/<program>.log instead of this log\n"
            "  --dst-host=HOST    daemon host given to the camera client (default 127.0.0.1)\n"
            "  --dst-port=PORT    daemon port given to the camera client (default 5000)\n"
            "  --camera-host=HOST camera address given to the Wi-Fi camera clients\n"
            "  --camera-port=PORT camera port given to the Wi-Fi camera clients\n"
            "  --once             print the programs the configuration asks for, then exit\n"
            "  --help             show this help\n");
}

std::string default_root()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return ".";
    exe[n] = '\0';
    std::string path(exe);
    path = path.substr(0, path.rfind('/')); // bin
    return path.substr(0, path.rfind('/'));
}

bool parse_port(const char *text, int *port)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 1 || v > 65535)
        return false;
    *port = static_cast<int>(v);
    return true;
}

int parse_options(int argc, char **argv, Options *o)
{
    static const option longs[] = {
        {"root", required_argument, nullptr, 'r'},
        {"config", required_argument, nullptr, 'c'},
        {"log-dir", required_argument, nullptr, 'l'},
        {"dst-host", required_argument, nullptr, 'd'},
        {"dst-port", required_argument, nullptr, 's'},
        {"camera-host", required_argument, nullptr, 'H'},
        {"camera-port", required_argument, nullptr, 'P'},
        {"once", no_argument, nullptr, 'o'},
        {"help", no_argument, nullptr, '?'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    opterr = 0;
    while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (c) {
        case 'r': o->root = optarg; break;
        case 'c': o->config = optarg; break;
        case 'l': o->log_dir = optarg; break;
        case 'd': o->plan.dst_host = optarg; break;
        case 'H': o->plan.camera_host = optarg; break;
        case 'o': o->once = true; break;
        case 's':
            if (!parse_port(optarg, &o->plan.dst_port)) {
                fprintf(stderr, "supervisor: bad port %s\n", optarg);
                return -1;
            }
            break;
        case 'P':
            if (!parse_port(optarg, &o->plan.camera_port)) {
                fprintf(stderr, "supervisor: bad port %s\n", optarg);
                return -1;
            }
            break;
        default: usage(); return -1;
        }
    }
    if (optind < argc) {
        usage();
        return -1;
    }
    if (o->root.empty())
        o->root = default_root();
    return 0;
}

// The outside transcoder: the tree's bin/transcoder, else one on PATH.
std::string find_transcoder(const std::string &root)
{
    if (access((root + "/bin/transcoder").c_str(), X_OK) == 0)
        return "./transcoder";
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        at = colon == std::string::npos ? dirs.size() + 1 : colon + 1;
        if (dir.empty() || dir[0] != '/')
            continue;
        std::string exe = dir + "/transcoder";
        struct stat st;
        if (stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(exe.c_str(), X_OK) == 0)
            return exe;
    }
    return "";
}

class Supervisor {
public:
    explicit Supervisor(const Options &o) : options_(o) { watch_.path = o.config; }

    int run();

private:
    void reconcile();
    void reap();
    void copy_failed(const std::string &trouble);
    bool copy_to_daemon(const std::string &text);
    void start_daemon(Unit *u);
    void follow_file();
    bool waiting_for_writer();

    Options options_;
    std::map<std::string, Unit> units_;
    std::vector<std::string> order_;
    std::set<std::string> missing_;
    int reported_type_ = -1;
    bool reported_transcoder_ = false;
    bool reload_ = true;
    ConfigWatch watch_;
    DaemonWord word_; // what the running daemon says of its settings and saves
    std::string copy_trouble_; // logged once, till the copy is written
    bool said_writer_ = false; // the wait for the file's writer at the start
};

// Brings the running set in line with the configuration: programs no longer
// asked for are stopped, new ones started; a program's argv is taken afresh
// from the configuration at each of its starts.
void Supervisor::reconcile()
{
    const ConfigRecord &config = *watch_.config;
    PlanOptions plan_options = options_.plan;
    plan_options.transcoder = find_transcoder(options_.root);
    std::vector<ProgramSpec> plan = supervisor_plan(config, plan_options);
    // Which client and outputs the file asks for is not known before it is
    // whole: the daemon runs alone meanwhile.
    bool waiting = waiting_for_writer();
    if (waiting)
        plan.resize(1);

    if (!waiting && clients_of_type(config.app_type).empty() && reported_type_ != config.app_type)
        fprintf(stderr, "supervisor: no camera client serves application type %d, the daemon runs alone\n",
                int(config.app_type));
    reported_type_ = config.app_type;
    if (!plan_options.transcoder.empty()) {
        reported_transcoder_ = false;
    } else if (config.app_type != 9 && !reported_transcoder_) {
        fprintf(stderr, "supervisor: no transcoder is installed: WebSocket video for application type %d needs one\n",
                int(config.app_type));
        reported_transcoder_ = true;
    }

    for (auto &kv : units_)
        kv.second.wanted = false;
    order_.clear();
    std::vector<Unit *> stale;
    for (const ProgramSpec &spec : plan) {
        if (access(program_path(options_.root, spec).c_str(), X_OK) != 0) {
            if (missing_.insert(spec.name).second)
                fprintf(stderr, "supervisor: %s is not installed, not started\n", spec.name.c_str());
            continue;
        }
        missing_.erase(spec.name);
        Unit &u = units_[spec.name];
        if (u.pid > 0 && (u.spec.args != spec.args || u.spec.consumer != spec.consumer)) {
            fprintf(stderr, "supervisor: %s has new options, restarting it\n", spec.name.c_str());
            stale.push_back(&u);
        }
        u.spec = spec;
        u.wanted = true;
        order_.push_back(spec.name);
    }
    for (auto &kv : units_) {
        if (!kv.second.wanted && kv.second.pid > 0) {
            fprintf(stderr, "supervisor: %s is no longer configured, stopping it\n", kv.second.spec.name.c_str());
            stale.push_back(&kv.second);
        }
    }
    if (!stale.empty())
        stop_units(stale, units_);
}

void Supervisor::reap()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto &kv : units_) {
            Unit &u = kv.second;
            if (u.pid == pid) {
                unit_ended(&u, status);
                if (u.spec.name == kDaemon) {
                    daemon_word_close(&word_);
                    watch_.look = true; // its last save, for the copy of its next start
                    reload_ = true;     // a new application type brings up its client
                }
            } else if (u.consumer_pid == pid) {
                u.consumer_pid = -1;
                stop_group(u.pid, SIGTERM); // the pair ends together
            }
        }
    }
}

// Why the daemon's copy cannot be made is said once, not at each try.
void Supervisor::copy_failed(const std::string &trouble)
{
    if (trouble != copy_trouble_)
        fprintf(stderr, "supervisor: cannot copy %s to the daemon: %s\n", options_.config.c_str(), trouble.c_str());
    copy_trouble_ = trouble;
}

// Writes the daemon's copy of the file's `text`. A copy that cannot be
// written is removed, so that the daemon loads the file itself rather than
// an old copy.
bool Supervisor::copy_to_daemon(const std::string &text)
{
    mkdir(kRunDir, 0755);
    if (config_copy_write(text) == 0) {
        copy_trouble_.clear();
        return true;
    }
    copy_failed(std::string("cannot write ") + kConfigCopy + " (through " + kConfigCopy +
                ".tmp): " + strerror(errno) + "; the daemon loads the file itself");
    unlink(kConfigCopy);
    return false;
}

// True at the start while the file is open for writing and no whole file
// has been taken yet.
bool Supervisor::waiting_for_writer()
{
    return !watch_.have_text && config_being_written(watch_);
}

// Each start of the daemon gets a new pipe to tell what it loads and saves,
// and the copy of the last whole file (or none before the first, so that
// it starts without one while the file is being written).
void Supervisor::start_daemon(Unit *u)
{
    if (watch_.have_text) { // the last whole file, also while a remount hides it
        copy_to_daemon(watch_.text);
    } else {
        if (watch_.unreadable)
            copy_failed(strerror(watch_.error));
        unlink(kConfigCopy);
    }
    int child_fd = -1;
    if (!daemon_word_open(&word_, &child_fd))
        fprintf(stderr, "supervisor: pipe: %s; %s runs without telling its saves\n", strerror(errno), kDaemon);
    u->pass_fd = child_fd;
    u->pass_fd_variable = "ORVANTA_SAVE_FD";
    bool started = start_unit(u, options_.root, options_.log_dir);
    if (child_fd >= 0)
        close(child_fd);
    u->pass_fd = -1;
    if (!started) {
        daemon_word_close(&word_);
        u->restart_at_ms = monotonic_ms() + kMaxRestartMs;
    }
}

// The daemon runs on what the file holds. It says what it loaded and what
// each of its saves wrote; a whole file that differs from that is someone
// else's (an edit by hand, a script, a /boot mounted late, a file that
// appeared while the daemon ran without one): it is copied for the daemon,
// which is started again on it. A save under way holds its lock, and the
// daemon is never stopped in the middle of its /boot remounts.
void Supervisor::follow_file()
{
    auto daemon = units_.find(kDaemon);
    if (daemon == units_.end() || daemon->second.pid <= 0 || !word_.told)
        return;
    // On a file taken after the daemon's last word, whole and readable.
    if (watch_.look || !watch_.have_text || watch_.unreadable || watch_.key == word_.runs_on)
        return;
    if (config_being_written(watch_))
        return; // taken again when its writer closes it
    if (!daemon_word_lock(&word_))
        return; // a save under way: looked at again once it has ended
    // What the daemon said before it let the lock go counts.
    if (daemon_word_read(&word_)) {
        daemon_word_unlock(&word_);
        watch_.look = true;
        return;
    }
    bool had_file = word_.runs_on != "none";
    copy_to_daemon(watch_.text);
    if (had_file)
        fprintf(stderr, "supervisor: %s changed: restarting %s to load it\n", options_.config.c_str(), kDaemon);
    else
        fprintf(stderr, "supervisor: %s can be read now: restarting %s, which started without it\n",
                options_.config.c_str(), kDaemon);
    stop_units({&daemon->second}, units_);
    daemon_word_close(&word_);
    schedule_restart(&daemon->second);
}

int Supervisor::run()
{
    while (!g_stop) {
        reap();
        if (daemon_word_read(&word_))
            watch_.look = true; // a save's remount may have hidden its events
        int64_t now = monotonic_ms();
        // Not while the daemon saves: the file is taken again after its
        // save, and a reader holding it would make its umount fail.
        bool changed = !daemon_word_saving(&word_) && config_watch_check(&watch_, reload_);
        if (!watch_.config && waiting_for_writer()) {
            if (!said_writer_) {
                std::string writers = config_writers(options_.config);
                fprintf(stderr, "supervisor: %s is open for writing%s: waiting for its writer to close it; %s "
                                "starts meanwhile without it, the camera client and outputs once it is whole\n",
                        options_.config.c_str(), writers.empty() ? "" : (" by " + writers).c_str(), kDaemon);
                said_writer_ = true;
            }
            watch_.config = zero_config();
            reload_ = true;
        }
        if (!watch_.config) { // nothing runs before the first whole file
            pump_outputs(units_, 50);
            continue;
        }
        if (changed || reload_) {
            reload_ = false;
            reconcile();
        }
        follow_file();
        for (const std::string &name : order_) {
            Unit &u = units_[name];
            if (!u.wanted || u.pid > 0 || now < u.restart_at_ms || g_stop)
                continue;
            if (name == kDaemon)
                start_daemon(&u);
            else if (!start_unit(&u, options_.root, options_.log_dir))
                u.restart_at_ms = now + kMaxRestartMs;
        }
        pump_outputs(units_, 50);
    }
    fprintf(stderr, "supervisor: stopping every program\n");
    // A save of the daemon's under way ends first: /boot back on its mount.
    while (!daemon_word_lock(&word_))
        pump_outputs(units_, 50);
    std::vector<Unit *> all;
    for (auto &kv : units_)
        all.push_back(&kv.second);
    stop_units(all, units_);
    daemon_word_close(&word_);
    fprintf(stderr, "supervisor: stopped\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (parse_options(argc, argv, &options) != 0)
        return 1;
    if (options.once) {
        std::unique_ptr<ConfigRecord> config = read_config(options.config);
        options.plan.transcoder = find_transcoder(options.root);
        for (const ProgramSpec &spec : supervisor_plan(*config, options.plan))
            printf("%s: %s\n", spec.dir.c_str(), describe_command(spec).c_str());
        return 0;
    }
    std::string why;
    if (!options.log_dir.empty() && !log_dir_make(options.log_dir, &why)) {
        fprintf(stderr, "supervisor: --log-dir=%s cannot hold the logs (%s): not starting\n",
                options.log_dir.c_str(), why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    return Supervisor(options).run();
}
