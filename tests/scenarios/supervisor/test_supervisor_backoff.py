"""A camera client that ends a little over a second after each start (its
own 1-s start-up wait, then a step that fails) is restarted with the growing
delay, as one that ends at once is: 0.5 s, 1, 2, 4, then 5 s."""
import os

from box import TREE, wait_for

RUN_S = 1.05
STARTS = "/tmp/client-starts"
# Expected pause before each restart, after the run itself.
DELAYS = (0.5, 1, 2, 4, 5, 5)
SLACK_S = 1.5  # a loaded machine starts a program late


def start_times():
    """When the stand-in client started, on the boot clock (seconds)."""
    if not os.path.exists(STARTS):
        return []
    with open(STARTS) as f:
        return [float(line.split()[0]) for line in f if line.strip()]


def test_a_client_that_ends_just_after_its_start_up_wait_backs_off(supervisor):
    client = os.path.join(TREE, "cams", "pocket-wifi-client")
    kept = client + ".kept"
    os.rename(client, kept)
    if os.path.exists(STARTS):
        os.unlink(STARTS)
    try:
        with open(client, "w") as f:
            f.write(f"#!/bin/sh\ncat /proc/uptime >> {STARTS}\nsleep {RUN_S}\nexit 1\n")
        os.chmod(client, 0o755)
        supervisor({"app_type": 4}, "--camera-host=127.0.0.1", "--camera-port=9104")
        wanted = len(DELAYS) + 1
        # 1.05 s runs and the pauses between them, with room for a slow start.
        budget = wanted * RUN_S + sum(DELAYS) + 10
        assert wait_for(lambda: len(start_times()) >= wanted, timeout=budget), (start_times(), supervisor.log())
        starts = start_times()
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        for gap, delay in zip(gaps, DELAYS):
            assert RUN_S + delay - 0.1 <= gap <= RUN_S + delay + SLACK_S, (gaps, supervisor.log())
        assert supervisor.log().count("pocket-wifi-client keeps ending at start") == 1, supervisor.log()
    finally:
        os.replace(kept, client)
