"""A kill storm: the daemon and the camera client are killed every 0.3 s for
30 s. Afterwards both are back within the restart back-off's ceiling, and the
supervisor holds no zombie and no descriptor more than before."""
import os
from collections import Counter
import signal
import time

from box import wait_for
from supervisor_box import open_fds, running, zombies_of

STORM_S = 30
BACKOFF_CEILING_S = 5


def test_kill_storm(supervisor):
    sup = supervisor({"app_type": 4, "rtsp_server_enabled": 1}, "--camera-host=127.0.0.1",
                     "--camera-port=9104", log_dir=False)
    victims = ("control-daemon", "pocket-wifi-client")
    everyone = victims + ("portwarden", "ws-video-server")
    assert wait_for(lambda: all(running(n) for n in everyone + ("transcoder",)), timeout=15), supervisor.log()
    before = open_fds(sup.pid)
    end = time.monotonic() + STORM_S
    while time.monotonic() < end:
        for name in victims:
            for pid, _, _ in running(name):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        time.sleep(0.3)
    assert "keeps ending at start" in supervisor.log()
    # Back within the longest restart delay, and a start's own time.
    assert wait_for(lambda: all(running(n) for n in victims), timeout=BACKOFF_CEILING_S + 2), supervisor.log()
    assert wait_for(lambda: not zombies_of(sup.pid), timeout=2), zombies_of(sup.pid)
    # Each running program holds one pipe of the supervisor's.
    assert wait_for(lambda: all(running(n) for n in everyone + ("transcoder",)) and open_fds(sup.pid) == before,
                    timeout=BACKOFF_CEILING_S + 5), \
        (Counter(open_fds(sup.pid)) - Counter(before), Counter(before) - Counter(open_fds(sup.pid)), supervisor.log())
    assert all(running(n) for n in everyone)
    assert sup.poll() is None
