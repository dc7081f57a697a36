"""Peers of the daemon for the relay scenarios: the daemon with a configuration
file, apps on UDP 5252, a camera client on UDP 5000, and a ring writer that
stores units of exact sizes."""
import mmap
import os
import socket
import struct
import threading
import time

from box import wait_for
from udpreceiver import UdpReceiver

DAEMON_HOST = "127.0.0.1"
APP_PORT = 5252
DATA_PORT = 5000
VIDEO_PORT = 5001
AUDIO_PORT = 5003
MIRROR_PORT = 5253


def start_daemon(box, **settings):
    """Writes /run/orvanta/config.conf from the settings and starts the daemon;
    returns it once every server is up."""
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/config.conf", "w") as f:
        for k, v in settings.items():
            f.write(f"{k}={v}\n")
    d = box.start("daemon/control-daemon")
    assert d.wait_log("Data source server init done", timeout=10), d.stderr_text()
    return d


def big_socket(port=0, timeout=2.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # SO_RCVBUFFORCE: a burst of video must not overflow the test's socket.
    s.setsockopt(socket.SOL_SOCKET, 33, 16 * 1024 * 1024)
    s.bind(("127.0.0.1", port))
    s.settimeout(timeout)
    return s


OPEN = []  # every Collector of the running test; closed when it ends


def close_all():
    while OPEN:
        OPEN.pop().close()


class Collector(UdpReceiver):
    """A UDP socket drained by a thread: every datagram with its source and
    time, the bytes received, and the app packets' payload bytes by kind."""

    def __init__(self, port=0):
        OPEN.append(self)
        self.total = 0  # bytes received
        self.kind_bytes = [0] * 256  # payload bytes of app packets by kind
        super().__init__(big_socket(port))

    def on_datagram(self, data, sender):
        self.total += len(data)
        if len(data) >= 12 and data[0] == 0x52:
            self.kind_bytes[data[1]] += len(data) - 12

    def snapshot(self):
        return self.entries()

    def clear(self):
        with self.cond:
            super().clear()
            self.total = 0
            self.kind_bytes = [0] * 256


class App(Collector):
    """A fake app: registers with a hello and sorts the packets by kind."""

    def __init__(self, no_media=False):
        super().__init__()
        self.no_media = no_media
        self.hello()
        # Apps repeat their hello well within the daemon's 10-s expiry.
        self.keepalive = threading.Thread(target=self._keep_alive, daemon=True)
        self.keepalive.start()

    def _keep_alive(self):
        while self.running:
            time.sleep(2)
            try:
                self.hello()
            except OSError:
                return

    def send(self, payload, kind=0, seq=0):
        self.sock.sendto(struct.pack("<BBHII", 0x52, kind, len(payload), seq, 1) + payload,
                         (DAEMON_HOST, APP_PORT))

    def hello(self):
        self.send(bytes([2, 1 if self.no_media else 0]))

    def packets(self, kind=None):
        """(time, header kind, payload) of every packet from the daemon's port 5252."""
        out = []
        for t, data, src in self.snapshot():
            if src[1] != APP_PORT or len(data) < 12 or data[0] != 0x52:
                continue
            if kind is None or data[1] == kind:
                out.append((t, data[1], data[12:]))
        return out

    def payloads(self, kind, first=None):
        """Payloads of one kind; with `first`, only those starting with that byte."""
        return [p for _, _, p in self.packets(kind) if first is None or (p and p[0] == first)]

    def video(self):
        return b"".join(self.payloads(1))

    def status(self):
        """The latest 41-byte status packet, or None."""
        s = [p for p in self.payloads(0, 4) if len(p) == 41]
        return s[-1] if s else None

    def wait_status(self, offset, value, timeout=15.0):
        """Waits for a status packet received from now on with `value` at
        `offset` (a short state is not missed between two polls)."""
        since = time.monotonic()

        def check():
            return any(len(p) == 41 and p[0] == 4 and p[offset] == value
                       for t, _, p in self.packets(0) if t >= since)
        return wait_for(check, timeout, interval=0.05)


class TcpClient:
    """Connects to TCP 5252 and keeps reading (unless told not to)."""

    def __init__(self, read=True, rcvbuf=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", APP_PORT))
        self.data = bytearray()
        if read:
            self.sock.settimeout(0.2)
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()

    def _run(self):
        while True:
            try:
                b = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                return
            if not b:
                return
            self.data += b


class CameraClient(Collector):
    """A fake camera client on an ephemeral port, talking to the data source server."""

    def send(self, payload):
        self.sock.sendto(payload, (DAEMON_HOST, DATA_PORT))

    def received(self):
        return [(t, d) for t, d, src in self.snapshot() if src[1] == DATA_PORT]


MAIN = ("orvanta_framebuffer", 60003624, 300018)
TRANSCODING = ("orvanta_framebuffer_transcoding", 13003624, 65018)


class Ring:
    """A writer of one ring segment that stores each unit in one slot, as the
    camera clients do; it honours the clear request before each unit."""

    def __init__(self, segment=MAIN):
        name, self.size, self.stride = segment
        fd = os.open("/dev/shm/" + name, os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, self.size)
        self.mm = mmap.mmap(fd, self.size)
        os.close(fd)
        self.frame = 0

    def put(self, unit):
        mm = self.mm
        if struct.unpack_from("<H", mm, 0)[0]:
            mm.seek(0)
            step = 1 << 20
            for off in range(0, self.size, step):
                mm.write(bytes(min(step, self.size - off)))
        index = struct.unpack_from("<H", mm, 4)[0]
        slot = 24 + index * self.stride
        mm[slot + 18:slot + 18 + len(unit)] = unit
        struct.pack_into("<IHBB", mm, slot, len(unit), self.frame, 0, 0)
        mm[slot + 8:slot + 18] = b"\x01" * 10
        struct.pack_into("<H", mm, 4, (index + 1) % 200)
        struct.pack_into("<H", mm, 2, self.frame)
        self.frame = (self.frame + 1) & 0xFFFF


def pattern(n, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))
