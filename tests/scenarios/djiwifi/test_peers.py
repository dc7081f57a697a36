"""Each link listens to its one peer: camera datagrams from another host do
not count as the camera, and CameraCommands from another host than the
daemon's are dropped, while the daemon may send from any port."""
import socket
import time

from conftest import start_client
from fakecam import camera_datagram, fixture_packets, packet_valid


def stranger():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    return s


def test_camera_link_ignores_other_hosts(box, cams):
    cam = cams("pocket")
    client = start_client(box, cam)
    assert cam.wait_client()
    s = stranger()
    s.sendto(camera_datagram(1, b"".join(fixture_packets("pocket")) * 3, 0x4444), cam.client)
    n = len(cam.datagrams())
    got = cam.wait_received(lambda ds: len(ds) >= n + 2, timeout=4)
    assert all(len(d) == 48 for d in got), [len(d) for d in got]  # still handshaking
    assert "Camera connection found" not in client.stderr_text()


def test_commands_only_from_the_daemon_host(box, cams, daemon_socket):
    cam = cams("pocket")
    client = start_client(box, cam, daemon_socket.getsockname()[1])
    assert cam.wait_client()
    cam.send_data(fixture_packets("pocket") * 3)
    # The client's DaemonLink address, from its first record.
    link = None
    end = time.monotonic() + 3
    while link is None and time.monotonic() < end:
        try:
            _, link = daemon_socket.recvfrom(2000)
        except socket.timeout:
            pass
    assert link, client.stderr_text()

    def commands():
        return [d for _, d in cam.datagrams() if len(d) > 34 and d[34] == 0x55 and len(d) != 47]  # not the ping

    stranger().sendto(b'!{"cmd":"shot"}', link)
    time.sleep(1.0)
    assert commands() == []
    assert "JSON commands from app" not in client.stderr_text()

    # The daemon answers from another port of its host: accepted.
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind(("127.0.0.1", 0))
    other_port.sendto(b'!{"cmd":"shot"}', link)
    got = cam.wait_received(lambda ds: commands(), timeout=3)
    assert got and commands(), [len(d) for d in got]
    cmd = commands()[0]
    assert packet_valid(cmd[34:])
    assert len(cmd) == 34 + cmd[32]
    assert client.wait_log("Camera shot", timeout=2)
