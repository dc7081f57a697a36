"""Helpers of the supervisor scenarios: the configuration file, the box's
processes as /proc shows them, and the supervisor itself."""
import os
import re
import shutil
import signal
import subprocess

from box import TREE, install_real_scripts

CONF = "/boot/orvanta.conf"
LOGS = "/tmp/supervisor-logs"
ERRLOG = "/tmp/supervisor.stderr"
CLIENTS = ("pocket-wifi-client", "action-wifi-client", "pocket2-wifi-client")
KEEP_FILE = object()  # a supervisor started on the file as it stands
BOX_PROGRAMS = ("control-daemon", "portwarden", "liveserve", "ws-video-server", "flvcaster", "tsforward",
                "srt-live-transmit", "transcoder") + CLIENTS


def conf_text(settings):
    return "".join(f"{key}={value}\r\n" for key, value in settings.items())


def write_conf(settings):
    with open(CONF + ".new", "w") as f:
        f.write(conf_text(settings))
    os.replace(CONF + ".new", CONF)


def proc_stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def processes():
    """name -> list of (pid, argv, cwd) for every live process of the sandbox."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            cwd = os.readlink(f"/proc/{entry}/cwd")
        except OSError:
            continue
        stat = proc_stat(entry)
        if not argv or stat is None or stat[0] == "Z":
            continue
        # A script runs under its interpreter: name it by the script.
        name = os.path.basename(argv[0])
        if name.startswith("python") and len(argv) > 1:
            name = os.path.basename(argv[1])
        found.setdefault(name, []).append((int(entry), argv, cwd))
    return found


def running(name):
    return processes().get(name, [])


def program(name):
    """(pid, argv, cwd) of the one running program `name`; a child it forked
    for a moment (system()) carries its name too until it runs its command,
    and is left out."""
    found = running(name)
    pids = [pid for pid, _, _ in found]
    parents = {pid: proc_stat(pid) for pid in pids}
    (only,) = [p for p in found if parents[p[0]] and parents[p[0]][1] not in pids]
    return only


def zombies_of(pid):
    """The children of `pid` that ended and were not waited for."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = proc_stat(entry)
            if stat and stat[0] == "Z" and stat[1] == pid:
                out.append(int(entry))
    return out


def open_fds(pid):
    """What the descriptors of `pid` refer to, sorted ("pipe:" for any pipe)."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(re.sub(r"\[\d+\]$", "", os.readlink(f"/proc/{pid}/fd/{fd}")))
        except OSError:
            pass
    return sorted(out)


def daemon_log():
    """What control-daemon wrote under --log-dir."""
    with open(os.path.join(LOGS, "control-daemon.log"), errors="replace") as f:
        return f.read()


def pid_of(name):
    return program(name)[0]


class Supervisors:
    """Starts orvanta-supervisor on a configuration; stops it and checks that
    nothing of the box outlives it."""

    def __init__(self):
        install_real_scripts()
        shutil.rmtree(LOGS, ignore_errors=True)
        os.makedirs(LOGS)
        self.started = []

    def __call__(self, settings, *args, log_dir=True, env=None):
        """settings: a dict of key lines, a whole file text, None for no file,
        or KEEP_FILE."""
        if settings is KEEP_FILE:
            pass
        elif settings is None:
            if os.path.exists(CONF):
                os.unlink(CONF)
        elif isinstance(settings, str):
            with open(CONF, "w") as f:
                f.write(settings)
        else:
            write_conf(settings)
        errf = open(ERRLOG, "wb")
        argv = [os.path.join(TREE, "bin", "orvanta-supervisor"), *args]
        if log_dir:
            argv.insert(1, f"--log-dir={LOGS}")
        p = subprocess.Popen(argv, stderr=errf, start_new_session=True,
                             env={**os.environ, **(env or {})})
        errf.close()
        self.started.append(p)
        return p

    @staticmethod
    def log():
        with open(ERRLOG, errors="replace") as f:
            return f.read()

    def stop(self):
        for p in self.started:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
        leftovers = [n for n in processes() if n in BOX_PROGRAMS]
        for name in leftovers:
            for pid, _, _ in running(name):
                os.kill(pid, signal.SIGKILL)
        return leftovers
