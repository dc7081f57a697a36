"""The box's paths next to plain peers doing the same job, in interleaved
rounds, with the ratio of each round (an 8 Mbit/s, 30 fps stream of
33333-byte units):
  - relay: control-daemon relaying the ring to 4 apps and 2 UDP restream
    receivers, against gst-launch-1.0 fdsrc ! multiudpsink fanning the same
    stream out of a pipe to the same 6 sockets: CPU per second of video of
    the whole process, and the median delay from a unit's store (or its write
    into the pipe) to its first datagram at an app;
  - idle daemon: no apps, no video, the USB recording place without a drive;
  - ws-video-server: CPU with one viewer, and the time from a viewer's
    connect to its first video message while video flows;
  - tsforward with its muxer child, against the same gst-launch-1.0
    pipeline fed by a pipe (the clip1280x720 fixture's access units, looped).
The ring writer here wakes the readers after each unit, as the camera
clients do. Units carry a marker and their store time in the first bytes.

Runs inside the sandbox against an installed tree (make bench does this):
  ORV_FIXTURES=build-bench/fixtures scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/peers.py [rounds]
"""
import ctypes
import mmap
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "daemon"))

from box import Box, fixture, wait_for  # noqa: E402
from daemon_app import start_daemon  # noqa: E402
from h264 import read_clip, split_access_units  # noqa: E402

FPS = 30
UNIT = 8000000 // 8 // FPS
MEASURE_S = 6.0
TICK = os.sysconf("SC_CLK_TCK")
MAGIC = b"ORVBENCH"
STRIDE = 18 + 300000
SIZE = 24 + 200 * STRIDE
SYS_FUTEX = {"x86_64": 202, "aarch64": 98, "armv7l": 240}.get(os.uname().machine, 202)
FUTEX_WAKE = 1
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
libc = ctypes.CDLL(None, use_errno=True)


class RingWriter:
    """Stores units in the main ring by its layout, honouring the clear
    request, and wakes the readers after each unit."""

    def __init__(self):
        self.fd = os.open("/dev/shm/orvanta_framebuffer", os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(self.fd, SIZE)
        self.m = mmap.mmap(self.fd, SIZE)
        self.word = ctypes.addressof(ctypes.c_char.from_buffer(self.m))
        self.frame = 0

    def put(self, payload):
        m = self.m
        if m[0] or m[1]:  # the wipe, by freeing the pages as the clients do
            libc.fallocate(self.fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, ctypes.c_long(0), ctypes.c_long(SIZE))
        w = struct.unpack_from("<H", m, 4)[0] % 200
        off = 24 + w * STRIDE
        m[off + 18:off + 18 + len(payload)] = payload
        struct.pack_into("<IHBB", m, off, len(payload), self.frame, 0, 0)
        m[off + 8:off + 18] = b"\x01" * 10
        struct.pack_into("<H", m, 4, (w + 1) % 200)
        struct.pack_into("<H", m, 2, self.frame)
        self.frame = (self.frame + 1) & 0xFFFF
        libc.syscall(SYS_FUTEX, ctypes.c_void_p(self.word), FUTEX_WAKE, 0x7FFFFFFF, None, None, 0)


class Feeder:
    """Hands a unit to `sink` 30 times a second on a thread: the given units
    in a loop, or stamped units of random bytes."""

    def __init__(self, sink, units=None):
        self.sink = sink
        self.units = units
        self.body = os.urandom(UNIT)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        nxt = time.monotonic()
        i = 0
        while not self.stop.is_set():
            if self.units:
                self.sink(self.units[i % len(self.units)])
                i += 1
            else:
                self.sink(MAGIC + struct.pack("<q", time.monotonic_ns()) + self.body[16:])
            nxt = max(nxt + 1.0 / FPS, time.monotonic())  # late: go on from now, no burst
            time.sleep(max(0.0, nxt - time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join()


class Receiver:
    """A UDP socket on loopback that counts bytes and keeps the delays of
    the datagrams that start a unit (after `skip` header bytes)."""

    def __init__(self, skip=0, app=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.skip = skip
        self.app = app
        self.delays = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        last_hello = 0.0
        while not self.stop.is_set():
            if self.app and time.monotonic() - last_hello > 2.0:
                self.sock.sendto(struct.pack("<BBHII", 0x52, 0, 2, 0, 1) + b"\x02\x00", ("127.0.0.1", 5252))
                last_hello = time.monotonic()
            try:
                d = self.sock.recv(70000)
            except OSError:
                continue
            now = time.monotonic_ns()
            p = d[self.skip:]
            if p[:8] == MAGIC:
                self.delays.append((now - struct.unpack_from("<q", p, 8)[0]) / 1e6)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def descendants(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        return []
    out = list(kids)
    for k in kids:
        out += descendants(k)
    return out


def own_cpu_ms(pid, waited=False):
    """CPU ms of a process (with `waited`, also of the commands it ran and waited for)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(x) for x in fields[11:15 if waited else 13]) * 1000.0 / TICK
    except OSError:
        return 0.0


def cpu_ms(pid):
    """CPU ms of a process, of the commands it ran and waited for, and of its
    running descendants (a pipeline it feeds)."""
    return own_cpu_ms(pid, waited=True) + sum(own_cpu_ms(k, waited=True) for k in descendants(pid))


def measure(pid):
    """CPU ms per second over MEASURE_S, after a warm-up."""
    time.sleep(1.5)
    c0, t0 = cpu_ms(pid), time.monotonic()
    time.sleep(MEASURE_S)
    return (cpu_ms(pid) - c0) / (time.monotonic() - t0)


def pipe_writer(fd):
    def write(unit):
        try:
            os.write(fd, unit)
        except OSError:
            pass
    return write


def median(values):
    return statistics.median(values) if values else float("nan")


def relay_ours(box):
    apps = [Receiver(skip=12, app=True) for _ in range(4)]
    rx = [Receiver() for _ in range(2)]
    d = start_daemon(box, {"recording_place": 2, "stream_udp_enabled": 1, "stream_udp_blocksize": 1316,
                           "stream_udp_clients": ",".join(f"127.0.0.1:{r.port}" for r in rx)})
    assert d.wait_log("Init frame buffer for transcoding", 10), d.stderr_text()
    time.sleep(1.0)  # the apps' hellos are in
    ring = RingWriter()
    feeder = Feeder(ring.put)
    for a in apps:
        a.delays.clear()
    cpu = measure(d.pid)
    feeder.close()
    box.stop_all()
    for r in apps + rx:
        r.close()
    assert all(a.delays for a in apps), "an app got no video"
    return cpu, median(apps[0].delays)


def relay_gstreamer(box):
    apps = [Receiver() for _ in range(4)]
    rx = [Receiver() for _ in range(2)]
    clients = ",".join(f"127.0.0.1:{r.port}" for r in apps + rx)
    gst = subprocess.Popen(["gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=1300", "!", "multiudpsink",
                            f"clients={clients}", "sync=false"], stdin=subprocess.PIPE,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    feeder = Feeder(pipe_writer(gst.stdin.fileno()))
    cpu = measure(gst.pid)
    feeder.close()
    gst.kill()
    gst.wait()
    for r in apps + rx:
        r.close()
    return cpu, median(apps[0].delays)


TS_PIPELINE = ["fdsrc", "!", "h264parse", "!", "mpegtsmux", "!", "rndbuffersize", "max=1316", "min=1316",
               "!", "fdsink"]


def tsforward_ours(box, units):
    p = box.start("outputs/tsforward", stdout=subprocess.DEVNULL)
    assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()
    feeder = Feeder(RingWriter().put, units)
    cpu = measure(p.pid)
    feeder.close()
    box.stop_all()
    return cpu


def tsforward_gstreamer(box, units):
    gst = subprocess.Popen(["gst-launch-1.0", "-q", *TS_PIPELINE], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    feeder = Feeder(pipe_writer(gst.stdin.fileno()), units)
    cpu = measure(gst.pid)
    feeder.close()
    gst.kill()
    gst.wait()
    return cpu


def idle_daemon(box):
    d = start_daemon(box, {"recording_place": 2})
    return measure(d.pid) / 10.0  # ms per s -> % of a core


WS_JOIN = r"""
import asyncio, os, sys, time, websockets
async def main():
    t0 = time.monotonic()
    async with websockets.connect("ws://127.0.0.1:8080/", max_size=None) as ws:
        t1 = time.monotonic()
        while not isinstance(await ws.recv(), bytes):
            pass
        t2 = time.monotonic()
        print(f"{(t2 - t0) * 1000:.1f} {(t2 - t1) * 1000:.1f}", flush=True)
        if len(sys.argv) > 1:
            end = time.monotonic() + float(sys.argv[1])
            while time.monotonic() < end:
                await ws.recv()
        os._exit(0)  # no closing handshake behind a queue of video
asyncio.run(main())
"""


def ws_ours(box):
    p = box.start("outputs/ws-video-server", "9")
    assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()
    assert wait_for(lambda: listening(8080), 10)
    ring = RingWriter()
    feeder = Feeder(ring.put)
    time.sleep(0.5)
    joins = []  # (connect -> first video, open -> first video) in ms
    for _ in range(3):
        r = subprocess.run(["/usr/bin/python3", "-c", WS_JOIN], capture_output=True, text=True, timeout=30)
        joins.append(tuple(float(x) for x in r.stdout.split()))
        time.sleep(1.2)  # the count thread sees the viewer gone
    viewer = subprocess.Popen(["/usr/bin/python3", "-c", WS_JOIN, str(MEASURE_S + 3)], stdout=subprocess.DEVNULL)
    cpu = measure(p.pid)
    viewer.wait()
    feeder.close()
    box.stop_all()
    return cpu, median([j[0] for j in joins]), median([j[1] for j in joins])


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.makedirs("/run/orvanta", exist_ok=True)
    units = split_access_units(read_clip(fixture("clip1280x720.h264")))
    box = Box()
    rows = {}
    for n in range(rounds):
        results = {}
        for name, fn in (("relay", relay_ours), ("gst-fanout", relay_gstreamer), ("idle", idle_daemon),
                         ("ws", ws_ours), ("tsforward", lambda b: tsforward_ours(b, units)),
                         ("ts-pipeline", lambda b: tsforward_gstreamer(b, units))):
            box.reset()
            results[name] = fn(box)
        (cpu, delay), (peer_cpu, peer_delay) = results["relay"], results["gst-fanout"]
        ws_cpu, ws_join, ws_after_open = results["ws"]
        line = (f"round {n + 1}: relay {cpu:5.1f} ms/s vs gst fan-out {peer_cpu:5.1f} ms/s = {cpu / peer_cpu:4.2f}x; "
                f"store->app median {delay:5.2f} ms vs {peer_delay:5.2f} ms = {delay / peer_delay:4.2f}x; "
                f"idle daemon {results['idle']:5.2f} % of a core; "
                f"ws-video-server 1 viewer {ws_cpu:5.1f} ms/s, connect->video {ws_join:6.1f} ms "
                f"(after the handshake {ws_after_open:6.1f} ms); "
                f"tsforward {results['tsforward']:5.1f} ms/s vs its bare pipeline {results['ts-pipeline']:5.1f} ms/s "
                f"= {results['tsforward'] / results['ts-pipeline']:4.2f}x")
        print(line, flush=True)
        for key, v in (("relay cpu ratio", cpu / peer_cpu), ("relay delay ratio", delay / peer_delay),
                       ("idle %", results["idle"]), ("ws join ms", ws_join), ("ws join after open ms", ws_after_open),
                       ("ws cpu ms/s", ws_cpu),
                       ("tsforward cpu ratio", results["tsforward"] / results["ts-pipeline"])):
            rows.setdefault(key, []).append(v)
    for key, vs in rows.items():
        print(f"{key:20s} median {statistics.median(vs):7.2f}  min {min(vs):7.2f}  max {max(vs):7.2f}")


if __name__ == "__main__":
    main()
