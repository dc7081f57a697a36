"""phantom-usb-client with the real tetherlink: once the camera's link is
up the client starts ./tetherlink, which finds the phone on the emulated USB
host port (umockdev), switches it to accessory mode and joins the client's
bridge server, so the phone and the camera talk through the box. Only
tetherlink runs under umockdev: its name in the tree is a wrapper that gives
it the phone's environment in place of the client's fake gadgetfs."""
import os
import shutil
import time

import pytest

from box import STANDIN_LOG, wait_for
from conftest import start_client
from fakeandroid import AndroidPhone
from fakeusbcam import telemetry_packets, unit_frame


@pytest.fixture
def phone():
    p = AndroidPhone("phone")
    yield p
    p.stop()


def install_tetherlink_with_phone(box, phone):
    path = os.path.join(box.tree, "cams", "tetherlink")
    # Under its own name elsewhere, so that pidof still finds it.
    real = "/tmp/tetherlink-real/tetherlink"
    os.makedirs(os.path.dirname(real), exist_ok=True)
    shutil.copy(os.path.realpath(path), real)
    os.unlink(path)
    env = "".join(f"export {k}='{v}'\n" for k, v in phone.env().items())
    with open(path, "w") as f:
        f.write(f'#!/bin/bash\necho "tetherlink started" >> "{STANDIN_LOG}"\n'
                f"unset FAKE_GADGETFS_SOCK FAKE_GADGETFS_DIR\n{env}exec {real}\n")
    os.chmod(path, 0o755)


def starts(box):
    return [l for l in box.standin_calls() if l == "tetherlink started"]


def test_client_starts_tetherlink_once_and_the_phone_talks_to_the_camera(box, cameras, daemon_socket, phone):
    install_tetherlink_with_phone(box, phone)
    client = start_client(box, "phantom", daemon_socket.getsockname()[1])
    cam = cameras("phantom")
    cam.enumerate()
    cam.start_telemetry()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()

    # The client starts it; it switches the phone and claims the accessory.
    assert wait_for(lambda: starts(box), timeout=15), client.stderr_text()
    assert wait_for(lambda: [e for e in phone.state()["events"] if e[0] == "claim"], timeout=30), \
        client.stderr_text()
    assert ("phone", 0x40, 53, 0, 0, "") in phone.controls()

    # The camera's stream reaches the phone through the bridge.
    frame = unit_frame(b"I", b"".join(telemetry_packets("phantom")))
    assert wait_for(lambda: frame in phone.state()["out"], timeout=30), client.stderr_text()
    # The phone's bytes reach the camera.
    from_phone = os.urandom(64)
    phone.push_in(from_phone)
    assert wait_for(lambda: from_phone in b"".join(cam.dji_packets()), timeout=30), client.stderr_text()

    # Not started again while it runs.
    time.sleep(6)
    assert len(starts(box)) == 1, box.standin_calls()
    assert client.running(), client.stderr_text()
    assert "Bridge server connection ended" not in client.stderr_text()
