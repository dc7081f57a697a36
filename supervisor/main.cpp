// orvanta-supervisor: runs control-daemon, the camera client of the
// configured application type and the enabled outputs, each from its own
// directory of the installed tree, and starts again whatever ends.
#include "config.h"
#include "file_util.h"
#include "ini_reader.h"
#include "mono_clock.h"
#include "plan.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <map>
#include <poll.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kRunDir = "/run/orvanta";

const int64_t kShortRunMs = 1000;    // a run shorter than this counts as a failed start
const int64_t kRestartMs = 500;      // delay after a run that lasted
const int64_t kMaxRestartMs = 5000;  // ceiling while a program keeps failing
const int kStreakToReport = 5;
const int64_t kStopGraceMs = 3000;   // SIGTERM, then SIGKILL

volatile sig_atomic_t g_stop = 0;

struct Options {
    std::string root;
    std::string config = "/boot/orvanta.conf";
    std::string log_dir;
    PlanOptions plan;
    bool once = false;
};

// Reads one program's standard output and error through a pipe and passes
// them on line by line: to its own file with --log-dir, else to the
// supervisor's standard error, each line behind the program's name. A line
// goes out in one write, so the programs' lines never interleave.
struct OutputTap {
    int fd = -1;
    int log_fd = -1;
    std::string tag;
    std::vector<std::string> secrets;
    std::string pending;
};

const size_t kLongestLine = 4096; // a longer line is passed on in pieces

struct Unit {
    ProgramSpec spec;
    OutputTap out;
    OutputTap consumer_out;
    pid_t pid = -1;          // leader, in a process group of its own
    pid_t consumer_pid = -1; // same group
    int64_t started_ms = 0;
    int64_t restart_at_ms = 0;
    int short_runs = 0;
    bool reported_streak = false;
    bool wanted = true;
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

std::unique_ptr<ConfigRecord> zero_config()
{
    std::unique_ptr<ConfigRecord> record(new ConfigRecord());
    memset(record.get(), 0, sizeof *record);
    return record;
}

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

// Reads the configuration text with the daemon's key rules; an application
// type the daemon would read as 0 is said in one line.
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

// Reads the configuration once, for --once: a file that cannot be read
// gives the zero record.
std::unique_ptr<ConfigRecord> read_config(const std::string &path)
{
    std::string text;
    if (!read_whole_file(path.c_str(), &text)) {
        fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path.c_str());
        return zero_config();
    }
    return parse_config(path, text);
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

void tap_line(OutputTap *tap, std::string line)
{
    for (const std::string &secret : tap->secrets)
        for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
            line.replace(at, secret.size(), "***");
    line += '\n';
    if (tap->log_fd < 0)
        line.insert(0, tap->tag);
    write_whole(tap->log_fd >= 0 ? tap->log_fd : STDERR_FILENO, line.data(), line.size());
}

// Passes on what the pipe holds; at its end (or with `closing`) the last
// unended line too, and the pipe is closed.
void tap_pump(OutputTap *tap, bool closing = false)
{
    if (tap->fd < 0)
        return;
    bool ended = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(tap->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = n == 0 || errno != EAGAIN;
            break;
        }
        tap->pending.append(buf, size_t(n));
        size_t from = 0;
        for (;;) {
            size_t nl = tap->pending.find('\n', from);
            if (nl == std::string::npos) {
                if (tap->pending.size() - from < kLongestLine)
                    break;
                nl = from + kLongestLine;
                tap_line(tap, tap->pending.substr(from, kLongestLine));
                from = nl;
                continue;
            }
            tap_line(tap, tap->pending.substr(from, nl - from));
            from = nl + 1;
        }
        tap->pending.erase(0, from);
    }
    if (!ended && !closing)
        return;
    if (!tap->pending.empty())
        tap_line(tap, tap->pending);
    tap->pending.clear();
    close(tap->fd);
    tap->fd = -1;
    if (tap->log_fd >= 0)
        close(tap->log_fd);
    tap->log_fd = -1;
}

// A pipe for the output of one process; `*write_end` goes to the child.
bool tap_open(OutputTap *tap, const std::string &name, const Options &o, const ProgramSpec &spec,
              int *write_end)
{
    tap_pump(tap, true);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "supervisor: pipe: %s\n", strerror(errno));
        return false;
    }
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    tap->fd = fds[0];
    *write_end = fds[1];
    tap->tag = name + ": ";
    tap->secrets = secret_values(spec);
    tap->pending.clear();
    tap->log_fd = -1;
    if (!o.log_dir.empty()) {
        std::string log = o.log_dir + "/" + name + ".log";
        tap->log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return true;
}

std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (const std::string &a : args)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

std::string program_path(const Options &o, const ProgramSpec &s)
{
    return s.exe.empty() ? o.root + "/" + s.dir + "/" + s.name : s.exe;
}

// In the child: its own group (or the leader's), default signals, and the
// output pipe on standard error (and standard output, unless `out_too` is
// false).
void child_setup(pid_t group, int out_fd, bool out_too)
{
    setpgid(0, group);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (out_fd >= 0) {
        dup2(out_fd, STDERR_FILENO);
        if (out_too)
            dup2(out_fd, STDOUT_FILENO);
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool start_unit(Unit *u, const Options &o)
{
    const ProgramSpec &s = u->spec;
    std::string dir = o.root + "/" + s.dir;
    std::string path = program_path(o, s);
    if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "supervisor: %s is not installed\n", path.c_str());
        return false;
    }
    int out_w = -1, consumer_out_w = -1;
    int pipefd[2] = {-1, -1};
    bool ready = tap_open(&u->out, s.name, o, s, &out_w);
    if (ready && !s.consumer.empty()) {
        ready = tap_open(&u->consumer_out, s.consumer[0], o, s, &consumer_out_w);
        if (ready && pipe2(pipefd, O_CLOEXEC) != 0) {
            fprintf(stderr, "supervisor: pipe: %s\n", strerror(errno));
            ready = false;
        }
    }
    pid_t pid = -1;
    if (ready) {
        std::vector<char *> argv = argv_of(s.args);
        pid = fork();
        if (pid == 0) {
            child_setup(0, out_w, pipefd[1] < 0);
            if (pipefd[1] >= 0)
                dup2(pipefd[1], STDOUT_FILENO);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        if (pid < 0)
            fprintf(stderr, "supervisor: fork: %s\n", strerror(errno));
    }
    if (pid > 0) {
        setpgid(pid, pid);
        u->pid = pid;
        u->consumer_pid = -1;
        if (!s.consumer.empty()) {
            std::vector<char *> cargv = argv_of(s.consumer);
            pid_t cpid = fork();
            if (cpid == 0) {
                child_setup(pid, consumer_out_w, true);
                dup2(pipefd[0], STDIN_FILENO);
                execvp(cargv[0], cargv.data());
                _exit(127);
            }
            if (cpid > 0) {
                setpgid(cpid, pid);
                u->consumer_pid = cpid;
            }
        }
        u->started_ms = monotonic_ms();
        fprintf(stderr, "supervisor: started %s (pid %d) in %s: %s\n", s.name.c_str(), pid,
                s.dir.c_str(), describe_command(s).c_str());
    } else {
        tap_pump(&u->out, true);
        tap_pump(&u->consumer_out, true);
    }
    close_fd(&pipefd[0]);
    close_fd(&pipefd[1]);
    close_fd(&out_w);
    close_fd(&consumer_out_w);
    return pid > 0;
}

std::string exit_text(int status)
{
    char text[64];
    if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else
        snprintf(text, sizeof text, "exit code %d", WEXITSTATUS(status));
    return text;
}

// The leader ended: whatever is left of its group (a pipeline it ran, the
// SRT sender) goes with it, and the next start waits a back-off that grows
// while the program keeps ending within a second.
void unit_ended(Unit *u, int status)
{
    int64_t now = monotonic_ms();
    int64_t ran = now - u->started_ms;
    fprintf(stderr, "supervisor: %s (pid %d) ended after %lld ms: %s\n", u->spec.name.c_str(), u->pid,
            static_cast<long long>(ran), exit_text(status).c_str());
    kill(-u->pid, SIGKILL);
    u->pid = -1;
    u->consumer_pid = -1;
    tap_pump(&u->out, true);
    tap_pump(&u->consumer_out, true);
    int64_t delay = kRestartMs;
    if (ran < kShortRunMs) {
        u->short_runs++;
        for (int i = 1; i < u->short_runs && delay < kMaxRestartMs; i++)
            delay *= 2;
        if (delay > kMaxRestartMs)
            delay = kMaxRestartMs;
        if (u->short_runs >= kStreakToReport && !u->reported_streak) {
            fprintf(stderr, "supervisor: %s keeps ending at start (%d times), restarting every %lld ms\n",
                    u->spec.name.c_str(), u->short_runs, static_cast<long long>(kMaxRestartMs));
            u->reported_streak = true;
        }
    } else {
        u->short_runs = 0;
        u->reported_streak = false;
    }
    u->restart_at_ms = now + delay;
}

void stop_group(pid_t pid, int sig)
{
    if (pid > 0)
        kill(-pid, sig);
}

// Ends the programs of `units` that are running and waits for them; what
// every program says meanwhile is passed on.
void stop_units(std::vector<Unit *> units, std::map<std::string, Unit> &all)
{
    for (Unit *u : units)
        stop_group(u->pid, SIGTERM);
    int64_t deadline = monotonic_ms() + kStopGraceMs;
    for (;;) {
        bool any = false;
        for (Unit *u : units) {
            if (u->pid <= 0)
                continue;
            int status;
            pid_t r = waitpid(u->pid, &status, WNOHANG);
            if (r == u->pid || (r < 0 && errno == ECHILD)) {
                fprintf(stderr, "supervisor: %s (pid %d) stopped: %s\n", u->spec.name.c_str(), u->pid,
                        r == u->pid ? exit_text(status).c_str() : "gone");
                kill(-u->pid, SIGKILL);
                u->pid = -1;
                u->consumer_pid = -1;
                tap_pump(&u->out, true);
                tap_pump(&u->consumer_out, true);
            } else {
                any = true;
            }
        }
        if (!any)
            break;
        if (monotonic_ms() >= deadline) {
            for (Unit *u : units)
                stop_group(u->pid, SIGKILL);
        }
        usleep(20000);
        for (auto &kv : all) {
            tap_pump(&kv.second.out);
            tap_pump(&kv.second.consumer_out);
        }
    }
}

// Waits up to `ms` for output of any program and passes it on.
void pump_outputs(std::map<std::string, Unit> &units, int ms)
{
    std::vector<pollfd> fds;
    std::vector<OutputTap *> taps;
    for (auto &kv : units)
        for (OutputTap *tap : {&kv.second.out, &kv.second.consumer_out})
            if (tap->fd >= 0) {
                fds.push_back({tap->fd, POLLIN, 0});
                taps.push_back(tap);
            }
    if (poll(fds.data(), fds.size(), ms) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents)
            tap_pump(taps[i]);
}

class Supervisor {
public:
    explicit Supervisor(const Options &o) : options_(o) {}

    int run();

private:
    void check_config(bool now);
    void reconcile();
    void reap();

    Options options_;
    std::map<std::string, Unit> units_;
    std::vector<std::string> order_;
    std::set<std::string> missing_;
    int reported_type_ = -1;
    bool reported_transcoder_ = false;
    bool reload_ = true;

    // The plan follows the last file that could be read: its content
    // decides, the file's times and size only say when to look sooner.
    std::unique_ptr<ConfigRecord> config_;
    bool read_once_ = false;
    bool unreadable_ = false;
    size_t size_ = 0;
    uint64_t hash_ = 0;
    struct stat hint_ = {};
    int64_t next_read_ms_ = 0;
};

// Reads the configuration when its file looks changed, and at least once a
// second; a new content sets `reload_`. A file that cannot be read keeps the
// last plan: a save unmounts /boot for a moment.
void Supervisor::check_config(bool now)
{
    const char *path = options_.config.c_str();
    struct stat st = {};
    stat(path, &st);
    bool hinted = st.st_ino != hint_.st_ino || st.st_size != hint_.st_size ||
                  st.st_mtim.tv_sec != hint_.st_mtim.tv_sec || st.st_mtim.tv_nsec != hint_.st_mtim.tv_nsec;
    int64_t now_ms = monotonic_ms();
    if (!now && !hinted && now_ms < next_read_ms_)
        return;
    hint_ = st;
    next_read_ms_ = now_ms + 1000;

    std::string text;
    if (!read_whole_file(path, &text)) {
        int err = errno;
        if (!read_once_) {
            if (err == ENOENT)
                fprintf(stderr, "supervisor: no %s: application type 0, every setting zero\n", path);
            else
                fprintf(stderr, "supervisor: cannot read %s (%s): application type 0, every setting zero\n", path,
                        strerror(err));
            config_ = zero_config();
            reload_ = true;
        } else if (!unreadable_) {
            fprintf(stderr, "supervisor: cannot read %s (%s), keeping the last configuration\n", path,
                    strerror(err));
        }
        read_once_ = true;
        unreadable_ = true;
        return;
    }
    if (unreadable_ && config_)
        fprintf(stderr, "supervisor: %s is back\n", path);
    unreadable_ = false;
    uint64_t hash = content_hash(text);
    if (read_once_ && config_ && text.size() == size_ && hash == hash_)
        return;
    read_once_ = true;
    size_ = text.size();
    hash_ = hash;
    config_ = parse_config(options_.config, text);
    reload_ = true;
}

// Brings the running set in line with the configuration: programs no longer
// asked for are stopped, new ones started; a program's argv is taken afresh
// from the configuration at each of its starts.
void Supervisor::reconcile()
{
    const ConfigRecord &config = *config_;
    PlanOptions plan_options = options_.plan;
    plan_options.transcoder = find_transcoder(options_.root);
    std::vector<ProgramSpec> plan = supervisor_plan(config, plan_options);

    if (clients_of_type(config.app_type).empty() && reported_type_ != config.app_type)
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
        if (access(program_path(options_, spec).c_str(), X_OK) != 0) {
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
                if (u.spec.name == "control-daemon")
                    reload_ = true; // a new application type brings up its client
            } else if (u.consumer_pid == pid) {
                u.consumer_pid = -1;
                stop_group(u.pid, SIGTERM); // the pair ends together
            }
        }
    }
}

int Supervisor::run()
{
    while (!g_stop) {
        reap();
        int64_t now = monotonic_ms();
        check_config(reload_);
        if (reload_) {
            reload_ = false;
            reconcile();
        }
        for (const std::string &name : order_) {
            Unit &u = units_[name];
            if (u.wanted && u.pid <= 0 && now >= u.restart_at_ms && !g_stop) {
                // The daemon loads the copy at each start: a file edited by
                // hand reaches it then, as it reaches this plan.
                if (name == "control-daemon") {
                    mkdir(kRunDir, 0755);
                    if (config_copy_refresh(options_.config.c_str()) != 0)
                        fprintf(stderr, "supervisor: cannot copy %s to the daemon: %s\n",
                                options_.config.c_str(), strerror(errno));
                }
                if (!start_unit(&u, options_))
                    u.restart_at_ms = now + kMaxRestartMs;
            }
        }
        pump_outputs(units_, 50);
    }
    fprintf(stderr, "supervisor: stopping every program\n");
    std::vector<Unit *> all;
    for (auto &kv : units_)
        all.push_back(&kv.second);
    stop_units(all, units_);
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
