"""Video found and lost, and a TCP client that stops reading."""
import socket
import subprocess

from box import fixture, wait_for
from box import testtool as tool
from relaylib import VIDEO_PORT, App, Ring, TcpClient, pattern, start_daemon


def test_video_found_lost_and_status_byte(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(40, 0)
    ring = Ring()
    ring.put(pattern(1000))
    assert app.wait_status(40, 1)
    assert d.wait_log("Video found")
    assert app.wait_status(40, 0, timeout=10)
    assert d.wait_log("Video lost")
    ring.put(pattern(1000, 3))
    assert app.wait_status(40, 1)
    assert wait_for(lambda: d.stderr_text().count("Video found") == 2)

    # A datagram on the video source port alone marks video, and the clock
    # that it starts brings the byte back to 0.
    assert app.wait_status(40, 0, timeout=10)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("127.0.0.1", VIDEO_PORT))
    assert app.wait_status(40, 1)
    assert app.wait_status(40, 0, timeout=10)
    assert d.stderr_text().count("Video lost") == 3


def test_stuck_tcp_client_does_not_delay_the_apps(box):
    d = start_daemon(box)
    app = App()
    stuck = TcpClient(read=False, rcvbuf=4096)
    assert d.wait_log("TCP server: Client connected")
    assert app.wait_status(0, 4)
    # About 16 MB at 60 frames a second: far more than the TCP buffers hold.
    w = subprocess.Popen([tool("ringwriter"), "--fps", "60", "--loops", "10",
                          fixture("clip1280x720.h264")], stderr=subprocess.PIPE)
    assert w.wait(timeout=120) == 0
    size = 10 * len(open(fixture("clip1280x720.h264"), "rb").read())
    assert wait_for(lambda: app.kind_bytes[1] >= size, 30)
    assert len(app.video()) == size
    assert "TCP server: Client not reading" in d.stderr_text()

    times = [t for t, _, _ in app.packets(1)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Units come every 17 ms; a relay held by the TCP client would stall for
    # 2 s and more. The bound leaves room for a loaded machine's delays.
    assert max(gaps) < 1.5, max(gaps)
    stuck.sock.close()
