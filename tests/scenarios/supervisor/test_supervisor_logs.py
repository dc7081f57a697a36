"""orvanta-supervisor --log-dir: a directory that does not exist is made with
its parents; one that cannot be made or written stops the start with a line
that names it; the files are appended to, so a copy-and-truncate rotation
leaves no hole before the next line."""
import os
import re
import subprocess

import pytest

from box import TREE, wait_for
from supervisor_box import running

CAMERA = ("--camera-host=127.0.0.1", "--camera-port=9104")
STAMPED = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")


@pytest.fixture
def ticking_client():
    """pocket-wifi-client replaced by a script that prints a line every 0.1 s."""
    client = os.path.join(TREE, "cams", "pocket-wifi-client")
    kept = client + ".kept"
    os.rename(client, kept)
    with open(client, "w") as f:
        f.write("#!/bin/sh\nn=0\nwhile :; do n=$((n+1)); echo tick $n; sleep 0.1; done\n")
    os.chmod(client, 0o755)
    yield
    os.replace(kept, client)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def test_a_missing_directory_is_made_and_its_files_survive_copytruncate(supervisor, ticking_client):
    logs = "/tmp/not-yet/box/logs"
    assert not os.path.exists("/tmp/not-yet")
    supervisor({"app_type": 4}, *CAMERA, f"--log-dir={logs}", log_dir=False)
    client_log = os.path.join(logs, "pocket-wifi-client.log")
    assert wait_for(lambda: read(client_log).count(b"tick") >= 5, timeout=15), supervisor.log()
    assert wait_for(lambda: os.path.getsize(os.path.join(logs, "control-daemon.log")) > 0, timeout=15)
    for line in read(client_log).decode().splitlines():
        assert STAMPED.match(line), line
    assert "pocket-wifi-client: tick" not in supervisor.log()
    assert "its lines come here" not in supervisor.log()

    # logrotate's copytruncate: copy, then cut the file to nothing while it is written.
    os.truncate(client_log, 0)
    assert wait_for(lambda: read(client_log).count(b"\n") >= 3, timeout=10)
    after = read(client_log)
    assert b"\0" not in after, "the next line went behind the old end"
    assert STAMPED.match(after.decode()), after[:80]


@pytest.mark.parametrize("case", ["parent is a file", "read-only file system"])
def test_a_directory_that_cannot_hold_the_logs_stops_the_start(supervisor, case):
    if case == "parent is a file":
        open("/tmp/plain-file", "w").close()
        logs, cause = "/tmp/plain-file/logs", "Not a directory"
    else:
        os.makedirs("/tmp/ro", exist_ok=True)
        subprocess.run(["/usr/bin/mount", "-t", "tmpfs", "-o", "ro", "tmpfs", "/tmp/ro"], check=True)
        logs, cause = "/tmp/ro/box/logs", "Read-only file system"
    try:
        sup = supervisor({"app_type": 4}, *CAMERA, f"--log-dir={logs}", log_dir=False)
        assert sup.wait(timeout=10) == 1
    finally:
        if case == "read-only file system":
            subprocess.run(["/usr/bin/umount", "/tmp/ro"], check=True)
    log = supervisor.log()
    assert f"supervisor: --log-dir={logs} cannot hold the logs (" in log, log
    assert cause in log, log
    assert not running("control-daemon") and not running("pocket-wifi-client")
