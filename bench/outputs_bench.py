"""Output streamer benchmarks for a 1280x720 30 fps stream of about 8 Mbit/s
in the ring (the clip1280x720 fixture, looped):
  - CPU time per second of video of flvcaster, tsforward, portwarden and
    ws-video-server, and of the pipeline children they run;
  - an RTSP client's time from its request to its first decoded frame, through
    portwarden, next to liveserve fed the same stream directly on its input;
  - the delay from the ring store to the WebSocket client's receipt
    (median and 99th percentile).

Runs inside the sandbox against an installed tree (a Release build is the one
to quote; the tree must sit where the sandbox can see it, not under /tmp):
  make bench    # or build the output programs in build-bench
  cmake --install build-bench --prefix build-bench/tree
  ORV_FIXTURES=build/fixtures scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/outputs_bench.py

The ring writer is part of this script (the test tools are not built for
benchmarks); the k-th binary WebSocket message is matched to the k-th stored
unit, since every unit fits one slot and the server forwards every slot.
"""
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "outputs"))

from box import Box, fixture, wait_for  # noqa: E402
from conftest import NGINX_CONF, listening  # noqa: E402
from h264 import read_clip, split_access_units  # noqa: E402
from peers import RingWriter, descendants, own_cpu_ms as cpu_ms  # noqa: E402  (wakes the readers, as the camera clients do)

FPS = 30
MEASURE_S = 10.0
TICK = os.sysconf("SC_CLK_TCK")


class Feeder:
    """Stores the clip's access units at 30 fps on a thread; keeps the store times."""

    def __init__(self, units, sink=None):
        self.units = units
        self.sink = sink  # a callable taking each unit instead of the ring
        self.ring = None if sink else RingWriter()
        self.times = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        period = 1.0 / FPS
        nxt = time.monotonic()
        i = 0
        while not self.stop.is_set():
            unit = self.units[i % len(self.units)]
            if self.sink:
                self.sink(unit)
            else:
                self.ring.put(unit)
            self.times.append(time.monotonic_ns())
            i += 1
            nxt += period
            time.sleep(max(0.0, nxt - time.monotonic()))

    def close(self):
        self.stop.set()
        self.thread.join()


def cpu_split(pid):
    """CPU ms of the program itself and of its running descendants."""
    return cpu_ms(pid), sum(cpu_ms(k) for k in descendants(pid))


def measure_cpu(name, prog):
    time.sleep(2.0)  # warm-up: pipelines negotiated, video flowing
    own0, kids0 = cpu_split(prog.pid)
    time.sleep(MEASURE_S)
    own1, kids1 = cpu_split(prog.pid)
    assert prog.running(), prog.stderr_text()
    print(f"{name:16s} own {(own1 - own0) / MEASURE_S:6.1f} ms CPU per s of video; "
          f"pipeline child {(kids1 - kids0) / MEASURE_S:6.1f} ms per s", flush=True)


def attached(p):
    assert p.wait_log("Init frame buffer for transcoding", 10), p.stderr_text()


def bench_flvcaster(box, units):
    with open("/tmp/nginx.conf", "w") as f:
        f.write(NGINX_CONF)
    nginx = subprocess.Popen(["nginx", "-e", "/tmp/nginx-error.log", "-c", "/tmp/nginx.conf", "-p", "/tmp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: listening(1935), 5)
        p = box.start("outputs/flvcaster", "-o", "1", "-u", "rtmp://127.0.0.1:1935/live", "-k", "bench", "-f")
        attached(p)
        feeder = Feeder(units)
        assert p.wait_log("STREAM 1 PUBLISH STARTED", 15), p.stderr_text()
        measure_cpu("flvcaster", p)
        feeder.close()
    finally:
        box.stop_all()
        nginx.kill()
        nginx.wait()


def bench_tsforward(box, units):
    p = box.start("outputs/tsforward", stdout=subprocess.DEVNULL)
    attached(p)
    feeder = Feeder(units)
    measure_cpu("tsforward", p)
    feeder.close()
    box.stop_all()


def bench_portwarden(box, units):
    p = box.start("outputs/portwarden")
    attached(p)
    assert wait_for(lambda: listening(554), 10)
    feeder = Feeder(units)
    client = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
                               "-i", "rtsp://127.0.0.1:554/video", "-c", "copy", "-f", "null", "-"])
    try:
        assert p.wait_log("Client connected", 15)
        measure_cpu("portwarden", p)
    finally:
        client.kill()
        client.wait()
        feeder.close()
        box.stop_all()


WS_CLIENT = r"""
import asyncio, sys, time, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:8080/", max_size=None) as ws:
        await ws.recv()
        print("ready", flush=True)
        n = int(sys.argv[1])
        times = []
        while len(times) < n:
            msg = await ws.recv()
            if isinstance(msg, bytes):
                times.append(time.monotonic_ns())
        print(" ".join(map(str, times)), flush=True)
asyncio.run(main())
"""


def bench_ws(box, units):
    p = box.start("outputs/ws-video-server", "9")
    attached(p)
    assert wait_for(lambda: listening(8080), 10)
    count = int((MEASURE_S + 4) * FPS)
    client = subprocess.Popen(["/usr/bin/python3", "-c", WS_CLIENT, str(count)], stdout=subprocess.PIPE, text=True)
    assert client.stdout.readline().strip() == "ready"
    assert p.wait_log("Clients count 1", 5)
    feeder = Feeder(units)
    measure_cpu("ws-video-server", p)
    received = [int(x) for x in client.stdout.readline().split()]
    feeder.close()
    client.wait()
    box.stop_all()
    # The k-th binary message carries the k-th stored unit (one slot per unit, in order).
    delays = sorted((r - s) / 1e6 for s, r in zip(feeder.times, received))
    p99 = delays[int(len(delays) * 0.99) - 1]
    print(f"ring store -> WebSocket receipt over {len(delays)} units: median {statistics.median(delays):.2f} ms, "
          f"p99 {p99:.2f} ms, max {delays[-1]:.2f} ms", flush=True)


def first_frame_s(url):
    t0 = time.monotonic()
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-frames:v", "1", "-f", "null", "-"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return time.monotonic() - t0


def bench_rtsp_first_frame(box, units, trials=5):
    shutil.copy(fixture("clip1280x720.h264"), "/tmp/fakestub.h264")
    through = []
    for _ in range(trials):
        p = box.start("outputs/portwarden")
        attached(p)
        assert wait_for(lambda: listening(554), 10)
        feeder = Feeder(units)
        time.sleep(1.0)
        through.append(first_frame_s("rtsp://127.0.0.1:554/video"))
        feeder.close()
        box.stop_all()
    direct = []
    line = "( fdsrc do-timestamp=1 typefind=1 ! h264parse config-interval=1 ! rtph264pay config-interval=1 name=pay0 pt=96 )"
    for _ in range(trials):
        ls = box.start("outputs/liveserve", "-p", "8554", line, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        assert wait_for(lambda: listening(8554), 10)
        os.set_blocking(ls.proc.stdin.fileno(), False)

        def to_stdin(unit, fd=ls.proc.stdin.fileno()):
            # A live source: what the server does not take is dropped.
            try:
                os.write(fd, unit)
            except OSError:
                pass
        feeder = Feeder(units, sink=to_stdin)
        time.sleep(1.0)
        direct.append(first_frame_s("rtsp://127.0.0.1:8554/video"))
        feeder.close()
        box.stop_all()
    print(f"RTSP request -> first decoded frame, median of {trials}: through portwarden "
          f"{statistics.median(through) * 1000:.0f} ms (all: {', '.join('%.0f' % (t * 1000) for t in through)}); "
          f"liveserve fed directly {statistics.median(direct) * 1000:.0f} ms "
          f"(all: {', '.join('%.0f' % (t * 1000) for t in direct)})", flush=True)


def main():
    os.makedirs("/run/orvanta", exist_ok=True)
    clip = read_clip(fixture("clip1280x720.h264"))
    units = split_access_units(clip)
    print(f"stream: {len(units)} units looped at {FPS} fps, "
          f"{len(clip) * 8 * FPS / len(units) / 1e6:.2f} Mbit/s", flush=True)
    box = Box()
    for bench in (bench_flvcaster, bench_tsforward, bench_portwarden, bench_ws, bench_rtsp_first_frame):
        box.reset()
        bench(box, units)


if __name__ == "__main__":
    main()
