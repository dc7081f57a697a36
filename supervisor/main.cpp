// orvanta-supervisor: runs control-daemon, the camera client of the
// configured application type and the enabled outputs, each from its own
// directory of the installed tree, and starts again whatever ends.
#include "config.h"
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
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kRunDir = "/run/orvanta";
const char *const kConfigCopy = "/run/orvanta/config.conf";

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

struct Unit {
    ProgramSpec spec;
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
            "  --log-dir=DIR      append each program's standard error to DIR/<program>.log\n"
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

// Reads the configuration with the daemon's own key rules; a missing file
// leaves every setting zero, as the daemon then runs.
std::unique_ptr<ConfigRecord> read_config(const std::string &path)
{
    std::unique_ptr<ConfigRecord> record(new ConfigRecord());
    memset(record.get(), 0, sizeof *record);
    if (ini_parse(path.c_str(), config_key_handler, record.get()) < 0)
        fprintf(stderr, "supervisor: cannot read %s, every setting is zero\n", path.c_str());
    return record;
}

// The daemon loads the CR-free copy; write it whole (temporary file and rename).
void copy_config(const std::string &path)
{
    mkdir(kRunDir, 0755);
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        fprintf(stderr, "supervisor: no %s to copy\n", path.c_str());
        return;
    }
    std::string tmp = std::string(kConfigCopy) + ".tmp";
    FILE *out = fopen(tmp.c_str(), "wb");
    bool ok = out != nullptr;
    int ch;
    while (ok && (ch = fgetc(in)) != EOF)
        if (ch != '\r' && fputc(ch, out) == EOF)
            ok = false;
    fclose(in);
    if (out) {
        ok = fflush(out) == 0 && fsync(fileno(out)) == 0 && ok;
        ok = fclose(out) == 0 && ok;
    }
    if (!ok || rename(tmp.c_str(), kConfigCopy) != 0) {
        fprintf(stderr, "supervisor: cannot write %s: %s\n", kConfigCopy, strerror(errno));
        unlink(tmp.c_str());
    }
}

std::vector<char *> argv_of(const std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (const std::string &a : args)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

void child_setup(pid_t group, int log_fd)
{
    setpgid(0, group);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    if (log_fd >= 0)
        dup2(log_fd, STDERR_FILENO);
}

bool start_unit(Unit *u, const Options &o)
{
    const ProgramSpec &s = u->spec;
    std::string dir = o.root + "/" + s.dir;
    std::string path = dir + "/" + s.name;
    if (access(path.c_str(), X_OK) != 0) {
        fprintf(stderr, "supervisor: %s is not installed\n", path.c_str());
        return false;
    }
    int log_fd = -1;
    if (!o.log_dir.empty()) {
        std::string log = o.log_dir + "/" + s.name + ".log";
        log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    int pipefd[2] = {-1, -1};
    if (!s.consumer.empty() && pipe2(pipefd, O_CLOEXEC) != 0) {
        fprintf(stderr, "supervisor: pipe: %s\n", strerror(errno));
        if (log_fd >= 0)
            close(log_fd);
        return false;
    }
    std::vector<char *> argv = argv_of(s.args);
    pid_t pid = fork();
    if (pid == 0) {
        child_setup(0, log_fd);
        if (pipefd[1] >= 0)
            dup2(pipefd[1], STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) {
        fprintf(stderr, "supervisor: fork: %s\n", strerror(errno));
    } else {
        setpgid(pid, pid);
        u->pid = pid;
        u->consumer_pid = -1;
        if (!s.consumer.empty()) {
            std::vector<char *> cargv = argv_of(s.consumer);
            pid_t cpid = fork();
            if (cpid == 0) {
                child_setup(pid, log_fd);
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
    }
    if (pipefd[0] >= 0) {
        close(pipefd[0]);
        close(pipefd[1]);
    }
    if (log_fd >= 0)
        close(log_fd);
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

// Ends the programs of `units` that are running and waits for them.
void stop_units(std::vector<Unit *> units)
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
    }
}

class Supervisor {
public:
    explicit Supervisor(const Options &o) : options_(o) {}

    int run();

private:
    void reconcile();
    void reap();
    int64_t config_mtime() const;

    Options options_;
    std::map<std::string, Unit> units_;
    std::vector<std::string> order_;
    std::set<std::string> missing_;
    int reported_type_ = -1;
    int64_t mtime_ = -1;
    bool reload_ = true;
};

int64_t Supervisor::config_mtime() const
{
    struct stat st;
    if (stat(options_.config.c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Brings the running set in line with the configuration: programs no longer
// asked for are stopped, new ones started; a program's argv is taken afresh
// from the configuration at each of its starts.
void Supervisor::reconcile()
{
    mtime_ = config_mtime();
    std::unique_ptr<ConfigRecord> config = read_config(options_.config);
    std::vector<ProgramSpec> plan = supervisor_plan(*config, options_.plan);

    if (clients_of_type(config->app_type).empty() && reported_type_ != config->app_type)
        fprintf(stderr, "supervisor: no camera client serves application type %d, the daemon runs alone\n",
                int(config->app_type));
    reported_type_ = config->app_type;

    for (auto &kv : units_)
        kv.second.wanted = false;
    order_.clear();
    std::vector<Unit *> stale;
    for (const ProgramSpec &spec : plan) {
        std::string path = options_.root + "/" + spec.dir + "/" + spec.name;
        if (access(path.c_str(), X_OK) != 0) {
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
        stop_units(stale);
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
    int64_t next_check = 0;
    while (!g_stop) {
        reap();
        int64_t now = monotonic_ms();
        if (now >= next_check) {
            if (config_mtime() != mtime_)
                reload_ = true;
            next_check = now + 1000;
        }
        if (reload_) {
            reload_ = false;
            reconcile();
        }
        for (const std::string &name : order_) {
            Unit &u = units_[name];
            if (u.wanted && u.pid <= 0 && now >= u.restart_at_ms && !g_stop) {
                // The daemon loads the copy at each start: a file edited by
                // hand reaches it then, as it reaches this plan.
                if (name == "control-daemon")
                    copy_config(options_.config);
                if (!start_unit(&u, options_))
                    u.restart_at_ms = now + kMaxRestartMs;
            }
        }
        usleep(50000);
    }
    fprintf(stderr, "supervisor: stopping every program\n");
    std::vector<Unit *> all;
    for (auto &kv : units_)
        all.push_back(&kv.second);
    stop_units(all);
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
