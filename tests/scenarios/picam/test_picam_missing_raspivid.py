"""picam-client without raspivid says so once and tries again every 0.5 s
without a word; raspivid put in place later is started at the next try."""
import os
import time

from box import TREE, wait_for
from picamlib import CLIENT, FakeDaemon, raspivid_calls, write_config

RASPIVID = os.path.join(TREE, "bin", "raspivid")
WATCH_S = 10
# At one try every 0.5 s, 20 tries in the watch: each that logged anything
# would pass this.
NEW_LINES_BOUND = 3


def test_a_missing_raspivid_is_said_once_and_found_when_it_comes(box):
    write_config(video_width=320, video_height=240, video_fps=15)
    standin = os.readlink(RASPIVID)
    os.unlink(RASPIVID)
    try:
        daemon = FakeDaemon()
        os.makedirs("/run/orvanta", exist_ok=True)
        c = box.start(CLIENT, "-d", "127.0.0.1", "-s", str(daemon.port))
        # The rings are set up just before the launcher starts.
        assert c.wait_log("Init frame buffer for transcoding", timeout=10), c.stderr_text()
        time.sleep(1)
        settled = len(c.stderr_text().splitlines())
        time.sleep(WATCH_S)
        log = c.stderr_text()
        assert len(log.splitlines()) - settled <= NEW_LINES_BOUND, log
        said = "Cannot run ../bin/raspivid: No such file or directory; trying again every 0.5 s\n"
        assert log.count(said) == 1, log
        assert "Raspivid thread" not in log and not raspivid_calls(box), log
        assert c.running()

        os.symlink(standin, RASPIVID)
        assert wait_for(lambda: raspivid_calls(box), timeout=5), c.stderr_text()
        assert "Raspivid thread started\n" in c.stderr_text()
        # The stand-in's pictures reach the daemon's status as video running.
        assert wait_for(lambda: any(s[2] == 1 for s in daemon.statuses()), 15), c.stderr_text()
    finally:
        if not os.path.lexists(RASPIVID):
            os.symlink(standin, RASPIVID)
