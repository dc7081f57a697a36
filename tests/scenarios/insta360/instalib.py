"""A fake Insta360 EVO on loopback: the InstaMessage link on TCP, the
camera's keep-alives and requests, and the fixture clip as video messages."""
import os
import socket
import struct
import threading
import time

from box import wait_for

CLIENT = "cams/insta360-wifi-client"
CONFIG = "/boot/insta360evo.conf"
OPEN = []


def close_all():
    while OPEN:
        OPEN.pop().close()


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


class FakeInsta:
    def __init__(self):
        OPEN.append(self)
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.received = []  # whole messages from the client
        self.lock = threading.Lock()
        self.keepalives = False
        self.running = True
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        self.server.settimeout(30)
        try:
            self.conn, _ = self.server.accept()
        except OSError:
            return
        self.conn.settimeout(0.2)
        threading.Thread(target=self._beat, daemon=True).start()
        buf = b""
        while self.running:
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            buf += data
            while len(buf) >= 4:
                n = struct.unpack_from("<I", buf)[0]
                if n < 4 or len(buf) < n:
                    break
                with self.lock:
                    self.received.append(buf[:n])
                buf = buf[n:]

    def _beat(self):
        while self.running:
            if self.keepalives:
                self.send(KEEPALIVE)
            time.sleep(0.4)

    def wait_connected(self, timeout=15):
        assert wait_for(lambda: self.conn, timeout), "the client did not connect"

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass

    def messages(self):
        with self.lock:
            return list(self.received)

    def wait_message(self, pred, timeout=10):
        return wait_for(lambda: [m for m in self.messages() if pred(m)], timeout)

    def close(self):
        self.running = False
        for s in (self.conn, self.server):
            if s:
                s.close()


def start_client(box, camera, daemon, *extra):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(CLIENT, "-h", "127.0.0.1", "-p", str(camera.port),
                     "-d", "127.0.0.1", "-s", str(daemon.port), *extra)
