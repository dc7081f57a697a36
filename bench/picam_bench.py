"""picam-client with a 1920x1080 30 fps camera:
  - CPU time per second of video of the client itself, with the raspivid
    stand-in encoding live at that size, next to a plain reader of the same
    pipe (dd in 4096-byte blocks) as the baseline;
  - the delay from a NAL unit leaving the pipe to its ring slot being flagged
    (median, 99th percentile), with a pacer in place of raspivid that writes a
    1920x1080 clip unit by unit at 30 fps and notes when each unit left. A
    unit is cut when the next one begins, so the delay is also given from the
    moment the next unit's start code left.

Runs inside the sandbox against an installed tree (not under /tmp):
  cmake --install build-bench --prefix build-bench/tree
  scripts/sandbox --tree build-bench/tree -- /usr/bin/python3 bench/picam_bench.py
"""
import mmap
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "picam"))

from box import Box, wait_for  # noqa: E402
from h264 import split_nals  # noqa: E402
from picamlib import FakeDaemon, close_all, write_config  # noqa: E402

MEASURE_S = 10.0
TICK = os.sysconf("SC_CLK_TCK")
STRIDE = 18 + 300000
RING = "/dev/shm/orvanta_framebuffer"
RASPIVID = os.path.join(os.environ.get("ORV_TREE", "/tmp/orvanta"), "bin", "raspivid")
CLIP = "/tmp/bench1080.h264"
TIMES = "/tmp/pacer.times"

PACER = f"""#!/usr/bin/python3
import os, sys, time
data = open({CLIP!r}, "rb").read()
starts = []
i = data.find(b"\\0\\0\\0\\1")
while i >= 0:
    starts.append(i)
    i = data.find(b"\\0\\0\\0\\1", i + 4)
units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
log = open({TIMES!r}, "w")
out = sys.stdout.buffer
nxt = time.monotonic()
for u in units:
    t = time.monotonic_ns()
    out.write(u)
    out.flush()
    log.write(f"{{t}} {{len(u)}}\\n")
    log.flush()
    if u[4] & 0x1f in (1, 5):  # a picture: the next one a frame later
        nxt += 1 / 30
        time.sleep(max(0.0, nxt - time.monotonic()))
log.close()
time.sleep(3600)
"""


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICK


def per_second(pid):
    time.sleep(3.0)  # warm-up
    c0 = cpu_ms(pid)
    time.sleep(MEASURE_S)
    return (cpu_ms(pid) - c0) / MEASURE_S


def cpu_of_client(box):
    write_config(video_width=1920, video_height=1080, video_fps=30)
    daemon = FakeDaemon()
    c = box.start("cams/picam-client", "-d", "127.0.0.1", "-s", str(daemon.port))
    assert wait_for(lambda: any(len(d) == 10 and d[2] == 1 for d in daemon.snapshot()), 20), c.stderr_text()
    client = per_second(c.pid)
    box.stop_all()
    close_all()
    subprocess.run(["killall", "-q", "raspivid"])

    base = subprocess.Popen(
        f"{RASPIVID} -t 0 -w 1920 -h 1080 -fps 30 --inline -o - | dd bs=4096 of=/dev/null status=none",
        shell=True, start_new_session=True)
    time.sleep(1.0)
    dd = int(subprocess.run(["pidof", "dd"], capture_output=True, text=True).stdout.split()[0])
    baseline = per_second(dd)
    os.killpg(base.pid, 9)
    base.wait()
    subprocess.run(["killall", "-q", "raspivid"])
    return client, baseline


def slot_watch(stop, seen):
    """Polls the ring's slot flags of reader id 2: (time flagged, length) per unit."""
    while not os.path.exists(RING):
        time.sleep(0.01)
    fd = os.open(RING, os.O_RDWR)
    m = mmap.mmap(fd, 0)
    os.close(fd)
    index = 0
    while not stop.is_set():
        off = 24 + index * STRIDE
        if m[off + 8 + 2]:
            t = time.monotonic_ns()
            length = struct.unpack_from("<I", m, off)[0]
            m[off + 8 + 2] = 0
            seen.append((t, length))
            index = (index + 1) % 200
        else:
            time.sleep(0.0001)


def delay_of_units(box):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", "450", "-c:v", "libx264",
                    "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                    "-x264-params", "keyint=30:min-keyint=30:scenecut=0:repeat-headers=1:aud=0",
                    "-f", "h264", CLIP], check=True)
    if os.path.lexists(RASPIVID):
        os.unlink(RASPIVID)
    with open(RASPIVID, "w") as f:
        f.write(PACER)
    os.chmod(RASPIVID, 0o755)
    write_config(video_width=1920, video_height=1080, video_fps=30)
    daemon = FakeDaemon()
    stop = threading.Event()
    seen = []
    c = box.start("cams/picam-client", "-d", "127.0.0.1", "-s", str(daemon.port))
    assert c.wait_log("Raspivid thread started", timeout=10), c.stderr_text()
    watcher = threading.Thread(target=slot_watch, args=(stop, seen), daemon=True)
    watcher.start()
    assert wait_for(lambda: len(seen) > 300, 40), f"{len(seen)} slots seen\n" + c.stderr_text()
    time.sleep(1.0)
    stop.set()
    watcher.join()
    written = [tuple(map(int, line.split())) for line in open(TIMES)]
    # Units are stored in order; an SPS goes out together with its PPS.
    delays, from_next = [], []
    w = 0
    for t, length in seen:
        for k in range(w, min(w + 60, len(written) - 1)):
            if written[k][1] == length:
                last = k
                break
            if written[k][1] + written[k + 1][1] == length:
                last = k + 1
                break
        else:
            continue  # not one of the clip's units (a chunk of a larger one)
        delays.append((t - written[k][0]) / 1e6)
        if last + 1 < len(written):
            from_next.append((t - written[last + 1][0]) / 1e6)
        w = last + 1
    return delays, from_next


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def main():
    box = Box()
    box.reset()
    os.makedirs("/run/orvanta", exist_ok=True)
    client, baseline = cpu_of_client(box)
    print(f"picam-client 1920x1080 30 fps: {client:.1f} ms CPU per s of video "
          f"(baseline dd reading the same pipe: {baseline:.1f} ms)", flush=True)
    box.reset()
    delays, from_next = delay_of_units(box)
    box.stop_all()
    close_all()
    print(f"pipe to slot flagged over {len(delays)} units: median {statistics.median(delays):.2f} ms, "
          f"p99 {pct(delays, 99):.2f} ms; from the next unit's start code: median "
          f"{statistics.median(from_next):.2f} ms, p99 {pct(from_next, 99):.2f} ms", flush=True)


if __name__ == "__main__":
    main()
