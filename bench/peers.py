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
    pipeline fed by a pipe (the clip1280x720 fixture's access units, looped);
  - flvcaster with its FLV/RTMP child publishing to a local nginx-rtmp,
    against the same gst-launch-1.0 pipeline fed by a pipe;
  - portwarden with liveserve, against GStreamer's RTSP server (python3-gi)
    serving the same launch line from a pipe: CPU with one RTSP client, and
    the time from a client's start to its first decoded frame;
  - ws-video-server with 1 and 5 viewers, against ws_pipe_peer (the same
    WebSocket library fed by a pipe): CPU, and connect to first video.
CPU is measured twice: over the ring's first lap after the reader attached
(every slot's pages are new after the wipe and mapped on first use), and
over a longer window after it, the steady state of a box that streams for
long. A bare peer is also shown with the CPU of the pipe writes that feed
it ("fed"): ours hands every unit to its pipeline itself, in its reader.
Every program measured runs in a session of its own, as the box's programs
do (the scheduler groups a session's processes, so wake-ups between a
program and a peer such as nginx preempt alike on both sides).
The ring writer here wakes the readers after each unit, as the camera
clients do. Units carry a marker and their store time in the first bytes.

Runs inside the sandbox against an installed tree (make bench does this);
names pick some of the comparisons (relay idle ws tsforward flvcaster rtsp):
  ORV_FIXTURES=build-bench/fixtures ORV_BENCH_BIN=build-bench/bench \
    scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/peers.py [rounds] [name...]
"""
import ctypes
import mmap
import os
import shutil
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
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "outputs"))

from box import Box, fixture, wait_for  # noqa: E402
from daemon_app import start_daemon  # noqa: E402
from h264 import read_clip, split_access_units  # noqa: E402
# Looks for the listening socket without connecting: liveserve would take a
# probe's connect for an RTSP client, and portwarden would start feeding it.
from conftest import NGINX_CONF, listening  # noqa: E402  (the outputs scenarios' helpers)

FPS = 30
UNIT = 8000000 // 8 // FPS
MEASURE_S = 6.0
SETTLED_S = 12.0
TICK = os.sysconf("SC_CLK_TCK")
MAGIC = b"ORVBENCH"
STRIDE = 18 + 300000
SIZE = 24 + 200 * STRIDE
SYS_FUTEX = {"x86_64": 202, "aarch64": 98, "armv7l": 240}.get(os.uname().machine, 202)
FUTEX_WAKE = 1
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
libc = ctypes.CDLL(None, use_errno=True)
# Where the bench programs were built (ws_pipe_peer).
BENCH_BIN = os.environ.get("ORV_BENCH_BIN", os.path.join(here, "..", "build-bench", "bench"))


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
    """CPU ms of a process: the run time of its threads in ns (the tick counts
    of /proc/PID/stat only sample a thread that wakes 30 times a second),
    with `waited` also the ticks of the commands it ran and waited for."""
    ms = 0.0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ms += int(f.read().split()[0]) / 1e6
        if waited:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ms += sum(int(x) for x in fields[13:15]) * 1000.0 / TICK
    except (OSError, ValueError):
        pass
    return ms


def cpu_ms(pid):
    """CPU ms of a process, of the commands it ran and waited for, and of its
    running descendants (a pipeline it feeds)."""
    return own_cpu_ms(pid, waited=True) + sum(own_cpu_ms(k, waited=True) for k in descendants(pid))


class Cpu(float):
    """CPU ms per second over the ring's first lap after the reader's attach
    (the wipe frees its pages, so every page is mapped afresh), with
    `settled`: the same over the next window, once every slot's pages are
    mapped, as on a box that has been streaming for a while."""
    settled = float("nan")
    fed = settled_fed = 0.0


def feed_ms(sink):
    return sink.cpu_ms() if isinstance(sink, PipeWriter) else 0.0


def cpu_rate(pid, seconds, sink=None):
    """CPU ms per second of the process and of the pipe writes into it."""
    c0, f0, t0 = cpu_ms(pid), feed_ms(sink), time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    return (cpu_ms(pid) - c0) / dt, (feed_ms(sink) - f0) / dt


def measure(pid, sink=None):
    """CPU ms per second over MEASURE_S after a warm-up, then over SETTLED_S;
    `fed` and `settled_fed`: the CPU of the pipe writes of `sink` (a
    PipeWriter) in the same windows."""
    time.sleep(1.5)
    cpu, fed = cpu_rate(pid, MEASURE_S, sink)  # 200 slots at 30 fps: the lap ends about here
    first = Cpu(cpu)
    first.fed = fed
    time.sleep(0.5)
    first.settled, first.settled_fed = cpu_rate(pid, SETTLED_S, sink)
    return first


class PipeWriter:
    """Writes units into a pipe and keeps the CPU time of the writes (the
    system call's copy into the pipe; no time blocked on a full pipe)."""

    def __init__(self, fd):
        self.fd = fd
        self.ns = 0

    def __call__(self, unit):
        t0 = time.thread_time_ns()
        try:
            os.write(self.fd, unit)
        except OSError:
            pass
        self.ns += time.thread_time_ns() - t0

    def cpu_ms(self):
        return self.ns / 1e6


pipe_writer = PipeWriter


def start_peer(argv, **kwargs):
    """A bare peer, in a session of its own like the programs the Box starts."""
    return subprocess.Popen(argv, start_new_session=True, **kwargs)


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
    gst = start_peer(["gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=1300", "!", "multiudpsink",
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
    gst = start_peer(["gst-launch-1.0", "-q", *TS_PIPELINE], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    sink = PipeWriter(gst.stdin.fileno())
    feeder = Feeder(sink, units)
    cpu = measure(gst.pid, sink)
    feeder.close()
    gst.kill()
    gst.wait()
    return cpu


def thread_ms(pid):
    """Run time in ms of each thread of a process, by thread id."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[int(tid)] = int(f.read().split()[0]) / 1e6
        except (OSError, ValueError):
            pass
    return out


class Idle(float):
    """% of a core, with `main`: the main thread's ms/s, and `others`: the
    busiest other threads' ms/s."""
    main = float("nan")
    others = ()


def idle_daemon(box):
    d = start_daemon(box, {"recording_place": 2})
    time.sleep(1.5)
    t0, c0 = time.monotonic(), thread_ms(d.pid)
    time.sleep(2 * MEASURE_S)
    c1, s = thread_ms(d.pid), time.monotonic() - t0
    rates = {tid: (c1[tid] - c0.get(tid, 0.0)) / s for tid in c1}
    idle = Idle(sum(rates.values()) / 10.0)  # ms per s -> % of a core
    idle.main = rates.get(d.pid, 0.0)
    idle.others = sorted((v for tid, v in rates.items() if tid != d.pid), reverse=True)[:3]
    return idle


WS_JOIN = r"""
import asyncio, os, sys, time, websockets
async def main():
    t0 = time.monotonic()
    async with websockets.connect(f"ws://127.0.0.1:{sys.argv[1]}/", max_size=None) as ws:
        t1 = time.monotonic()
        while not isinstance(await ws.recv(), bytes):
            pass
        t2 = time.monotonic()
        print(f"{(t2 - t0) * 1000:.1f} {(t2 - t1) * 1000:.1f}", flush=True)
        if len(sys.argv) > 2:
            end = time.monotonic() + float(sys.argv[2])
            while time.monotonic() < end:
                await ws.recv()
        os._exit(0)  # no closing handshake behind a queue of video
asyncio.run(main())
"""
WS_PORT, WS_PEER_PORT = 8080, 8081


def ws_session(pid, port, viewers):
    """Joins three single viewers one after the other (connect -> first video,
    open -> first video, in ms), then measures the CPU while `viewers` watch."""
    time.sleep(0.5)
    joins = []
    for _ in range(3):
        r = subprocess.run(["/usr/bin/python3", "-c", WS_JOIN, str(port)], capture_output=True, text=True, timeout=30)
        joins.append(tuple(float(x) for x in r.stdout.split()))
        time.sleep(1.2)  # the count thread sees the viewer gone
    watching = [subprocess.Popen(["/usr/bin/python3", "-c", WS_JOIN, str(port), str(MEASURE_S + SETTLED_S + 8)],
                                 stdout=subprocess.PIPE, text=True) for _ in range(viewers)]
    for v in watching:  # every viewer has video (the last connect wiped the ring) before the count starts
        v.stdout.readline()
    cpu = measure(pid)
    for v in watching:
        v.wait()
    return cpu, median([j[0] for j in joins]), median([j[1] for j in joins])


def ws_ours(box, units, viewers=1):
    p = box.start("outputs/ws-video-server", "9")
    assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()
    assert wait_for(lambda: listening(WS_PORT), 10)
    # The clip's access units: a viewer starts at a key frame.
    feeder = Feeder(RingWriter().put, units)
    result = ws_session(p.pid, WS_PORT, viewers)
    feeder.close()
    box.stop_all()
    return result


def ws_peer(box, units, viewers=1):
    peer = start_peer([os.path.join(BENCH_BIN, "ws_pipe_peer"), str(WS_PEER_PORT)], stdin=subprocess.PIPE)
    assert wait_for(lambda: listening(WS_PEER_PORT), 10)
    fd = peer.stdin.fileno()
    feeder = Feeder(lambda unit: pipe_writer(fd)(struct.pack("<I", len(unit)) + unit), units)
    result = ws_session(peer.pid, WS_PEER_PORT, viewers)
    peer.kill()
    peer.wait()
    feeder.close()
    return result


FLV_PIPELINE = ["fdsrc", "blocksize=10000000", "!", "h264parse", "config-interval=1", "!", "flvmux", "name=muxer1",
                "streamable=true", "audiotestsrc", "volume=0", "!", "audio/x-raw,channels=1,depth=8,width=8,rate=8000",
                "!", "voaacenc", "bitrate=8000", "!", "aacparse", "!", "queue", "!", "muxer1.", "muxer1.", "!",
                "queue", "!", "rtmpsink", "sync=true"]
RTMP_URL = "rtmp://127.0.0.1:1935/live"


def start_nginx():
    with open("/tmp/nginx.conf", "w") as f:
        f.write(NGINX_CONF)
    nginx = subprocess.Popen(["nginx", "-e", "/tmp/nginx-error.log", "-c", "/tmp/nginx.conf", "-p", "/tmp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: listening(1935), 20), "nginx did not listen"
    return nginx


def flvcaster_ours(box, units):
    p = box.start("outputs/flvcaster", "-o", "1", "-u", RTMP_URL, "-k", "ours", "-f")
    assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()
    feeder = Feeder(RingWriter().put, units)
    assert p.wait_log("STREAM 1 PUBLISH STARTED", 20), p.stderr_text()
    cpu = measure(p.pid)
    assert p.running(), p.stderr_text()
    feeder.close()
    box.stop_all()
    return cpu


def flvcaster_gstreamer(box, units):
    gst = start_peer(["gst-launch-1.0", "-q", *FLV_PIPELINE[:-1], f"location={RTMP_URL}/peer", "sync=true"],
                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    sink = PipeWriter(gst.stdin.fileno())
    feeder = Feeder(sink, units)
    cpu = measure(gst.pid, sink)
    assert gst.poll() is None, "the bare FLV pipeline ended"
    gst.kill()
    gst.wait()
    feeder.close()
    return cpu


RTSP_LAUNCH = ("( fdsrc do-timestamp=1 typefind=1 ! h264parse config-interval=1 ! rtph264pay config-interval=1 "
               "name=pay0 pt=96 )")
RTSP_PEER = r"""
import sys, gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(sys.argv[2])
factory.set_shared(True)
server.get_mount_points().add_factory("/video", factory)
assert server.attach(None) != 0
GLib.MainLoop().run()
"""
RTSP_PEER_PORT = 8554


def rtsp_client(url, frames=None):
    """ffmpeg as the RTSP client over TCP: decodes the first frame and ends,
    or (frames None) takes the stream without decoding until killed."""
    tail = ["-frames:v", "1", "-f", "null", "-"] if frames else ["-c", "copy", "-f", "null", "-"]
    return ["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, *tail]


def first_frame_ms(url):
    t0 = time.monotonic()
    r = subprocess.run(rtsp_client(url, frames=1), capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return (time.monotonic() - t0) * 1000


def rtsp_sessions(start, url, units):
    """Two fresh servers: one for a client's first decoded frame, one for the
    CPU while a client takes the stream. `start` returns (pid, a sink for
    units, a stop, a test that the server still runs)."""
    pid, sink, stop, running = start()
    feeder = Feeder(sink, units)
    time.sleep(1.0)
    first = first_frame_ms(url)
    stop()
    feeder.close()
    pid, sink, stop, running = start()
    feeder = Feeder(sink, units)
    time.sleep(1.0)
    client = subprocess.Popen(rtsp_client(url), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # portwarden's second of stub before the live stream
    cpu = measure(pid, sink)
    assert client.poll() is None, "the RTSP client ended"
    assert running(), "the RTSP server ended"
    client.kill()
    client.wait()
    stop()
    feeder.close()
    return cpu, first


def rtsp_ours(box, units):
    def start():
        box.reset()
        p = box.start("outputs/portwarden")
        assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()
        assert wait_for(lambda: listening(554), 10)
        return p.pid, RingWriter().put, box.stop_all, lambda: p.running() or print(p.stderr_text())
    return rtsp_sessions(start, "rtsp://127.0.0.1:554/video", units)


def rtsp_gstreamer(box, units):
    def start():
        peer = start_peer(["/usr/bin/python3", "-c", RTSP_PEER, str(RTSP_PEER_PORT), RTSP_LAUNCH],
                          stdin=subprocess.PIPE)
        assert wait_for(lambda: listening(RTSP_PEER_PORT), 10)

        def stop():  # first: a feeder blocked on the pipe gets EPIPE
            peer.kill()
            peer.wait()
        return peer.pid, pipe_writer(peer.stdin.fileno()), stop, lambda: peer.poll() is None
    return rtsp_sessions(start, f"rtsp://127.0.0.1:{RTSP_PEER_PORT}/video", units)


def ratio(a, b):
    return a / b if b else float("nan")


def settled_ratio(a, b):
    return ratio(a.settled, b.settled)


def vs_fed_peer(a, b):
    """Ours against a pipe-fed peer: alone, and with the pipe writes that feed it."""
    return (f"{a:5.1f} ms/s vs {b:5.1f} ms/s (fed {b + b.fed:5.1f}) = {ratio(a, b):4.2f}x "
            f"({ratio(a, b + b.fed):4.2f}x fed)")


# name -> (the runs of one round, its line, the figures kept for the summary,
# the CPU pairs (label, ours, peer) also compared once the ring's first lap is over)
COMPARISONS = {
    "relay": (
        (("relay", relay_ours), ("gst-fanout", relay_gstreamer)),
        lambda r: (f"relay {r['relay'][0]:5.1f} ms/s vs gst fan-out {r['gst-fanout'][0]:5.1f} ms/s = "
                   f"{ratio(r['relay'][0], r['gst-fanout'][0]):4.2f}x; store->app median {r['relay'][1]:5.2f} ms "
                   f"vs {r['gst-fanout'][1]:5.2f} ms = {ratio(r['relay'][1], r['gst-fanout'][1]):4.2f}x"),
        lambda r: {"relay cpu ratio": ratio(r["relay"][0], r["gst-fanout"][0]),
                   "relay delay ratio": ratio(r["relay"][1], r["gst-fanout"][1])},
        (("relay", "relay", "gst-fanout"),)),
    "idle": (
        (("idle", idle_daemon),),
        lambda r: (f"idle daemon {r['idle']:5.2f} % of a core (main thread {r['idle'].main:4.2f} ms/s, "
                   f"busiest others {' '.join(f'{v:4.2f}' for v in r['idle'].others)} ms/s)"),
        lambda r: {"idle %": r["idle"], "idle main thread ms/s": r["idle"].main},
        ()),
    "ws": (
        (("ws", ws_ours), ("ws-peer", ws_peer), ("ws5", lambda b, u: ws_ours(b, u, 5)),
         ("ws5-peer", lambda b, u: ws_peer(b, u, 5))),
        lambda r: "; ".join(
            f"ws-video-server {v} viewer(s) {r[a][0]:5.1f} ms/s vs pipe-fed peer {r[b][0]:5.1f} ms/s = "
            f"{ratio(r[a][0], r[b][0]):4.2f}x, connect->video {r[a][1]:6.1f} ms vs {r[b][1]:6.1f} ms "
            f"(after the handshake {r[a][2]:6.1f} vs {r[b][2]:6.1f} ms)"
            for v, a, b in ((1, "ws", "ws-peer"), (5, "ws5", "ws5-peer"))),
        lambda r: {"ws 1 cpu ratio": ratio(r["ws"][0], r["ws-peer"][0]),
                   "ws 5 cpu ratio": ratio(r["ws5"][0], r["ws5-peer"][0]),
                   "ws join ms": median([r["ws"][1], r["ws5"][1]]),
                   "ws peer join ms": median([r["ws-peer"][1], r["ws5-peer"][1]])},
        (("ws 1", "ws", "ws-peer"), ("ws 5", "ws5", "ws5-peer"))),
    "tsforward": (
        (("tsforward", tsforward_ours), ("ts-pipeline", tsforward_gstreamer)),
        lambda r: f"tsforward vs its bare pipeline {vs_fed_peer(r['tsforward'], r['ts-pipeline'])}",
        lambda r: {"tsforward cpu ratio": ratio(r["tsforward"], r["ts-pipeline"]),
                   "tsforward fed cpu ratio": ratio(r["tsforward"], r["ts-pipeline"] + r["ts-pipeline"].fed)},
        (("tsforward", "tsforward", "ts-pipeline"),)),
    "flvcaster": (
        (("flvcaster", flvcaster_ours), ("flv-pipeline", flvcaster_gstreamer)),
        lambda r: f"flvcaster vs its bare pipeline {vs_fed_peer(r['flvcaster'], r['flv-pipeline'])}",
        lambda r: {"flvcaster cpu ratio": ratio(r["flvcaster"], r["flv-pipeline"]),
                   "flvcaster fed cpu ratio": ratio(r["flvcaster"], r["flv-pipeline"] + r["flv-pipeline"].fed)},
        (("flvcaster", "flvcaster", "flv-pipeline"),)),
    "rtsp": (
        (("rtsp", rtsp_ours), ("rtsp-peer", rtsp_gstreamer)),
        lambda r: (f"portwarden+liveserve vs GStreamer's RTSP server {vs_fed_peer(r['rtsp'][0], r['rtsp-peer'][0])}; "
                   f"first decoded frame {r['rtsp'][1]:5.0f} ms vs {r['rtsp-peer'][1]:5.0f} ms"),
        lambda r: {"rtsp cpu ratio": ratio(r["rtsp"][0], r["rtsp-peer"][0]),
                   "rtsp fed cpu ratio": ratio(r["rtsp"][0], r["rtsp-peer"][0] + r["rtsp-peer"][0].fed),
                   "rtsp first frame ms": r["rtsp"][1], "rtsp peer first frame ms": r["rtsp-peer"][1]},
        (("rtsp", "rtsp", "rtsp-peer"),)),
}
NEEDS_UNITS = {"tsforward", "ts-pipeline", "flvcaster", "flv-pipeline", "rtsp", "rtsp-peer", "ws", "ws-peer", "ws5",
               "ws5-peer"}


def main():
    args = sys.argv[1:]
    rounds = int(args.pop(0)) if args and args[0].isdigit() else 3
    names = args or list(COMPARISONS)
    unknown = [n for n in names if n not in COMPARISONS]
    if unknown:
        sys.exit(f"unknown comparison(s) {', '.join(unknown)}; known: {' '.join(COMPARISONS)}")
    os.makedirs("/run/orvanta", exist_ok=True)
    units = split_access_units(read_clip(fixture("clip1280x720.h264")))
    # The stub that portwarden bridges a client's first second with, as the box's installation provides it.
    shutil.copy(fixture("clip1280x720.h264"), "/tmp/fakestub.h264")
    nginx = start_nginx() if "flvcaster" in names else None
    box = Box()
    rows = {}
    try:
        for n in range(rounds):
            lines, settled = [], []
            for name in names:
                runs, line, figures, pairs = COMPARISONS[name]
                results = {}
                for key, fn in runs:
                    box.reset()
                    results[key] = fn(box, units) if key in NEEDS_UNITS else fn(box)
                lines.append(line(results))
                for key, v in figures(results).items():
                    rows.setdefault(key, []).append(v)
                for label, ours, peer in pairs:
                    a, b = (results[k][0] if isinstance(results[k], tuple) else results[k] for k in (ours, peer))
                    settled.append(f"{label} {a.settled:5.1f} vs {b.settled:5.1f} ms/s = {settled_ratio(a, b):4.2f}x")
                    rows.setdefault(f"{label} settled cpu ratio", []).append(settled_ratio(a, b))
                    if b.settled_fed:
                        fed = ratio(a.settled, b.settled + b.settled_fed)
                        settled[-1] += f" (fed {b.settled + b.settled_fed:5.1f}: {fed:4.2f}x)"
                        rows.setdefault(f"{label} settled fed cpu ratio", []).append(fed)
            print(f"round {n + 1}: " + "; ".join(lines), flush=True)
            if settled:
                print(f"round {n + 1}, after the ring's first lap: " + "; ".join(settled), flush=True)
    finally:
        box.stop_all()
        if nginx:
            nginx.kill()
            nginx.wait()
    for key, vs in rows.items():
        print(f"{key:24s} median {statistics.median(vs):7.2f}  min {min(vs):7.2f}  max {max(vs):7.2f}")


if __name__ == "__main__":
    main()
