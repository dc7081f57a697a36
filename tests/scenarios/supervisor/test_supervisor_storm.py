"""A kill storm: the daemon and the camera client are killed every 0.3 s for
30 s. Afterwards both are back within the restart back-off's ceiling, and the
supervisor holds no zombie and no descriptor more than before. A daemon copy
that cannot be written brings no restart storm either."""
import os
from collections import Counter
import signal
import subprocess
import time

import pytest

from box import wait_for
from config_box import Updater, fill_up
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


RUN_DIR = "/run/orvanta"
COPY = RUN_DIR + "/config.conf"
MOUNT = "/usr/bin/mount"


def block_temporary_path():
    os.makedirs(COPY + ".tmp")
    return lambda: os.rmdir(COPY + ".tmp")


def fill_run_dir():
    """A small tmpfs on /run/orvanta, full."""
    os.makedirs(RUN_DIR, exist_ok=True)
    subprocess.run([MOUNT, "-t", "tmpfs", "-o", "size=64k", "tmpfs", RUN_DIR], check=True)
    filler = os.path.join(RUN_DIR, "filler")
    fill_up(filler)
    return lambda: os.unlink(filler)


@pytest.mark.parametrize("block, cause", [
    (block_temporary_path, "Is a directory"),
    (fill_run_dir, "No space left on device"),
], ids=["temporary-path-taken", "run-full"])
def test_a_copy_that_cannot_be_written_brings_no_restart_storm(supervisor, block, cause):
    """The file can be read, the daemon's copy cannot be written: the daemon
    is started once, on the file itself, the cause is said once, and once the
    copy can be written the daemon's next save writes it."""
    unblock = block()
    try:
        start = time.monotonic()
        supervisor({"app_type": 4, "device_name": '"Roof box"'}, "--camera-host=127.0.0.1",
                   "--camera-port=9104")
        time.sleep(max(0.0, start + 12 - time.monotonic()))
        log = supervisor.log()
        assert log.count("supervisor: started control-daemon") == 1, log
        said = [line for line in log.splitlines() if "cannot copy /boot/orvanta.conf" in line]
        assert len(said) == 1 and cause in said[0] and COPY in said[0], log
        unblock()
        app = Updater()
        assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
        assert wait_for(lambda: (app.answer("info", timeout=2) or {}).get("device_name") == "Roof box", timeout=15), \
            supervisor.log()
        app.send({"param": "osd", "value": "borders", "value2": "1"})
        # The copy comes first, then the file.
        assert wait_for(lambda: "\nosd_borders=1\n" in open("/boot/orvanta.conf").read(), timeout=15), \
            supervisor.log()
        assert open(COPY).read() == open("/boot/orvanta.conf").read()
        assert supervisor.log().count("supervisor: started control-daemon") == 1, supervisor.log()
        assert supervisor.log().count("cannot copy /boot/orvanta.conf") == 1, supervisor.log()
    finally:
        if os.path.isdir(COPY + ".tmp"):
            os.rmdir(COPY + ".tmp")
        if os.path.ismount(RUN_DIR):
            subprocess.run([MOUNT.replace("mount", "umount"), "-l", RUN_DIR], check=True)
