"""The RC mapping thread of pocket-wifi-client: raw channels written by the
rcwriter tool become function outputs in control-daemon, and the client turns
them into gimbal and camera packets to the fake camera, each with its CRCs and
the link's running sequence number."""
import os
import struct
import threading
import time

import pytest

from box import wait_for
from fakecam import PROGRAMS, FakeCamera, packet_valid, status_packet
from fakecam import gimbal_axes as axes
from rcwriter import RcSegment, RcWriter, rc_channels

PAN, RECORD_LEVEL, PHOTO_VIDEO, ORIENTATION_LOCK = 2, 9, 10, 7
GIMBAL_SPEED, GIMBAL_ANGLE = (0x04, 0x0C), (0x04, 0x0A)
RECORD, SHOT, CAMERA_MODE = (0x02, 0x02), (0x02, 0x01), (0x02, 0x10)


class Camera(FakeCamera):
    """The fake Osmo Pocket, reporting its mode twice a second."""

    def __init__(self):
        super().__init__("pocket")
        self.mode = 1  # video
        self.talking = True

    def keep_reporting(self):
        while self.talking:
            try:
                # The client scans camera data once it holds 500 bytes.
                self.send_data([status_packet("pocket", mode=self.mode)] * 9)
            except OSError:
                return
            time.sleep(0.5)

    def commands(self, since=0.0):
        """(index, time, DjiPacket) of every command datagram; the index is
        the datagram's place among all that the client sent."""
        out = []
        for i, (t, d) in enumerate(self.datagrams()):
            if len(d) > 44 and d[34] == 0x55 and t >= since:
                out.append((i, t, d[34:]))
        return out

    def of(self, kind, since=0.0):
        return [p for _, _, p in self.commands(since) if (p[9], p[10]) == kind]


@pytest.fixture
def camera():
    cam = Camera()
    yield cam
    cam.talking = False
    cam.close()


def start(box, camera, movement_type=0):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/config.conf", "w") as f:
        f.write(f"rc1_channels={rc_channels(PAN, RECORD_LEVEL, PHOTO_VIDEO, ORIENTATION_LOCK)}\n")
        f.write(f"gimbal_movement_type={movement_type}\n")
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=10), daemon.stderr_text()
    client = box.start(PROGRAMS["pocket"], "--host", "127.0.0.1", "--port", str(camera.port))
    assert camera.wait_client(), client.stderr_text()
    threading.Thread(target=camera.keep_reporting, daemon=True).start()
    assert daemon.wait_log("Data found\n", timeout=5), daemon.stderr_text()
    # The client's decoder has read a status report (it opens the pose segment then).
    assert client.wait_log("Shared cam state mem opened", timeout=5), client.stderr_text()
    rc = RcWriter(box)
    for ch in range(1, 5):
        rc.set(1, ch, 1500)
    assert daemon.wait_log("RC1 found"), daemon.stderr_text()
    time.sleep(1.5)  # the daemon tells the client its movement mode once a second
    return daemon, client, rc


def all_commands_numbered_and_valid(camera):
    cmds = camera.commands()
    assert cmds
    for index, _, p in cmds:
        assert packet_valid(p), p.hex()
        assert struct.unpack_from("<H", p, 6)[0] == index & 0xFFFF


def quiet(camera, kind, seconds=0.5):
    """Waits `seconds` and returns the packets of that kind sent meanwhile."""
    since = time.monotonic()
    time.sleep(seconds)
    return camera.of(kind, since)


def test_relative_stick_speeds_and_three_neutral_packets(box, camera):
    daemon, client, rc = start(box, camera)
    since = time.monotonic()
    rc.set(1, 1, 2000)  # pan full right
    assert wait_for(lambda: len(camera.of(GIMBAL_SPEED, since)) >= 5), client.stderr_text()
    moving = camera.of(GIMBAL_SPEED, since)
    assert all(axes(p) == (1000, 0, 0) and p[17] == 0x90 and len(p) == 20 for p in moving)
    rc.set(1, 1, 1250)  # half left
    assert wait_for(lambda: any(axes(p) == (-500, 0, 0) for p in camera.of(GIMBAL_SPEED, since)))
    released = time.monotonic()
    rc.set(1, 1, 1500)
    assert wait_for(lambda: [axes(p) for p in camera.of(GIMBAL_SPEED, released)][-3:] == [(0, 0, 0)] * 3)
    assert quiet(camera, GIMBAL_SPEED) == [], "after three neutral packets nothing more"
    after = camera.of(GIMBAL_SPEED, released)
    zeros = [p for p in after if axes(p) == (0, 0, 0)]
    assert len(zeros) == 3
    assert after[-3:] == zeros
    all_commands_numbered_and_valid(camera)


def test_orientation_lock_holds_only_while_on(box, camera):
    daemon, client, rc = start(box, camera)
    rc.set(1, 4, 2000)  # lock on
    assert wait_for(lambda: len(camera.of(GIMBAL_SPEED)) >= 10)
    assert all(axes(p) == (1, 1, 1) for p in camera.of(GIMBAL_SPEED))
    rc.set(1, 4, 1000)  # lock off
    time.sleep(0.3)
    assert quiet(camera, GIMBAL_SPEED) == []
    all_commands_numbered_and_valid(camera)


def test_record_switch_in_video_and_photo_mode(box, camera):
    daemon, client, rc = start(box, camera)
    since = time.monotonic()
    rc.set(1, 2, 2000)
    # The client's RC thread and the daemon's record command both start it.
    assert wait_for(lambda: len(camera.of(RECORD, since)) == 2), client.stderr_text()
    rc.set(1, 2, 1500)
    assert wait_for(lambda: len(camera.of(RECORD, since)) == 4)
    assert [p[11] for p in camera.of(RECORD, since)] == [1, 1, 0, 0]
    assert camera.of(SHOT, since) == []

    camera.mode = 0  # photo
    time.sleep(1.2)  # status reports carry it to the client
    since = time.monotonic()
    rc.set(1, 2, 1000)
    assert wait_for(lambda: camera.of(SHOT, since)), client.stderr_text()
    # The daemon's record start follows the shot; the client drops it.
    assert client.wait_log("Record start ignored in photo mode")
    rc.set(1, 2, 1500)
    assert wait_for(lambda: camera.of(RECORD, since))  # the daemon's stop
    time.sleep(0.5)
    assert [p[11] for p in camera.of(RECORD, since)] == [0]
    assert len(camera.of(SHOT, since)) == 1

    since = time.monotonic()
    rc.set(1, 3, 2000)  # photo/video button: to video
    assert wait_for(lambda: camera.of(CAMERA_MODE, since))
    rc.set(1, 3, 1000)  # flipped to the other side: fires again
    assert wait_for(lambda: len(camera.of(CAMERA_MODE, since)) == 2)
    rc.set(1, 3, 1500)
    assert quiet(camera, CAMERA_MODE) == []
    assert len(camera.of(CAMERA_MODE, since)) == 2
    all_commands_numbered_and_valid(camera)


def test_absolute_stick_positions_and_three_neutral_positions(box, camera):
    daemon, client, rc = start(box, camera, movement_type=1)
    since = time.monotonic()
    rc.set(1, 1, 2000)
    assert wait_for(lambda: len(camera.of(GIMBAL_ANGLE, since)) >= 3), client.stderr_text()
    assert all(axes(p) == (-2400, 0, 0) for p in camera.of(GIMBAL_ANGLE, since))
    released = time.monotonic()
    rc.set(1, 1, 1500)
    assert wait_for(lambda: len([p for p in camera.of(GIMBAL_ANGLE, released) if axes(p) == (0, 0, 0)]) == 3)
    assert quiet(camera, GIMBAL_ANGLE) == []
    assert camera.of(GIMBAL_SPEED) == []
    all_commands_numbered_and_valid(camera)
