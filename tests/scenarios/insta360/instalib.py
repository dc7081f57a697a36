"""A fake Insta360 EVO on loopback: the InstaMessage link on TCP, the
camera's keep-alives and requests, and the fixture clip as video messages."""
import struct
import threading
import time

from box import wait_for
from faketcpcam import OPEN, FakeTcpCamera, start_client as start_tcp_client  # noqa: F401

CLIENT = "cams/insta360-wifi-client"
CONFIG = "/boot/insta360evo.conf"


def message(type_, body=b""):
    """length (u32, itself included), type, 00 00, body."""
    return struct.pack("<IB", 7 + len(body), type_) + b"\0\0" + body


KEEPALIVE = message(5)
CONNECTION = message(6)


def video_message(unit, subtype=0x20):
    """Sub-type at message byte 7, video from byte 17."""
    return message(1, bytes([subtype]) + bytes(9) + unit)


def write_config(fmt):
    with open(CONFIG, "w") as f:
        f.write(f"# Insta360 EVO config file\r\n\r\nstream-format={fmt}\r\n")


class FakeInsta(FakeTcpCamera):
    def __init__(self):
        self.received = []  # whole messages from the client
        self.times = []  # when each arrived (monotonic)
        self.buf = b""
        self.keepalives = False
        super().__init__()

    def on_connect(self):
        threading.Thread(target=self._beat, daemon=True).start()

    def on_bytes(self, data):
        self.buf += data
        while len(self.buf) >= 4:
            n = struct.unpack_from("<I", self.buf)[0]
            if n < 4 or len(self.buf) < n:
                break
            with self.lock:
                self.received.append(self.buf[:n])
                self.times.append(time.monotonic())
            self.buf = self.buf[n:]

    def _beat(self):
        while self.running:
            if self.keepalives:
                self.send(KEEPALIVE)
            time.sleep(0.4)

    def messages(self):
        with self.lock:
            return list(self.received)

    def arrivals(self, pred):
        """Arrival times of the messages that match pred."""
        with self.lock:
            return [t for t, m in zip(self.times, self.received) if pred(m)]

    def wait_message(self, pred, timeout=10):
        return wait_for(lambda: [m for m in self.messages() if pred(m)], timeout)


def start_client(box, camera, daemon, *extra):
    return start_tcp_client(box, CLIENT, camera, daemon.port, *extra)
