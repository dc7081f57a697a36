"""picam-client's video: raspivid (stand-in) cut into the ring, or its MJPEG
stream forwarded to a UDP or TCP receiver."""
import os
import socket
import threading
import time

from box import lines_in_order, wait_for
from picamlib import FakeDaemon, probe, raspivid_calls, read_config, read_ring, start_client, write_config


def test_h264_reaches_the_ring_at_the_asked_size(box, tmp_path):
    write_config(video_width=320, video_height=240, video_fps=15, show_preview=1, ev=2)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    data = read_ring(box, str(tmp_path / "ring.h264"), 40)
    assert probe(str(tmp_path / "ring.h264")) == "h264,320,240", c.stderr_text()
    assert data.startswith(b"\x00\x00\x00\x01")
    assert raspivid_calls(box) == [
        "raspivid -t 0 -cs 0 -w 320 -h 240 -fps 15 --ev 2 --spstimings --inline --flush -o -"]
    assert "Running: ../bin/raspivid -t 0 -cs 0 -w 320 -h 240 -fps 15 --ev 2" in c.stderr_text()
    # The status record says video runs; the SPS published the picture size.
    assert wait_for(lambda: any(s[2] == 1 for s in daemon.statuses()), 5)
    assert open("/run/orvanta/video_width").read() == "320"
    assert open("/run/orvanta/video_height").read() == "240"


def test_zero_size_in_the_file_captures_1280x720(box):
    write_config(video_width=0, video_height=0, video_fps=10)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    assert wait_for(lambda: raspivid_calls(box), 5)
    assert " -w 1280 -h 720 -fps 10 " in raspivid_calls(box)[0]
    assert wait_for(lambda: any(s[2] == 1 for s in daemon.statuses()), 15), c.stderr_text()


def test_raspivid_that_ends_is_started_again(box):
    write_config(video_width=320, video_height=240, video_fps=15)
    box.standin_answer("raspivid", rc=1)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    assert wait_for(lambda: c.stderr_text().count("Raspivid thread finished\n") >= 3, 10), c.stderr_text()
    assert all(s[2] == 0 for s in daemon.statuses())


class UdpReceiver:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.grams = []

    def collect(self, nbytes, timeout=20):
        end = time.monotonic() + timeout
        while sum(map(len, self.grams)) < nbytes and time.monotonic() < end:
            try:
                self.grams.append(self.sock.recv(70000))
            except socket.timeout:
                pass
        return self.grams


class TcpReceiver:
    """Takes connections one at a time; with drop_after, closes each one
    after that many bytes."""

    def __init__(self, port=0, drop_after=None):
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(1)
        self.port = self.srv.getsockname()[1]
        self.data = bytearray()
        self.connections = 0
        self.drop_after = drop_after
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self.connections += 1
            got = 0
            while self.drop_after is None or got < self.drop_after:
                b = conn.recv(65536)
                if not b:
                    break
                self.data += b
                got += len(b)
            conn.close()


def test_mjpeg_goes_to_udp_then_to_tcp_after_the_address_changes(box, tmp_path):
    udp = UdpReceiver()
    write_config(video_width=320, video_height=240, video_fps=10, mjpeg_enabled=1,
                 mjpeg_addr=f"127.0.0.1:{udp.port}", mjpeg_transport=0)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    assert c.wait_log(f"Using MJPEG client 127.0.0.1:{udp.port}\n")
    grams = udp.collect(100000)
    assert grams and max(map(len, grams)) <= 4096
    (tmp_path / "udp.mjpeg").write_bytes(b"".join(grams))
    assert probe(str(tmp_path / "udp.mjpeg")) == "mjpeg,320,240"
    assert raspivid_calls(box)[0].endswith(" -cd MJPEG -o -")

    # A new receiver address is saved and ends the client; the next start uses it.
    tcp = TcpReceiver()
    daemon.command("updatecameraconfig", param="mjpg_addr", value=f"127.0.0.1:{tcp.port}", value2="1")
    assert c.wait(timeout=10) == 0
    log = c.stderr_text()
    assert lines_in_order(log, f"Set MJPEG addr 127.0.0.1:{tcp.port}", "Set MJPEG transport TCP"), log
    assert "Camera config saved\n" in log
    cfg = read_config()
    assert (cfg["mjpeg_addr"], cfg["mjpeg_transport"], cfg["mjpeg_enabled"]) == (f"127.0.0.1:{tcp.port}", "1", "1")

    c2 = start_client(box, daemon)
    assert wait_for(lambda: len(tcp.data) > 100000, 20), c2.stderr_text()
    (tmp_path / "tcp.mjpeg").write_bytes(bytes(tcp.data))
    assert probe(str(tmp_path / "tcp.mjpeg")) == "mjpeg,320,240"
    assert tcp.connections == 1


def test_tcp_receiver_that_comes_late_or_drops_the_connection_is_reached_again(box):
    # A port with nobody listening yet: the client retries once a second.
    probe_sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe_sock.bind(("127.0.0.1", 0))
    port = probe_sock.getsockname()[1]
    probe_sock.close()
    write_config(video_width=320, video_height=240, video_fps=10, mjpeg_enabled=1,
                 mjpeg_addr=f"127.0.0.1:{port}", mjpeg_transport=1)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    assert wait_for(lambda: any(s[2] == 1 for s in daemon.statuses()), 15), c.stderr_text()
    time.sleep(2)
    tcp = TcpReceiver(port=port, drop_after=50000)
    # The first connection is closed after 50000 bytes; the client connects again.
    assert wait_for(lambda: tcp.connections >= 2 and len(tcp.data) > 120000, 20), (tcp.connections, len(tcp.data))
    assert c.running()
