"""Helpers of the DJI Wi-Fi client scenarios: a fake camera per test and the
client started against it on loopback."""
import os
import socket

import pytest

from fakecam import PROGRAMS, FakeCamera


@pytest.fixture
def cams():
    made = []

    def make(variant):
        c = FakeCamera(variant)
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


@pytest.fixture
def daemon_socket():
    """A fake daemon data socket on loopback."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    yield s
    s.close()


def start_client(box, cam, daemon_port=0, *extra):
    """The client of the camera's variant, pointed at the fake camera; the
    daemon at 127.0.0.1:daemon_port (a closed port unless one is given)."""
    os.makedirs("/run/orvanta", exist_ok=True)
    if not daemon_port:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        daemon_port = s.getsockname()[1]
        s.close()
    return box.start(PROGRAMS[cam.variant], "--host", "127.0.0.1", "--port", str(cam.port),
                     "-d", "127.0.0.1", "-s", str(daemon_port), *extra)
