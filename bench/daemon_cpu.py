"""CPU use of control-daemon over 10 s: idle (no apps, no video) and with ten
registered apps, from /proc/<pid>/stat (utime+stime of the daemon, and
separately cutime+cstime of the commands it ran and waited for).

Runs inside the sandbox against an installed tree:
  scripts/sandbox --tree <tree> -- /usr/bin/python3 bench/daemon_cpu.py
"""
import os
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(here, "..", "tests", "scenarios", "daemon"))

from box import Box  # noqa: E402
from daemon_app import App, start_daemon  # noqa: E402

SECONDS = 10.0
TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(path):
    with open(path) as f:
        # After the command name; the first field left is the state (field 3).
        return [int(x) for x in f.read().rsplit(")", 1)[1].split()[11:15]]


def cpu_ticks(pid):
    """(utime+stime, cutime+cstime) of the process and utime+stime per thread."""
    utime, stime, cutime, cstime = stat_fields(f"/proc/{pid}/stat")
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            u, s = stat_fields(f"/proc/{pid}/task/{tid}/stat")[:2]
        except OSError:
            continue
        threads[int(tid)] = u + s
    return utime + stime, cutime + cstime, threads


def measure(name, settings, apps=0):
    box = Box()
    box.reset()
    d = start_daemon(box, settings)
    clients = [App() for _ in range(apps)]
    stop = threading.Event()
    received = [0]

    def keep_alive():
        while not stop.is_set():
            for c in clients:
                c.hello()
            stop.wait(2.0)

    def drain(c):
        while not stop.is_set():
            if c.receive(timeout=0.2):
                received[0] += 1

    threads = [threading.Thread(target=keep_alive)] + [threading.Thread(target=drain, args=(c,))
                                                       for c in clients]
    for t in threads:
        t.start()
    time.sleep(1.5)  # registrations settle
    own0, child0, threads0 = cpu_ticks(d.pid)
    t0 = time.monotonic()
    received[0] = 0
    time.sleep(SECONDS)
    own1, child1, threads1 = cpu_ticks(d.pid)
    elapsed = time.monotonic() - t0
    got = received[0]
    stop.set()
    for t in threads:
        t.join()
    box.stop_all()
    def pct(ticks):
        return 100.0 * ticks / TICK / elapsed
    per_thread = {t: threads1[t] - threads0.get(t, 0) for t in threads1}
    main = per_thread.pop(d.pid, 0)
    busiest = max(per_thread.values(), default=0)
    print(f"{name:44s} daemon {pct(own1 - own0):5.2f} % of a core (main thread {pct(main):4.2f} %,"
          f" busiest other thread {pct(busiest):4.2f} %)   commands {pct(child1 - child0):5.2f} %"
          + (f"   {got / elapsed / apps:4.1f} packets/s per app" if apps else ""))


if __name__ == "__main__":
    measure("idle, automatic recording place (5 mounts)", None)
    measure("idle, USB place without drive (no mounts)", {"recording_place": 2})
    measure("ten apps, automatic recording place", None, apps=10)
    measure("ten apps, USB place without drive", {"recording_place": 2}, apps=10)
