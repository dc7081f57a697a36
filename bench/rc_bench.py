"""RC processing figures:
1. control-daemon's CPU over 10 s with two receivers of 16 channels each,
   every channel changing every 20 ms, against the same daemon without
   receivers (the difference is the RC thread's share);
2. the delay from a raw stick value written into the RC segment to the
   gimbal speed packet at a fake Osmo Pocket (daemon pass, client cycle),
   median and 99th percentile over 100 stick moves.

Runs inside the sandbox against an installed tree:
  ORV_TESTTOOLS=build/testtools scripts/sandbox --tree <tree> -- /usr/bin/python3 bench/rc_bench.py
"""
import json
import os
import random
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
for d in ("lib", "relay", "pocketrc"):
    sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", d))

from box import Box, wait_for  # noqa: E402
from rcwriter import RcWriter  # noqa: E402
from relaylib import start_daemon  # noqa: E402
from test_pocket_rc import GIMBAL_SPEED, Camera, axes, start  # noqa: E402

SECONDS = 10.0
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        utime, stime = [int(x) for x in f.read().rsplit(")", 1)[1].split()[11:13]]
    return utime + stime


def channels(first_function):
    return json.dumps([{"ch": n + 1, "min": 1000, "c": 1500, "max": 2000, "d": 5, "l": 100,
                        "f": first_function + n} for n in range(16)], separators=(",", ":"))


def daemon_cpu(receivers):
    box = Box()
    box.reset()
    d = start_daemon(box, rc1_channels=channels(2), rc2_channels=channels(20))
    rc = None
    if receivers:
        rc = RcWriter(box)
        rows = []
        for step in range(int((SECONDS + 3) * 50)):
            for rx in (1, 2):
                for ch in range(1, 17):
                    value = 1000 + (step * 7 + ch * 31 + rx * 13) % 1001
                    rows.append(f"{step * 20} {rx} {ch} {value}\n")
        rc.play("".join(rows))
        assert d.wait_log("RC2 found", timeout=5)
    time.sleep(1)
    before = cpu_ticks(d.pid)
    time.sleep(SECONDS)
    used = (cpu_ticks(d.pid) - before) / TICK / SECONDS
    box.stop_all()
    return used


def stick_delays(moves=100):
    box = Box()
    box.reset()
    camera = Camera()
    try:
        daemon, client, rc = start(box, camera)
        delays = []
        for i in range(moves):
            n = len(rc.applied())
            rc.set(1, 1, 2000 if i % 2 == 0 else 1000)
            written_us = rc.applied()[n][0]
            want = 1000 if i % 2 == 0 else -1000
            got = wait_for(lambda: [t for _, t, p in camera.commands(written_us / 1e6)
                                    if (p[9], p[10]) == GIMBAL_SPEED and axes(p)[0] == want])
            assert got, client.stderr_text()
            delays.append(got[0] * 1e3 - written_us / 1e3)
            rc.set(1, 1, 1500)
            time.sleep(random.uniform(0.1, 0.2))
        return delays
    finally:
        camera.talking = False
        camera.close()
        box.stop_all()


def main():
    idle = daemon_cpu(False)
    busy = daemon_cpu(True)
    print(f"daemon CPU without receivers: {idle * 100:.2f} % of a core")
    print(f"daemon CPU with 2 receivers x 16 channels changing every 20 ms: {busy * 100:.2f} % of a core")
    print(f"RC processing share: {(busy - idle) * 100:.2f} % of a core")
    delays = sorted(stick_delays())
    p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
    print(f"raw value to gimbal packet: median {statistics.median(delays):.1f} ms, "
          f"p99 {p99:.1f} ms, max {delays[-1]:.1f} ms over {len(delays)} moves")


if __name__ == "__main__":
    main()
