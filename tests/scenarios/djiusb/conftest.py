"""Helpers of the DJI USB client scenarios: the client under the fake
gadgetfs, a fake camera as its USB host, a fake daemon on loopback."""
import os
import signal
import socket

import pytest

from box import STANDIN_LOG
from fakeusbcam import BRIDGE, PROGRAMS, SOCK, FakeUsbCamera, start_usb_client


@pytest.fixture
def daemon_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    yield s
    s.close()


@pytest.fixture
def cameras():
    made = []

    def make(model):
        c = FakeUsbCamera(model, SOCK)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


BRIDGE_PIDS = "/tmp/bridge.pids"


@pytest.fixture
def long_running_bridge(box):
    """Makes the bridge program a process that stays up, logs each start and
    notes its PID; every one started is ended with the test (the client that
    started it may have ended first)."""

    def install(model):
        path = os.path.join(box.tree, "cams", BRIDGE[model])
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write('#!/bin/bash\necho "${0##*/} started" >> "%s"\necho $$ >> %s\nexec -a "$0" sleep 300\n'
                    % (STANDIN_LOG, BRIDGE_PIDS))
        os.chmod(path, 0o755)

    yield install
    if os.path.exists(BRIDGE_PIDS):
        with open(BRIDGE_PIDS) as f:
            for line in f:
                try:
                    os.kill(int(line), signal.SIGKILL)
                except (ValueError, ProcessLookupError):
                    pass
        os.unlink(BRIDGE_PIDS)


def start_client(box, model, daemon_port, *extra):
    return start_usb_client(box, PROGRAMS[model], daemon_port, *extra)
