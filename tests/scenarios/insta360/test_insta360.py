"""insta360-wifi-client against a fake camera on loopback: the session's
requests, video into the ring, status at the daemon, app commands, and the
camera's faults."""
import os
import struct
import time

import pytest

from box import fixture, testtool as tool_path, wait_for
from fakedaemon import FakeDaemon
from h264 import probe_stream, read_clip, split_access_units
from instalib import (CONFIG, CONNECTION, KEEPALIVE, OPEN, FakeInsta, message, start_client,
                      video_message, write_config)

CONNECTION_REQUEST = bytes.fromhex("11000000060000") + b"riVwIyjXhm"
HEADER_TAIL = bytes.fromhex("00800000")


def stream_request(code):
    return bytes.fromhex("18000000040000010002100000800000100138") + bytes([code]) + bytes.fromhex("40015012")


def capture_body(key, field7):
    inner = (b"\x38" + field7 + b"\x40" + b"\xff" * 9 + b"\x01" + b"\x5a\x18" + bytes(24)
             + b"\x6a\x22\x12\x04none\x1a\x18" + bytes(24) + b"\x30\x01" + b"\xd2\x01\x00")
    assert len(inner) == 83
    return bytes([key, 83]) + inner


RECORD_START = bytes.fromhex("10000000040000020002080100800000")
RECORD_STOP = bytes.fromhex("65000000040000050002100100800000") + capture_body(0x0A, bytes.fromhex("ffebad83fd2d"))
SHOT = bytes.fromhex("65000000040000030002200100800000") + capture_body(0x12, bytes.fromhex("fe81af83fd2d"))
MODE_PHOTO = bytes.fromhex("120000000400003600021a00008000000801")
MODE_VIDEO = bytes.fromhex("120000000400003600021e00008000000802")


def session(box, fmt="2880x2880 2x"):
    write_config(fmt)
    camera = FakeInsta()
    daemon = FakeDaemon()
    OPEN.append(daemon)
    client = start_client(box, camera, daemon)
    camera.wait_connected()
    camera.keepalives = True
    assert camera.wait_message(lambda m: m == CONNECTION_REQUEST), client.stderr_text()
    return camera, daemon, client


def test_session_requests_video_into_the_ring_and_status(box, tmp_path):
    camera, daemon, client = session(box)
    # Keep-alives only: connection requests, no stream request yet.
    time.sleep(1.5)
    assert not [m for m in camera.messages() if m[4] == 4]
    assert camera.wait_message(lambda m: m == KEEPALIVE), client.stderr_text()
    camera.send(CONNECTION)
    assert camera.wait_message(lambda m: m == stream_request(0x0A)), client.stderr_text()
    assert client.wait_log("Send video request stream format 2880x2880 2x\n")

    units = split_access_units(read_clip(fixture("clip320x240.h264")))
    ring = tmp_path / "ring.h264"
    with open(ring, "wb") as f:
        # The reader asks the writer to wipe the ring when it attaches: video goes after that.
        reader = box.start(tool_path("ringreader"), "--id", "2", "--count", str(len(units)),
                           "--idle-ms", "15000", stdout=f)
        time.sleep(1)
        camera.send(video_message(b"", subtype=0x22))
        for unit in units:
            camera.send(video_message(unit))
        reader.wait(timeout=60)
    assert probe_stream(str(ring)) == "h264,320,240"
    assert ring.read_bytes() == b"".join(units)
    assert client.stderr_text().count("Camera video stream found\n") == 1

    # Once a second: the all-zero CameraStatusRecord, then the text.
    text = b"\x07camera_detected=1,stream-format=2880x2880 2x,"
    assert wait_for(lambda: text in daemon.snapshot(), 5)
    grams = daemon.snapshot()
    assert bytes(55) in grams
    assert grams.index(bytes(55)) == grams.index(text) - 1
    assert client.running()


def test_three_keepalives_a_second_while_the_link_is_up(box):
    camera, daemon, client = session(box)
    assert wait_for(lambda: len(camera.arrivals(lambda m: m == KEEPALIVE)) >= 16, 20), client.stderr_text()
    times = camera.arrivals(lambda m: m == KEEPALIVE)
    # Bursts of three, a second apart: the 1st and the 13th are four periods apart.
    assert 3.0 < times[12] - times[0] < 6.0, times
    bursts = [[times[0]]]
    for a, b in zip(times, times[1:]):
        if b - a > 0.5:
            bursts.append([])
        bursts[-1].append(b)
    assert [len(b) for b in bursts[:5]] == [3] * 5, times


def test_type4_before_video_asks_five_times_and_not_after(box):
    camera, daemon, client = session(box)
    before = len([m for m in camera.messages() if m == CONNECTION_REQUEST])
    camera.send(message(4))
    time.sleep(1)
    after = len([m for m in camera.messages() if m == CONNECTION_REQUEST])
    assert after - before >= 5
    camera.send(video_message(b"\x00\x00\x00\x01\x09\x10"))
    assert client.wait_log("Camera video stream found\n")
    time.sleep(0.5)
    count = len([m for m in camera.messages() if m == CONNECTION_REQUEST])
    camera.send(message(4))
    time.sleep(0.5)
    # Only the keep-alive answers (at most one a second) may follow now.
    assert len([m for m in camera.messages() if m == CONNECTION_REQUEST]) - count <= 1


COMMANDS = [
    (dict(cmd="record", param="start"), RECORD_START, 3, "Record start\n"),
    (dict(cmd="record", param="stop"), RECORD_STOP, 3, "Record stop\n"),
    (dict(cmd="shot"), SHOT, 3, "Camera shot\n"),
    (dict(cmd="camera", param="mode", value="photo"), MODE_PHOTO, 1, "Camera set mode photo\n"),
    (dict(cmd="camera", param="mode", value="video"), MODE_VIDEO, 1, "Camera set mode video\n"),
]


def test_app_commands_reach_the_camera_byte_for_byte(box):
    camera, daemon, client = session(box)
    for members, expected, times, log in COMMANDS:
        daemon.command(**members)
        assert wait_for(lambda: camera.messages().count(expected) >= times, 10), (members, client.stderr_text())
        assert client.wait_log(log)
        time.sleep(0.3)
        assert camera.messages().count(expected) == times, members
    # Neither an unknown mode nor text that does not parse sends anything.
    n = len([m for m in camera.messages() if m[4] == 4])
    daemon.command("camera", param="mode", value="timelapse")
    daemon.sock.sendto(b"!{not json", daemon.client)
    time.sleep(1)
    assert len([m for m in camera.messages() if m[4] == 4]) == n
    assert client.running()


def test_stream_format_change_saves_and_exits_and_unknown_is_refused(box):
    camera, daemon, client = session(box)
    daemon.command("updatecameraconfig", param="stream-format", value="1234x56")
    assert client.wait_log("refused")
    time.sleep(0.5)
    assert client.running()
    assert b"stream-format=2880x2880 2x\r\n" in open(CONFIG, "rb").read()

    daemon.command("updatecameraconfig", param="stream-format", value="1920x960")
    assert client.wait(timeout=15) == 1
    assert open(CONFIG, "rb").read() == b"# Insta360 EVO config file\r\n\r\nstream-format=1920x960\r\n"
    log = client.stderr_text()
    assert "Set Camera stream format 1920x960\n" in log and "Camera config saved\n" in log
    calls = box.standin_calls()
    assert calls.index("mount -o rw,remount /boot") < calls.index("umount /boot") < calls.index("mount /boot")


UNKNOWN_LARGE = b"\x09" + bytes(range(256)) * (2500000 // 256) + bytes(2500000 % 256 - 1)
DUMPS = {
    "other": "2 bytes: 0x09,0x00,\n",
    # The length and the first 256 bytes only.
    "unknown_large": "2500000 bytes: " + "".join(f"0x{b:02X}," for b in UNKNOWN_LARGE[:256]) + "\n",
}


@pytest.mark.parametrize("fault", [
    "oversized", "empty", "video_no_subtype", "video_no_data", "request", "keepalive", "connection", "other",
    "unknown_large"])
def test_faulty_messages_leave_the_client_alive(box, fault):
    camera, daemon, client = session(box)
    payloads = {
        "oversized": b"\x01\x00\x00\x20" + bytes(2500001 - 4),
        "empty": b"",
        "video_no_subtype": b"\x01\x00",
        "video_no_data": b"\x01\x00\x00\x20" + bytes(9),
        "request": b"\x04",
        "keepalive": b"\x05",
        "connection": b"\x06",
        "other": b"\x09\x00",
        "unknown_large": UNKNOWN_LARGE,
    }
    body = payloads[fault]
    camera.send(struct.pack("<I", 4 + len(body)) + body)
    if fault == "oversized":
        assert client.wait_log("next_packet_len = 2500001\n", 20), client.stderr_text()
    # The stream stays in step: a connection message after the fault is answered.
    camera.send(CONNECTION)
    assert camera.wait_message(lambda m: m == stream_request(0x0A), 10), client.stderr_text()[-3000:]
    assert client.running()
    log = client.stderr_text()
    assert "ERROR: AddressSanitizer" not in log
    if fault in DUMPS:
        assert DUMPS[fault] in log
        assert [line for line in log.split("\n") if " bytes: " in line] == [DUMPS[fault][:-1]]


@pytest.mark.parametrize("length", [0, 3])
def test_length_below_four_ends_the_client(box, length):
    camera, daemon, client = session(box)
    camera.send(struct.pack("<I", length))
    assert client.wait(timeout=15) == 1
    assert f"next_packet_len = {length}, exit\n" in client.stderr_text()


def test_silent_camera_ends_the_client(box):
    camera, daemon, client = session(box)
    camera.keepalives = False
    assert client.wait(timeout=20) == 1
    log = client.stderr_text()
    assert "Camera stream lost\n" in log or "Camera stream finished\n" in log


def test_no_camera_ends_with_1(box):
    daemon = FakeDaemon()
    OPEN.append(daemon)
    client = box.start("cams/insta360-wifi-client", "-h", "127.0.0.1", "-p", "1", "-s", str(daemon.port), "-v")
    assert client.wait(timeout=15) == 1
    assert "Camera connection failed\n" in client.stderr_text()


@pytest.mark.parametrize("args, lines", [
    (["-s", "0"], ["Destination host or port not set\n"]),
    (["-?"], ["Insta360 EVO data receiver\n", "default 192.168.42.1\n", "default 6666\n"]),
    # A daemon host the DaemonLink cannot take is named before anything starts.
    (["-v", "-d", "localhost", "-s", "5000"], ["Board supported\nDestination host localhost is not an IPv4 address\n"]),
])
def test_start_up_failures_end_with_1(box, args, lines):
    if os.path.exists(CONFIG):
        os.remove(CONFIG)
    client = box.start("cams/insta360-wifi-client", *args)
    assert client.wait(timeout=20) == 1, client.stderr_text()
    log = client.stderr_text()
    assert all(line in log for line in lines), log
