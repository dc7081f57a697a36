"""osmo-usb-client through the fake gadgetfs with a fake wired Osmo as the USB
host: enumeration, the preamble and the clip in the ring, telemetry records,
an app command and the UDP injector to the camera, the camera-silence exit,
a camera that reconnects, the configuration file and the start-up checks."""
import json
import os
import socket
import subprocess
import time

import pytest

from box import datagrams_within, fixture, framed_slots, udp_socket, wait_for
from box import testtool as tool_path
from fakecam import packet_valid
from fakeosmo import STATUS_RECORD, TELEMETRY_TEXT
from fakeusbcam import FakeUsbCamera, start_usb_client
from h264 import read_clip, split_access_units

PROGRAM = "cams/osmo-usb-client"
PREAMBLE = 478
PIECE = 4000  # payload of the fake camera's 'J' frames


@pytest.fixture
def daemon():
    s = udp_socket(timeout=0.2)
    yield s
    s.close()


@pytest.fixture
def camera():
    cam = FakeUsbCamera("osmo")
    yield cam
    cam.close()


def slots(units):
    """Ring slots of the units: the preamble, then one per 'J' frame."""
    return 1 + sum((len(u) + PIECE - 1) // PIECE for u in units)


def first_units(units):
    """The leading units that fit the ring's 200 slots, so that a reader held
    up by a busy machine is never lapped."""
    n = 0
    while n < len(units) and slots(units[:n + 1]) < 190:
        n += 1
    return units[:n]


def ring_reader(box, path, count):
    reader = box.start(tool_path("ringreader"), "--id", "2", "--framed", "--count", str(count), "--idle-ms", "20000",
                       stdout=open(path, "wb"))
    assert reader.wait_log("Init frame buffer for transcoding", timeout=10), reader.stderr_text()
    return reader


def connect(box, camera, daemon, *extra):
    client = start_usb_client(box, PROGRAM, daemon.getsockname()[1], *extra)
    camera.enumerate()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()
    camera.start_telemetry()
    return client


def assert_silence_exit(client, since):
    assert client.wait(timeout=30) == 2, client.stderr_text()
    assert time.monotonic() - since > 4.0
    log = client.stderr_text()
    assert log.endswith("Camera connection timeout\n") or log.endswith("Telemetry receiving timeout\n"), log


def test_clip_telemetry_commands_injector_and_silence(box, camera, daemon, tmp_path):
    units = first_units(split_access_units(read_clip(fixture("clip1280x720.h264"))))
    clip = b"".join(units)
    out = str(tmp_path / "ring.h264")
    reader = ring_reader(box, out, slots(units))
    client = connect(box, camera, daemon)

    # The preamble in its own slot, then the camera's pieces unchanged; the
    # unit announcements store nothing.
    camera.send_units(units)
    assert reader.wait(timeout=40) == 0, reader.stderr_text() + client.stderr_text()
    ring = framed_slots(out)
    assert len(ring[0]) == PREAMBLE and b"".join(ring[1:]) == clip
    probe = str(tmp_path / "preamble.h264")
    open(probe, "wb").write(ring[0])
    got = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", probe],
                         capture_output=True, text=True, timeout=60).stdout
    s = json.loads(got)["streams"][0]
    assert (s["codec_name"], s["width"], s["height"], s["nb_read_frames"]) == ("h264", 1280, 720, "1")
    whole = str(tmp_path / "whole.h264")
    open(whole, "wb").write(b"".join(ring))
    got = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "csv=p=0", whole], capture_output=True, text=True, timeout=60).stdout
    assert got.strip() == str(1 + len(units)), got

    # Telemetry records at the daemon, byte for byte.
    recs = datagrams_within(daemon, 2.5)
    texts = [d for d, _ in recs if d[:1] == b"\x07"]
    status = [d for d, _ in recs if d[:2] == b"\x06\x00"]
    # The wired client's text ends with the focus limits of its configuration.
    assert texts and texts[-1] == TELEMETRY_TEXT + b"mf_min=0,mf_max=0,", (texts[-1:], client.stderr_text())
    assert status and status[-1] == STATUS_RECORD, status[-1].hex()
    client_addr = recs[0][1]

    # An app command reaches the camera as one DjiPacket on the bulk IN endpoint.
    before = len(camera.dji_packets())
    daemon.sendto(b"!" + json.dumps({"cmd": "record", "param": "start"}).encode(), client_addr)
    assert wait_for(lambda: camera.dji_packets()[before:], timeout=5), client.stderr_text()
    p = camera.dji_packets()[before]
    assert packet_valid(p) and p[4:6] == b"\x02\x01" and p[8:12] == b"\x40\x02\x02\x01", p.hex()

    # The injector: 100 bytes go out unchanged, 600 do not fit one bulk packet.
    inject = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    small, large = bytes(range(100)), bytes(range(200)) * 3
    before = len(camera.dji_packets())
    inject.sendto(large, ("127.0.0.1", 6000))
    inject.sendto(small, ("127.0.0.1", 6000))
    assert wait_for(lambda: small in camera.dji_packets()[before:], timeout=5), client.stderr_text()
    time.sleep(0.5)
    assert camera.dji_packets()[before:] == [small]
    inject.close()

    # A silent camera ends the client with 2 after 5 s.
    camera.disconnect()
    assert_silence_exit(client, time.monotonic())


def test_a_camera_back_within_5_s_keeps_the_client_and_gets_no_second_preamble(box, camera, daemon, tmp_path):
    units = first_units(split_access_units(read_clip(fixture("clip1280x720.h264"))))[:10]
    out = str(tmp_path / "ring.h264")
    reader = ring_reader(box, out, slots(units))
    client = connect(box, camera, daemon)
    camera.send_units(units[:5])
    assert wait_for(lambda: len(framed_slots(out)) >= slots(units[:5]), timeout=20), client.stderr_text()
    camera.disconnect()
    time.sleep(0.5)
    assert client.running(), client.stderr_text()
    try:
        camera.enumerate()
    except ConnectionError:
        pytest.fail(client.stderr_text())
    camera.start_telemetry()
    time.sleep(6)
    assert client.running(), client.stderr_text()
    camera.send_units(units[5:])
    assert reader.wait(timeout=30) == 0, reader.stderr_text() + client.stderr_text()
    ring = framed_slots(out)
    assert len(ring[0]) == PREAMBLE and b"".join(ring[1:]) == b"".join(units)
    assert client.stderr_text().count("USB connected\n") == 2


def test_no_camera_ends_with_2(box, daemon):
    started = time.monotonic()
    client = start_usb_client(box, PROGRAM, daemon.getsockname()[1])
    assert_silence_exit(client, started)
    assert "Loading camera config file... failed\n" in client.stderr_text()


def test_focus_limits_from_the_file_and_the_app(box, camera, daemon):
    with open("/boot/osmo-usb.conf", "w") as f:
        f.write("mf_min=20\nmf_max=80\n")
    client = connect(box, camera, daemon)
    assert "Loading camera config file... done\n" in client.stderr_text()
    recs = wait_for(lambda: [d for d, _ in datagrams_within(daemon, 1.5) if d[:1] == b"\x07"])
    assert recs and b"mf_min=20," in recs[-1] and b"mf_max=80," in recs[-1], recs[-1:]
    _, addr = daemon.recvfrom(2000)
    daemon.sendto(b"!" + json.dumps({"cmd": "updatecameraconfig", "param": "focus_limits",
                                     "value": "10", "value2": "90"}).encode(), addr)
    assert client.wait_log("Camera config saved\n", timeout=5), client.stderr_text()
    with open("/boot/osmo-usb.conf", "rb") as f:
        assert f.read() == b"# Osmo USB config file\r\n\r\nmf_min=10\r\nmf_max=90\r\n"
    calls = box.standin_calls()
    assert "mount -o rw,remount /boot" in calls and calls[-2:] == ["umount /boot", "mount /boot"], calls


@pytest.mark.parametrize("board,args,tail,supported", [
    ("Raspberry Pi Zero W Rev 1.1", (), "Board not supported\n", "0"),
    ("Raspberry Pi 4 Model B Rev 1.4", ("-s", "0"), "Destination host or port not set\n", "1"),
])
def test_start_up_checks(box, board, args, tail, supported):
    box.set_board(board)
    os.makedirs("/run/orvanta", exist_ok=True)
    client = box.start(PROGRAM, *args)
    assert client.wait(timeout=10) == 1
    assert client.stderr_text().endswith(tail), client.stderr_text()
    with open("/run/orvanta/board_supported") as f:
        assert f.read() == supported
