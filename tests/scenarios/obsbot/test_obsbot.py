"""obsbot-wifi-client against a fake OBSBOT Tail inside the sandbox: the
discovery handshake on the box's Wi-Fi interface, the 2-s status polls, the
RTSP video in the ring, the records at a fake daemon, app commands and RC
sticks as the camera's packets, and a camera that falls silent."""
import collections
import json
import os
import socket
import struct
import subprocess
import time

import pytest

from box import process_running, testtool as tool_path, udp_socket, wait_for
from fakedaemon import FakeDaemon
from fakeobsbot import BOX_HOST, BROADCAST, CAMERA_HOST, FakeObsbot, crc16, packet, start_rtsp_camera
from rcwriter import set_rc_outputs

CLIENT = "cams/obsbot-wifi-client"


def handshake(local_port):
    """Discovery's thirteen packets on an interface at 192.168.0.2."""
    announce_b = "21 [00 8A] 00 51 13 C0 AF 0C 29 5F 00 00 00 00 00"
    settings = "21 [00 53] 00 85 80 10 00 01 01 04 07 00 00 02 07"
    addr = "02 00 A8 C0 " + struct.pack("<H", local_port).hex(" ")
    return [
        packet("18 [00 01] 01 51 00 20 " + addr),
        packet("21 [00 05] 00 51 13 C0 AD 0C 29 5F 00 00 00 00 00"),
        STATUS_REQUEST,
        packet("23 [00 3B] 00 15 14 21 00 00 07 01 00 01 02 03 04 05 06", kind=0x11),
        packet("21 [00 4D] 00 51 13 C0 AF 0C 29 5F 00 00 00 00 00"),
        packet(settings, kind=0x11), packet(settings, kind=0x11),
        packet(announce_b), packet(announce_b),
        packet("21 [00 CB] 00 51 13 C0 B0 0C 29 5F 00 00 00 00 00"),
        packet(announce_b),
        packet("14 [00 93] 00 15 10 41 00 00", kind=0x11),
        packet("14 [00 AC] 00 15 10 72 00 02", kind=0x11),
    ]


def status_request():
    p = bytearray(141)
    p[0], p[2], p[3], p[5], p[9], p[10], p[11] = 0xAA, 0x8D, 0x11, 0x04, 0x85, 0x80, 0x02
    crc = crc16(p)
    p[6:8] = bytes([crc >> 8, crc & 0xFF])
    return bytes(p)


STATUS_REQUEST = status_request()
POLL = [packet(f"12 [{b45}] {body}") for b45, body in [
    ("00 92", "00 51 60 22"), ("04 3F", "00 54 40 1A"), ("0D FC", "00 54 40 1B"), ("00 2F", "00 51 14 60"),
    ("00 29", "00 51 14 6E"), ("00 29", "00 51 14 6C"), ("00 29", "00 51 14 6F"), ("00 1F", "00 51 14 20"),
]] + [STATUS_REQUEST]


@pytest.fixture
def peers():
    opened = []
    yield opened
    for p in opened:
        if hasattr(p, "close"):
            p.close()
        elif p.poll() is None:
            os.killpg(p.pid, 9)
            p.wait(timeout=5)


def start(box, peers, answer=True, rtsp=False):
    if rtsp:
        peers.append(start_rtsp_camera())
    camera = FakeObsbot(answer=answer)
    daemon = FakeDaemon()
    peers += [camera, daemon]
    os.makedirs("/run/orvanta", exist_ok=True)
    client = box.start(CLIENT, "-v", "-d", "127.0.0.1", "-s", str(daemon.port), "-h", "10.9.9.9")
    return camera, daemon, client


def connected(box, peers, **kw):
    camera, daemon, client = start(box, peers, **kw)
    assert client.wait_log(f"Camera found on {CAMERA_HOST}:9999\n", 30), client.stderr_text()
    return camera, daemon, client


def test_crc_vectors():
    assert crc16(b"123456789") == 0xB4C8
    assert packet("12 [00 92] 00 51 60 22") == bytes.fromhex("AA000C120092BA5E00516022")


def test_discovery_on_the_interface_then_polls_every_two_seconds(box, peers):
    camera, daemon, client = start(box, peers, answer=False)
    # One whole pass: each packet to the interface's broadcast and to 192.168.0.1.
    assert camera.wait(lambda ps: len(ps) >= 26, 30), client.stderr_text()
    first = camera.datagrams()[:26]
    local_port = first[0][1][1]
    assert {src for _, src, _ in first} == {(BOX_HOST, local_port), (CAMERA_HOST, local_port)}
    expected = collections.Counter(handshake(local_port))
    for dst in (BROADCAST, CAMERA_HOST):
        assert collections.Counter(d for to, _, d in first if to == dst) == expected, dst
    assert "Discovery on iface wlan0\n" in client.stderr_text()
    assert "Discovery on iface lo" not in client.stderr_text()
    # --host only shows in the log line; the search goes on by broadcast.
    assert "Init connection to camera 10.9.9.9:9999 via iface wifi0" in client.stderr_text()

    # A packet of the camera's protocol from another port is not the camera.
    stray = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stray.bind((CAMERA_HOST, 0))
    stray.sendto(packet("12 [00 92] 00 51 60 22"), (BOX_HOST, local_port))
    stray.close()
    time.sleep(1)
    assert "Camera found" not in client.stderr_text()

    camera.answer = True
    assert client.wait_log(f"Camera found on {CAMERA_HOST}:9999\n", 30), client.stderr_text()
    found = time.monotonic()
    # Several polls, no loss in between, nothing broadcast any more.
    assert wait_for(lambda: camera.packets(found).count(POLL[1]) >= 4, 30), client.stderr_text()
    since = camera.datagrams(found + 1)
    assert {to for to, _, _ in since} == {CAMERA_HOST}
    polls = [d for _, _, d in since if d in POLL]
    assert polls[:9] == POLL or collections.Counter(polls[:9]) == collections.Counter(POLL)
    assert "Camera lost" not in client.stderr_text()
    assert client.running()


def test_video_reaches_the_ring_and_the_state_reaches_the_daemon(box, peers):
    camera, daemon, client = connected(box, peers, rtsp=True)
    assert client.wait_log("Using video host 192.168.0.1\n", 15)
    out = "/tmp/obsbot-ring.h264"
    with open(out, "wb") as f:
        r = subprocess.run([tool_path("ringreader"), "--id", "5", "--count", "300", "--idle-ms", "20000"],
                           stdout=f, stderr=subprocess.DEVNULL, timeout=90)
    assert r.returncode == 0, client.stderr_text()
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", out], capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "320,240"

    # angles 45.0, -12.25, 3.5 x100; flag 44; flag 56; zoom 5.0 and 100 %; roll 3.
    record = (b"\x06\x00\x00" + struct.pack("<hhh", 4500, -1225, 350) + b"\x01\x00\x01" + bytes([50, 100, 3])
              + bytes(19))
    assert wait_for(lambda: record in daemon.snapshot(), 15), daemon.snapshot()[-5:]
    camera_text = (b"\x07camera_detected=1,camera_mode=video,camera_mode_descr=Normal record,sd_total=26.2,"
                   b"sd_used=6.6,sd_free_p=75,mirror=1,rotation=2,rec_time=01:02:05,voltage=4100,current=-250,"
                   b"battery_level=80,battery_charging=0,shot_mode=,resolution=1920x1080,framerate=30,"
                   b"format=1920x1080@30,ae=0,aperture=,shutter=,shutter_set=,iso=0,iso_set=,ev=,image_mode=,"
                   b"color_mode=,wb=,wb_temp=0,ratio=,video_std=,antiflicker=,")
    assert wait_for(lambda: camera_text in daemon.snapshot(), 15), [d for d in daemon.snapshot() if d[:1] == b"\x07"]
    # The fake sends no 98-byte reply: the gimbal items stay empty.
    gimbal_text = (b"\x07def_orientation=,speed_mode=,target_type=,smart_capture=0,gimbal_lock=0,pan_lock=0,"
                   b"pitch_lock=0,auto_zoom=0,")
    assert gimbal_text in daemon.snapshot()

    daemon.command("orientation", param="lock")
    locked = record[:2] + b"\x01" + record[3:]
    assert wait_for(lambda: locked in daemon.snapshot(), 10)


COMMANDS = [
    (dict(cmd="record", param="start"), ["13 [00 8D] 00 51 16 00 00"], "Record start\n"),
    (dict(cmd="position", param="normal"), ["13 [03 D1] 00 53 30 21 03"] * 3, "Gimbal set center position\n"),
    (dict(cmd="iso", param="125"), ["13 [03 72] 00 51 12 72 00"], "Camera set iso 125\n"),
    (dict(cmd="ev", param="2.7"), ["13 [09 F4] 00 51 12 68 11", "13 [09 F4] 00 51 12 6A 11"],
     "Camera set EV 2.7\n"),
    (dict(cmd="video_resolution", param="3840x2160@48"),
     ["13 [05 DE] 00 51 12 63 02"] * 3 + ["13 [04 44] 00 51 12 40 00"] * 3, "Camera switch to FILM mode\n"),
    (dict(cmd="tracking", param="stop"), ["20 [09 D9] 00 53 30 66 D6 E7 1E 3F 00 00 D0 3E"], "Stop tracking\n"),
]


def expect_commands_reach_camera(camera, client, send):
    for members, notations, log in COMMANDS:
        since = time.monotonic()
        send(members)
        expected = [packet(n) for n in notations]
        sent = lambda: [d for d in camera.packets(since) if d in expected]  # noqa: E731
        assert wait_for(lambda: len(sent()) >= len(expected), 10), (members, client.stderr_text())
        time.sleep(0.5)
        assert sent() == expected, members
        assert log in client.stderr_text()


def test_app_commands_through_the_daemon_reach_the_camera(box, peers):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=10), daemon.stderr_text()
    camera = FakeObsbot()
    peers.append(camera)
    client = box.start(CLIENT)
    assert client.wait_log(f"Camera found on {CAMERA_HOST}:9999\n", 30), client.stderr_text()
    # The daemon learns the client's address from its records.
    assert daemon.wait_log("Data found\n", timeout=15), daemon.stderr_text()
    app = udp_socket()
    try:
        def send(members):
            text = b"!" + json.dumps(members).encode()
            app.sendto(struct.pack("<BBHII", 0x52, 0, len(text), 0, 1) + text, ("127.0.0.1", 5252))
        expect_commands_reach_camera(camera, client, send)
    finally:
        app.close()


def test_app_commands_reach_the_camera_byte_for_byte(box, peers):
    camera, daemon, client = connected(box, peers)
    expect_commands_reach_camera(camera, client, lambda members: daemon.command(**members))

    # The zoom record: 1 + 10 x 0.04 as a float.
    since = time.monotonic()
    daemon.sock.sendto(bytes.fromhex("05050A0000000000"), daemon.client)
    zoom = packet("17 [00 66] 00 53 30 47 64 " + struct.pack("<f", 1.4).hex(" "))
    assert camera.wait(lambda ps: zoom in ps, 10)
    assert client.wait_log("commands_parse_binary cmd 5 : 10 0 0\n")

    # Text that does not parse sends nothing and harms nothing.
    since = time.monotonic()
    daemon.sock.sendto(b"!{not json", daemon.client)
    time.sleep(1)
    assert all(d in POLL for d in camera.packets(since))
    assert client.running()


def test_camera_mode_restarts_the_video_pipeline(box, peers):
    camera, daemon, client = connected(box, peers, rtsp=True)
    assert client.wait_log("Video receiving started\n", 20)
    # The line comes before the pipeline is started; the mode change stops
    # the pipeline by its program name, which it only has once it runs.
    assert wait_for(lambda: process_running("gst-launch-1.0"), 20), client.stderr_text()
    daemon.command("camera", param="mode", value="timelapse")
    assert client.wait_log("Video receiving stopped\n", 20), client.stderr_text()
    assert wait_for(lambda: client.stderr_text().count("Video receiving started\n") >= 2, 20)
    assert "Camera set mode" not in client.stderr_text()


def test_rc_sticks_drive_the_gimbal(box, peers):
    set_rc_outputs({2: 0, 3: 0, 4: 0})
    camera, daemon, client = connected(box, peers)
    speed = packet("36 [03 BB] 00 53 30 25 " + struct.pack("<fffIII", -0.0, -0.0, -90.0, 200, 200, 200).hex(" "))
    since = time.monotonic()
    set_rc_outputs({2: 0.5})
    assert camera.wait(lambda ps: ps.count(speed) >= 10, 15), client.stderr_text()
    set_rc_outputs({2: 0})
    assert client.wait_log("Stop gimbal\n")
    time.sleep(0.5)
    stops = [packet("12 [00 92] 00 51 60 22"), packet("14 [00 93] 00 53 30 51 00 01")]
    sent = camera.packets(since)
    assert sent.count(stops[1]) == 1
    assert client.stderr_text().count("Stop gimbal\n") == 1

    hold = packet("36 [0E 2B] 00 53 30 25 " + bytes(16).hex(" ") + " 78 00 00 00 78 00 00 00")
    daemon.command("orientation", param="lock")
    assert camera.wait(lambda ps: ps.count(hold) >= 10, 15)


def test_silent_camera_is_lost_and_searched_again(box, peers):
    camera, daemon, client = connected(box, peers)
    assert wait_for(lambda: any(len(d) == 34 for d in daemon.snapshot()), 15)
    camera.answer = False
    assert client.wait_log("Camera lost\n", 20), client.stderr_text()
    lost = time.monotonic()
    assert client.wait_log("Unknown camera host\n", 10)
    # Searching again: broadcasts on the interface, no records any more.
    assert wait_for(lambda: any(to == BROADCAST for to, _, _ in camera.datagrams(lost)), 15)
    time.sleep(1)
    quiet = time.monotonic()
    time.sleep(1.5)
    assert not [d for d in daemon.snapshot(quiet) if d[:2] == b"\x06\x00"]
    assert client.running()

    camera.answer = True
    assert wait_for(lambda: client.stderr_text().count("Camera found on") == 2, 30)
