"""yi-wifi-client against a fake Yi on loopback: the JSON session, records at
a fake daemon, video from an RTSP server at the camera's fixed address inside
the sandbox, app commands through control-daemon, and the camera's faults."""
import json
import os
import re
import struct
import subprocess
import time

import pytest

from box import read_ring, testtool as tool_path, udp_socket, wait_for
from fakedaemon import FakeDaemon
from h264 import sliced_stream_faults
from yilib import (KEEPALIVE_ID, OPEN, START, FakeYi, answer_with_token, packet_fields, start_client,
                   start_rtsp_camera)

STATUS_RECORD = bytes(55)
ATTITUDE_RECORD = b"\x00\x01" + bytes(17)


def fake_daemon():
    daemon = FakeDaemon()
    OPEN.append(daemon)
    return daemon


def test_session_opens_with_the_start_message_then_keeps_alive_and_reports(box):
    camera = FakeYi(answer_with_token(5))
    daemon = fake_daemon()
    client = start_client(box, camera, daemon.port, "-v")
    camera.wait_connected()
    assert camera.wait_msg_id(KEEPALIVE_ID, count=3, timeout=20), client.stderr_text()

    assert camera.first_bytes == b'{"msg_id":257,"param":0,"heartbeat":1,"token":0}'
    requests = camera.requests()
    msgs = [m for _, m in requests]
    assert msgs[0] == START
    assert msgs[1] == {"msg_id": 259, "param": "none_force", "token": 5}
    assert all(m == {"msg_id": KEEPALIVE_ID, "token": 5} for m in msgs[2:])
    keepalive_times = [t for t, m in requests if m["msg_id"] == KEEPALIVE_ID]
    assert all(b - a > 2.5 for a, b in zip(keepalive_times, keepalive_times[1:]))

    # Records once the session is up: both all zero after their type, no text.
    assert wait_for(lambda: STATUS_RECORD in daemon.snapshot() and ATTITUDE_RECORD in daemon.snapshot(), 10)
    time.sleep(2.5)
    grams = daemon.snapshot()
    assert set(grams) == {STATUS_RECORD, ATTITUDE_RECORD}
    assert grams.count(ATTITUDE_RECORD) > grams.count(STATUS_RECORD)
    assert client.running()
    log = client.stderr_text()
    assert "Xiaomi Yi camera Wi-Fi client\n" in log and "Camera connected\n" in log


def negative_then_good_token():
    tokens = [-3, 8]

    def answer(msg):
        if msg.get("msg_id") == 257:
            return {"rval": 0, "msg_id": 257, "param": tokens.pop(0) if len(tokens) > 1 else tokens[0]}
        return {"rval": 0, "msg_id": msg.get("msg_id")}
    return answer


def test_no_token_repeats_the_start_and_reports_nothing(box):
    camera = FakeYi(lambda m: {"rval": 0, "msg_id": m.get("msg_id")})  # no param
    daemon = fake_daemon()
    client = start_client(box, camera, daemon.port)
    assert camera.wait_msg_id(257, count=3, timeout=25), client.stderr_text()
    times = [t for t, _ in camera.requests()]
    assert all(b - a > 2.5 for a, b in zip(times, times[1:]))
    assert set(camera.msg_ids()) == {257}
    assert daemon.snapshot() == []
    assert client.running()


def test_negative_token_asks_again_then_takes_control(box):
    camera = FakeYi(negative_then_good_token())
    daemon = fake_daemon()
    client = start_client(box, camera, daemon.port)
    assert camera.wait_msg_id(KEEPALIVE_ID, timeout=25), client.stderr_text()
    assert camera.msg_ids()[:4] == [257, 257, 259, KEEPALIVE_ID]
    assert camera.requests()[2][1]["token"] == 8


@pytest.mark.parametrize("refused", [257, 259, KEEPALIVE_ID])
def test_refusal_ends_the_client_with_1(box, refused):
    def answer(msg):
        reply = answer_with_token(5)(msg)
        if msg.get("msg_id") == refused:
            reply["rval"] = -4
        return reply
    camera = FakeYi(answer)
    client = start_client(box, camera, fake_daemon().port)
    assert client.wait(timeout=20) == 1, client.stderr_text()
    assert camera.msg_ids()[-1] == refused
    # Said without --verbose (the video pipeline, a child, may still print after it).
    assert "\nCamera refused the request (rval -4)\n" in client.stderr_text(), client.stderr_text()


def test_silent_camera_is_kept_and_a_closed_connection_ends_the_client(box):
    answers = {"on": True}

    def answer(msg):
        return answer_with_token(5)(msg) if answers["on"] else None
    camera = FakeYi(answer)
    client = start_client(box, camera, fake_daemon().port)
    assert camera.wait_msg_id(KEEPALIVE_ID, timeout=20), client.stderr_text()
    answers["on"] = False
    n = camera.msg_ids().count(KEEPALIVE_ID)
    assert camera.wait_msg_id(KEEPALIVE_ID, count=n + 2, timeout=20), client.stderr_text()
    assert client.running()
    camera.drop_connection()
    assert client.wait(timeout=20) == 1, client.stderr_text()
    assert "Camera connection lost\n" in client.stderr_text()


def test_a_slow_handshake_is_waited_for(box):
    camera = FakeYi(slow_handshake=True)
    client = start_client(box, camera, fake_daemon().port, "-v")
    assert camera.wait_msg_id(KEEPALIVE_ID, timeout=20), client.stderr_text()
    assert client.running()
    assert "Camera connected\n" in client.stderr_text()


def test_gimbal_packets_every_20_ms_while_a_speed_is_set(box):
    camera = FakeYi()
    daemon = fake_daemon()
    client = start_client(box, camera, daemon.port)
    assert wait_for(lambda: STATUS_RECORD in daemon.snapshot(), 20), client.stderr_text()
    daemon.sock.sendto(b"\x05\x01\xff\x7f\x00\x00\x00\x00", daemon.client)
    assert wait_for(lambda: len(camera.packets()) >= 101, 20), client.stderr_text()
    daemon.sock.sendto(b"\x05\x01" + bytes(6), daemon.client)
    with camera.lock:
        times = [t for t, i in camera.items if isinstance(i, bytes)][:101]
    # 100 periods of 20 ms; a loaded machine stretches each one a little.
    assert 1.6 < times[100] - times[0] < 3.0, times[100] - times[0]


def test_no_camera_ends_the_client_with_1(box):
    client = box.start("cams/yi-wifi-client", "-v", "-h", "127.0.0.1", "-p", "1", "-s", "5000")
    assert client.wait(timeout=20) == 1
    assert "Camera connection failed\n" in client.stderr_text()


@pytest.mark.parametrize("args, lines", [
    (["-s", "0"], ["Destination host or port not set\n"]),
    (["-?"], ["Xiaomi Yi data receiver\n", "default 192.168.42.1\n", "default 7878\n"]),
    # A daemon host the DaemonLink cannot take is named before anything starts.
    (["-v", "-d", "localhost", "-s", "5000"], ["Board supported\nDestination host localhost is not an IPv4 address\n"]),
])
def test_start_up_failures_end_with_1(box, args, lines):
    client = box.start("cams/yi-wifi-client", *args)
    assert client.wait(timeout=20) == 1, client.stderr_text()
    log = client.stderr_text()
    assert all(line in log for line in lines), log


def test_video_from_the_rtsp_stream_into_the_ring(box):
    start_rtsp_camera()
    camera = FakeYi()
    client = start_client(box, camera, fake_daemon().port)
    assert client.wait_log("Restarting video receiving\n", timeout=20), client.stderr_text()
    out = "/tmp/yi-ring.h264"
    with open(out, "wb") as f:
        r = subprocess.run([tool_path("ringreader"), "--id", "5", "--count", "200", "--idle-ms", "20000"],
                           stdout=f, stderr=subprocess.DEVNULL, timeout=90)
    assert r.returncode == 0, client.stderr_text()
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", out],
                           capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "320,240"
    with open("/run/orvanta/video_width") as w:
        assert w.read() == "320"
    assert re.search(r"^read \d+ bytes$", client.stderr_text(), re.M)


def test_pictures_of_several_slices_reach_the_ring_whole(box):
    """A camera whose pictures come in seven slices: the ring holds an SPS and
    a PPS only before key frames, whose slices follow each other, and the
    stream decodes without a complaint."""
    start_rtsp_camera(slices=7)
    client = start_client(box, FakeYi(), fake_daemon().port)
    assert client.wait_log("Restarting video receiving\n", timeout=20), client.stderr_text()
    stream = read_ring(800)
    assert stream is not None, client.stderr_text()[-600:]
    assert sliced_stream_faults(stream, 7) == []


def app_packet(payload):
    return struct.pack("<BBHII", 0x52, 0, len(payload), 0, 1) + payload


def button(payload):
    return (0x02, 0x09, 0x40, 0x01, 0x01, payload)


def cam(id_, payload):
    return (0x02, 0x01, 0x40, 0x02, id_, payload)


COMMANDS = [
    ({"cmd": "shot"}, "Camera shot", [cam(0x01, "01")]),
    ({"cmd": "record", "param": "start"}, "Record start", [cam(0x02, "01")]),
    ({"cmd": "shutter", "param": "500"}, "Camera set shutter 500", [cam(0x28, "01 F481 00")]),
    ({"cmd": "shutter", "param": "1/500"}, "Camera set shutter 1/500", [cam(0x28, "01 0000 00")]),
    ({"cmd": "wb", "param": "custom", "value": "5600"}, "Camera set WB temperature 5600", [cam(0x2C, "06 38")]),
    ({"cmd": "orientation", "param": "unlock"}, "Gimbal orientation unlock",
     [button("00000000 0A000000 0000"), button("00000000 00000000 0000")]),
    ({"cmd": "position", "param": "selfie"}, "Gimbal set selfie position", [button("00000000 10910000 0081")]),
    ({"cmd": "wifi", "param": "mode", "value": "5.8"}, "Set Osmo Wi-Fi mode to 5.8",
     [(0x02, 0x07, 0x40, 0x07, 0x10, "01"), (0x02, 0x07, 0x40, 0x07, 0x15, "")]),
]


def test_app_commands_through_the_daemon_reach_the_camera(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=15), daemon.stderr_text()
    camera = FakeYi()
    client = start_client(box, camera, 5000)
    assert camera.wait_msg_id(KEEPALIVE_ID, timeout=20), client.stderr_text()
    assert daemon.wait_log("Data found\n", timeout=15), daemon.stderr_text()

    app = udp_socket()
    sent = 0
    try:
        for members, log, expected in COMMANDS:
            app.sendto(app_packet(b"!" + json.dumps(members).encode()), ("127.0.0.1", 5252))
            assert wait_for(lambda: len(camera.packets()) >= sent + len(expected), 15), (members, client.stderr_text())
            assert client.wait_log(log + "\n"), client.stderr_text()
            got = camera.packets()[sent:]
            assert len(got) == len(expected), members
            for p, (sender, receiver, type_, set_, id_, payload) in zip(got, expected):
                fields = packet_fields(p)
                assert fields[:5] == (sender, receiver, type_, set_, id_), members
                assert fields[6] == bytes.fromhex(payload), members
            sent += len(expected)

        # A gimbal record of a sub-type the daemon forwards drives the gimbal
        # until a record of three zeros stops it.
        app.sendto(app_packet(b"\x05\x01\xff\x7f\x00\x00\x00\x00"), ("127.0.0.1", 5252))
        assert wait_for(lambda: len(camera.packets()) >= sent + 5, 15), client.stderr_text()
        app.sendto(app_packet(b"\x05\x01" + bytes(6)), ("127.0.0.1", 5252))
        zero = bytes.fromhex("000000000000 90")
        assert wait_for(lambda: packet_fields(camera.packets()[-1])[6] == zero, 15), client.stderr_text()
        time.sleep(0.5)
        gimbal = [packet_fields(p) for p in camera.packets()[sent:]]
        assert all(f[:5] == (0x02, 0x04, 0x40, 0x04, 0x0C) for f in gimbal)
        assert [f[6] for f in gimbal[:-1]] == [bytes.fromhex("E80300000000 90")] * (len(gimbal) - 1)
        assert gimbal[-1][6] == zero
        assert "pan 1.0 tilt 0.0 dutch 0.0\n" in client.stderr_text()
    finally:
        app.close()
    # One sequence counter for commands and gimbal packets, from 0.
    assert [packet_fields(p)[5] for p in camera.packets()] == list(range(len(camera.packets())))
    assert client.running()
