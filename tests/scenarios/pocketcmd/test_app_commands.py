"""An app's CameraCommands reach the Osmo Pocket as DjiPackets behind the
Wi-Fi link header, with the camera's echo value, the link's running sequence
number and both CRCs: app -> control-daemon (UDP 5252) -> pocket-wifi-client
(DaemonLink) -> fake camera."""
import os
import socket
import struct

import pytest

from box import udp_socket
from fakecam import PROGRAMS, FakeCamera, crc8, crc16, status_packet

ECHO = 0x3456

COMMANDS = [
    # CameraCommand, log line, (sender, receiver, set, id), payload
    ('{"cmd":"shot","param":""}', "Camera shot", (0x02, 0x01, 0x02, 0x01), "01"),
    ('{"cmd":"record","param":"start"}', "Record start", (0x02, 0x01, 0x02, 0x02), "01"),
    # pan 100, roll -300 (the Osmo Pocket negates it), tilt 200
    ('{"cmd":"position","param":"abs","value":"100","value2":"200","value3":"300"}', None,
     (0x02, 0x04, 0x04, 0x0A), "6400 D4FE C800 6400E004"),
]


def app_packet(payload):
    return struct.pack("<BBHII", 0x52, 0, len(payload), 0, 1) + payload


def link_header_ok(d, packet_len, echo):
    xor = 0
    for b in d[:7]:
        xor ^= b
    return (struct.unpack_from("<H", d, 0)[0] == (len(d) | 0x8000) and d[2:7] == b"\x27\x90\x00\x00\x04"
            and d[7] == xor and struct.unpack_from("<HH", d, 8) == ((echo - 8) & 0xFFFF, echo)
            and d[12:32] == bytes.fromhex("00000000 80918091 00000000 E891E891 00000000")
            and d[32] == packet_len and d[33] == 0)


def expect_commands_reach_camera(camera, client, send):
    for text, log, (sender, receiver, set_, id_), payload in COMMANDS:
        camera.send_data([status_packet("pocket")], echo=ECHO)  # keeps the link alive
        before = len(camera.datagrams())
        send(b"!" + text.encode())

        def command_in(ds):
            return any(len(d) > 44 and d[34] == 0x55 and d[43:45] == bytes([set_, id_]) for d in ds[before:])

        got = camera.wait_received(command_in, timeout=5)
        assert command_in(got), (text, client.stderr_text())
        index = next(i for i in range(before, len(got)) if got[i][43:45] == bytes([set_, id_]))
        d = got[index]
        p = d[34:]
        want_payload = bytes.fromhex(payload)
        assert len(p) == 13 + len(want_payload)
        assert link_header_ok(d, len(p), ECHO), d[:34].hex()
        assert p[:3] == bytes([0x55, len(p), 0x04]) and p[3] == crc8(p[:3])
        assert (p[4], p[5], p[8]) == (sender, receiver, 0x40)
        # Every datagram the client sent the camera before took a number.
        assert struct.unpack_from("<H", p, 6)[0] == index
        assert p[11:-2] == want_payload
        assert struct.unpack_from("<H", p, len(p) - 2)[0] == crc16(p[:-2])
        if log:
            assert client.wait_log(log + "\n"), client.stderr_text()
    assert client.running()


@pytest.fixture
def camera():
    cam = FakeCamera("pocket")
    yield cam
    cam.close()


def test_app_commands_through_the_daemon_reach_the_camera(box, camera):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=10), daemon.stderr_text()
    client = box.start(PROGRAMS["pocket"], "--host", "127.0.0.1", "--port", str(camera.port))
    assert camera.wait_client(), client.stderr_text()
    camera.send_data([status_packet("pocket")], echo=ECHO)
    # The daemon learns the client's address from its records.
    assert daemon.wait_log("Data found\n", timeout=5), daemon.stderr_text()

    app = udp_socket()
    try:
        expect_commands_reach_camera(camera, client,
                                     lambda payload: app.sendto(app_packet(payload), ("127.0.0.1", 5252)))
    finally:
        app.close()
