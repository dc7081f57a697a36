"""CameraCommands from the daemon's side of the DaemonLink reach the camera
as DjiPackets behind the Wi-Fi link header, with the camera's echo value, the
link's running sequence number and both CRCs."""
import os
import socket
import struct

import pytest

from fakecam import PROGRAMS, FakeCamera, crc8, crc16, status_packet

ECHO = 0x3456

COMMANDS = [
    # CameraCommand, log line, (sender, receiver, set, id), payload
    ('{"cmd":"shot","param":""}', "Camera shot", (0x02, 0x01, 0x02, 0x01), "01"),
    ('{"cmd":"record","param":"start"}', "Record start", (0x02, 0x01, 0x02, 0x02), "01"),
    ('{"cmd":"position","param":"abs","value":"100","value2":"200","value3":"300"}', None,
     (0x02, 0x04, 0x04, 0x0A), "6400 D4FE C800 6400E004"),
]


def link_header_ok(d, packet_len, echo):
    xor = 0
    for b in d[:7]:
        xor ^= b
    return (struct.unpack_from("<H", d, 0)[0] == (len(d) | 0x8000) and d[2:7] == b"\x27\x90\x00\x00\x04"
            and d[7] == xor and struct.unpack_from("<HH", d, 8) == ((echo - 8) & 0xFFFF, echo)
            and d[12:32] == bytes.fromhex("00000000 80918091 00000000 E891E891 00000000")
            and d[32] == packet_len and d[33] == 0)


@pytest.fixture
def camera():
    cam = FakeCamera("pocket")
    yield cam
    cam.close()


@pytest.fixture
def daemon_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    yield s
    s.close()


def test_commands_from_the_daemon_link_reach_the_camera(box, camera, daemon_socket):
    os.makedirs("/run/orvanta", exist_ok=True)
    client = box.start(PROGRAMS["pocket"], "--host", "127.0.0.1", "--port", str(camera.port),
                       "-d", "127.0.0.1", "-s", str(daemon_socket.getsockname()[1]))
    assert camera.wait_client(), client.stderr_text()
    camera.send_data([status_packet("pocket")], echo=ECHO)
    _, client_addr = daemon_socket.recvfrom(2048)  # records flow once the camera has spoken

    for text, log, (sender, receiver, set_, id_), payload in COMMANDS:
        camera.send_data([status_packet("pocket")], echo=ECHO)  # keeps the link alive
        before = len(camera.datagrams())
        daemon_socket.sendto(b"!" + text.encode(), client_addr)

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
