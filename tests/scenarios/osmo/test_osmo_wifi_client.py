"""osmo-wifi-client against a fake Osmo on TCP 127.0.0.1:5678: telemetry
records to the daemon, packets split across reads, the DJI Go bridge on 6789,
app commands through control-daemon, the camera's refusal and silence."""
import os
import socket
import struct
import time

import pytest

from box import udp_socket, wait_for
from fakecam import crc8, crc16, dji_packet
from fakeosmo import (STATUS_RECORD, TELEMETRY_TEXT, FakeOsmoCamera, attitude_packet, battery_packet,
                      histogram_packet, settings_packet, split_packets, ssd_packet, status_packet)

PROGRAM = "cams/osmo-wifi-client"


@pytest.fixture
def camera():
    cam = FakeOsmoCamera()
    yield cam
    cam.close()


def start_client(box, daemon_port, *extra):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(PROGRAM, "--host", "127.0.0.1", "--dst-port", str(daemon_port), *extra)


def records(sock, seconds):
    """Every datagram the fake daemon receives within `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append(sock.recv(65536))
        except socket.timeout:
            pass
    return got


def test_telemetry_records_from_split_reads(box, camera):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1], "-v")
    assert camera.wait_client(), client.stderr_text()
    # Nothing is reported before the camera has sent a good packet.
    assert records(daemon, 1.0) == []

    stream = (b"\x55\x30\x00garbage" + status_packet() + battery_packet() + ssd_packet()
              + attitude_packet() + settings_packet() + histogram_packet())
    camera.send(stream, chunk=7, pause=0.002)
    got = records(daemon, 2.5)
    texts = [r for r in got if r[:1] == b"\x07"]
    status = [r for r in got if r[:2] == b"\x06\x00"]
    histograms = [r for r in got if r[:2] == b"\x06\x01"]
    assert texts and texts[-1] == TELEMETRY_TEXT, (texts[-1:], client.stderr_text())
    assert status and status[-1] == STATUS_RECORD, status[-1].hex()
    assert histograms and histograms[-1] == b"\x06\x01" + bytes(range(64))
    assert "Data active\n" in client.stderr_text()
    assert client.running()


def test_bridge_passes_bytes_both_ways_and_takes_a_new_phone(box, camera):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1])
    assert camera.wait_client(), client.stderr_text()
    camera.send(status_packet())

    def connect_phone():
        s = wait_for(lambda: _try_connect(6789), timeout=10)
        assert s, client.stderr_text()
        s.settimeout(3)
        return s

    phone = connect_phone()
    time.sleep(0.3)
    to_camera = dji_packet(14, 0x40, 0x02, 0x01, {11: 1}, sender=0x02, receiver=0x01, seq=77)
    phone.sendall(to_camera)
    assert to_camera in camera.wait_received(lambda got: to_camera in got), client.stderr_text()

    # Every byte from the camera reaches the phone, garbage and packets alike.
    from_camera = b"\x01\x55\x02" + battery_packet() + b"tail"
    camera.send(from_camera)
    seen = b""
    end = time.monotonic() + 5
    while from_camera not in seen and time.monotonic() < end:
        seen += phone.recv(4096)
    assert from_camera in seen

    # A second phone replaces the first, which is closed.
    phone2 = connect_phone()
    time.sleep(0.3)
    camera.send(ssd_packet())
    assert phone2.recv(4096).endswith(ssd_packet())
    phone.settimeout(3)
    rest = b""
    try:
        while True:
            d = phone.recv(4096)
            if not d:
                break
            rest += d
    except (socket.timeout, ConnectionResetError):
        pytest.fail("the replaced phone was not closed")
    assert ssd_packet() not in rest
    phone2.sendall(to_camera)
    assert camera.wait_received(lambda got: got.count(to_camera) == 2).count(to_camera) == 2
    phone.close()
    phone2.close()
    assert client.running()


def _try_connect(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


def test_nat_rule_and_route_commands(box, camera):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/ap.iface", "w") as f:
        f.write("wlan0\n")
    box.standin_answer("iptables", rc=1, sub="-C")  # the rule is not there yet
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1], "-i", "wlan1")
    assert camera.wait_client(), client.stderr_text()
    rule = "-t nat -i wlan0 -p tcp -d 127.0.0.1 --dport 5678 -j REDIRECT --to-ports 6789"
    assert wait_for(lambda: f"iptables -I PREROUTING {rule}" in box.standin_calls(), timeout=10), \
        box.standin_calls()
    calls = box.standin_calls()
    assert f"iptables -C PREROUTING {rule}" in calls
    assert calls[:3] == ["ip route del 192.168.1.2", "ip route delete 127.0.0.1/32 dev wlan1",
                         "ip route add 127.0.0.1/32 dev wlan1"]


@pytest.mark.parametrize("last_read, code", [(b"xx illegal connection", 2), (b"illeg", None)])
def test_refusal_ends_the_client(box, camera, last_read, code):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1])
    assert camera.wait_client(), client.stderr_text()
    camera.send(status_packet())
    camera.send(last_read)
    if code is None:
        time.sleep(1.5)
        assert client.running(), client.stderr_text()
        return
    assert client.wait(timeout=10) == code
    assert "illegal connection\n" in client.stderr_text()  # without --verbose


def test_silent_camera_ends_the_client_with_2(box, camera):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1])
    assert camera.wait_client(), client.stderr_text()
    camera.send(status_packet())
    started = time.monotonic()
    assert client.wait(timeout=15) == 2
    assert time.monotonic() - started > 2.5
    assert "Telemetry receiving timeout\n" in client.stderr_text()


def bad_crc(packet):
    return packet[:-1] + bytes([packet[-1] ^ 0xFF])


def latest_text(sock):
    texts = [r for r in records(sock, 0.3) if r[:1] == b"\x07"]
    return texts[-1] if texts else b""


# Reassembly of the camera's reads: (reads, for each read but the last the
# log line that shows it was taken, lines the log must hold, lines it must
# not hold, texts that must be decoded, texts that must not be). Each case
# waits for the battery packet's values.
SETTINGS = settings_packet()
REASSEMBLY = {
    "bad_crc_skipped": ([bad_crc(status_packet()) + battery_packet()], [],
                        ["CRC wrong", "Data active"], ["shifting"], [b"battery_level=80,"],
                        [b"DJI Osmo Pro (X5)"]),
    "garbage_before_a_whole_packet": ([b"\x00junk\x13" + battery_packet()], [],
                                      ["Data active"], ["shifting", "CRC wrong"], [b"battery_level=80,"], []),
    "partial_kept_behind_garbage": ([b"junk" + battery_packet()[:20], battery_packet()[20:]],
                                    ["shifting"], ["shifting", "Data active"], ["CRC wrong"],
                                    [b"battery_level=80,"], []),
    # 1000 bytes while 100 are buffered: the buffer is emptied and the read
    # is not buffered, so neither its status packet nor the rest of the
    # settings packet is decoded.
    "overflow_empties_the_buffer": ([b"zz" + SETTINGS[:100], status_packet() + bytes(1000 - len(status_packet())),
                                     SETTINGS[100:] + battery_packet()], ["shifting", "buffer overflow"],
                                    ["buffer overflow"], ["CRC wrong"], [b"battery_level=80,"],
                                    [b"DJI Osmo Pro (X5)", b"iso=400,"]),
}


@pytest.mark.parametrize("case", REASSEMBLY)
def test_reassembly_of_the_camera_reads(box, camera, case):
    reads, taken_lines, logged, not_logged, decoded, not_decoded = REASSEMBLY[case]
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1], "-v")
    assert camera.wait_client(), client.stderr_text()
    for read, line in zip(reads, taken_lines):
        camera.send(read)
        assert wait_for(lambda: line + "\n" in client.stderr_text()), client.stderr_text()
    camera.send(reads[-1])
    assert wait_for(lambda: all(t in latest_text(daemon) for t in decoded)), (latest_text(daemon),
                                                                              client.stderr_text())
    text = latest_text(daemon)
    assert not [t for t in not_decoded if t in text], text
    lines = client.stderr_text().split("\n")
    assert all(line in lines for line in logged), client.stderr_text()
    assert not [line for line in not_logged if line in lines], client.stderr_text()
    assert client.running()


def test_camera_closing_the_connection_ends_the_client_with_2(box, camera):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1])
    assert camera.wait_client(), client.stderr_text()
    camera.send(status_packet())
    camera.close()
    assert client.wait(timeout=15) == 2, client.stderr_text()
    assert "Telemetry receiving timeout\n" in client.stderr_text()


def test_no_camera_ends_the_client_with_1(box):
    daemon = udp_socket(timeout=0.2)
    client = start_client(box, daemon.getsockname()[1], "-v")
    assert client.wait(timeout=15) == 1, client.stderr_text()
    assert "Camera connection failed\n" in client.stderr_text()


def app_packet(payload):
    return struct.pack("<BBHII", 0x52, 0, len(payload), 0, 1) + payload


def test_app_commands_through_the_daemon_reach_the_camera(box, camera):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=10), daemon.stderr_text()
    client = start_client(box, 5000)
    assert camera.wait_client(), client.stderr_text()
    camera.send(status_packet())
    assert daemon.wait_log("Data found\n", timeout=10), daemon.stderr_text()

    commands = [
        (b'{"cmd":"shot"}', "Camera shot", (0x02, 0x01, 0x40, 0x02, 0x01), "01"),
        (b'{"cmd":"record","param":"start"}', "Record start", (0x02, 0x01, 0x40, 0x02, 0x02), "01"),
        (b'{"cmd":"position","param":"abs","value":"100","value2":"-50","value3":"10"}',
         "abs position pan 100 tilt -50 dutch 10", (0x02, 0x04, 0x40, 0x04, 0x0A), "6400 0A00 CEFF 6400E004"),
    ]
    app = udp_socket()
    try:
        for i, (text, log, (sender, receiver, type_, set_, id_), payload) in enumerate(commands):
            camera.send(battery_packet())  # keeps the link alive
            app.sendto(app_packet(b"!" + text), ("127.0.0.1", 5252))
            got = camera.wait_received(lambda b: len(split_packets(b)) > i, timeout=10)
            packets = split_packets(got)
            assert len(packets) == i + 1, (text, client.stderr_text())
            p = packets[i]
            want = bytes.fromhex(payload)
            assert len(p) == 13 + len(want)
            assert p[:3] == bytes([0x55, len(p), 0x04]) and p[3] == crc8(p[:3])
            assert (p[4], p[5], p[8], p[9], p[10]) == (sender, receiver, type_, set_, id_)
            assert struct.unpack_from("<H", p, 6)[0] == i  # the client's own sequence from 0
            assert p[11:-2] == want
            assert struct.unpack_from("<H", p, len(p) - 2)[0] == crc16(p[:-2])
            assert client.wait_log(log + "\n"), client.stderr_text()
    finally:
        app.close()
    assert client.running()
