"""Helpers for running the installed programs inside the sandbox."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

TREE = os.environ.get("ORV_TREE", "/tmp/orvanta")
FIXTURES = os.environ.get("ORV_FIXTURES", "")
TESTTOOLS = os.environ.get("ORV_TESTTOOLS", "")
STANDIN_LOG = os.environ.get("STANDIN_LOG", "/tmp/standin.log")
STANDIN_FIXTURES = os.environ.get("STANDIN_FIXTURES", "/tmp/standin-fixtures")
BOARD_MODEL = "/sys/firmware/devicetree/base/model"
REAL_IP = "/usr/sbin/ip" if os.path.exists("/usr/sbin/ip") else "/sbin/ip"
# Programs built with ThreadSanitizer run several times slower: `make tsan`
# sets ORV_WAIT_SCALE, and every wait for a condition stretches by it. What
# the tests check stays the same; only how long they wait for it grows.
WAIT_SCALE = max(1.0, float(os.environ.get("ORV_WAIT_SCALE", "1")))


def scaled(seconds):
    """A wait for a condition, stretched for a slowed build."""
    return seconds * WAIT_SCALE


def fixture(name):
    return os.path.join(FIXTURES, name)


def testtool(name):
    return os.path.join(TESTTOOLS, name)


def framed_slots(path):
    """The slot payloads of a `ringreader --framed` output file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    slots = []
    while len(data) >= 4:
        (n,) = struct.unpack_from("<I", data)
        slots.append(data[4:4 + n])
        data = data[4 + n:]
    return slots


def read_ring(slots, idle_ms=15000, out="/tmp/ring.h264", timeout=90):
    """What a reader of the main ring (id 5) gets of the next `slots` slots, as
    one byte stream; None when the reader failed (nothing came in time)."""
    with open(out, "wb") as f:
        r = subprocess.run([testtool("ringreader"), "--id", "5", "--count", str(slots), "--idle-ms", str(idle_ms)],
                           stdout=f, stderr=subprocess.DEVNULL, timeout=timeout)
    with open(out, "rb") as f:
        return f.read() if r.returncode == 0 else None


def wait_for(pred, timeout=15.0, interval=0.02):
    """Polls pred until it returns a true value; returns it, or None on timeout.
    The default is generous: a loaded machine may take seconds for anything."""
    end = time.monotonic() + scaled(timeout)
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


def process_running(name):
    """True while a process of that name runs in the sandbox (pidof)."""
    return subprocess.run(["pidof", name], capture_output=True).returncode == 0


def lines_in_order(text, *lines):
    """True when each of `lines` is a whole line of `text`, in this order;
    lines of other threads may come between them."""
    at = 0
    log = text.split("\n")
    for line in lines:
        try:
            at = log.index(line, at) + 1
        except ValueError:
            return False
    return True


def install_real_scripts():
    """Puts the tree's real outside scripts (reapclients, portflip) where the
    sandbox put their logging stand-ins."""
    source = os.path.join(os.environ["ORV_SOURCE"], "supervisor")
    for rel, name in (("cams", "reapclients"), ("daemon", "portflip")):
        dst = os.path.join(TREE, rel, name)
        if os.path.lexists(dst):
            os.unlink(dst)
        shutil.copy(os.path.join(source, name), dst)


class Program:
    def __init__(self, proc, name):
        self.proc = proc
        self.name = name
        self._err = b""

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=10):
        return self.proc.wait(timeout=scaled(timeout))

    def stderr_text(self):
        """Everything the program wrote on stderr so far (it logs to a file)."""
        with open(self.errpath, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text, timeout=15.0):
        return wait_for(lambda: text in self.stderr_text(), timeout)

    def running(self):
        return self.proc.poll() is None


class Box:
    def __init__(self):
        self.programs = []
        self.tree = TREE

    def reset(self):
        """A clean state between tests of one file: no state files, no configuration file (a daemon
        started on a copy of its own never saves over one it did not load), no segments, empty
        stand-in log."""
        if os.path.isfile("/boot/orvanta.conf"):
            os.unlink("/boot/orvanta.conf")
        for d in ("/run/orvanta",):
            if os.path.isdir(d):
                for f in os.listdir(d):
                    p = os.path.join(d, f)
                    if os.path.isfile(p) or os.path.islink(p):
                        os.unlink(p)
        for f in os.listdir("/dev/shm"):
            try:
                os.unlink(os.path.join("/dev/shm", f))
            except OSError:
                pass
        open(STANDIN_LOG, "w").close()
        os.makedirs(STANDIN_FIXTURES, exist_ok=True)
        for f in os.listdir(STANDIN_FIXTURES):
            os.unlink(os.path.join(STANDIN_FIXTURES, f))

    def set_board(self, model):
        os.makedirs(os.path.dirname(BOARD_MODEL), exist_ok=True)
        with open(BOARD_MODEL, "wb") as f:
            f.write(model.encode() + b"\0")

    def standin_answer(self, name, out=None, rc=None, sub=None):
        """Sets what a stand-in prints and returns (optionally for one first argument)."""
        base = os.path.join(STANDIN_FIXTURES, name + ("." + sub if sub else ""))
        if out is not None:
            with open(base + ".out", "w") as f:
                f.write(out)
        if rc is not None:
            with open(base + ".rc", "w") as f:
                f.write(str(rc))

    def standin_calls(self):
        with open(STANDIN_LOG) as f:
            return [l.rstrip("\n") for l in f]

    def start(self, relpath, *args, stdin=None, stdout=None, env=None, cwd=None):
        """Starts an installed program (path relative to the tree, e.g. 'daemon/control-daemon')
        from its own directory, as the system expects; stderr goes to a log file."""
        path = os.path.join(self.tree, relpath)
        name = os.path.basename(relpath)
        errpath = f"/tmp/{name}.{len(self.programs)}.stderr"
        errf = open(errpath, "wb")
        e = dict(os.environ)
        if env:
            e.update(env)
        proc = subprocess.Popen(
            [path, *args], cwd=cwd or os.path.dirname(path), stdin=stdin,
            stdout=stdout, stderr=errf, env=e, start_new_session=True)
        p = Program(proc, name)
        p.errpath = errpath
        self.programs.append(p)
        return p

    def stop_all(self):
        for p in self.programs:
            if p.proc.poll() is None:
                try:
                    os.killpg(p.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                try:
                    p.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        self.programs = []

    @staticmethod
    def add_address(addr, dev="lo"):
        """Puts an address the system hard-codes (a camera's) on an interface inside the box."""
        subprocess.run([REAL_IP, "addr", "add", addr, "dev", dev], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def udp_socket(port=0, host="127.0.0.1", timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.settimeout(timeout)
    return s


def datagrams_within(sock, seconds, size=2000):
    """(data, sender) of every datagram `sock` receives within `seconds`; the
    socket needs a short timeout."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append(sock.recvfrom(size))
        except socket.timeout:
            pass
    return got
