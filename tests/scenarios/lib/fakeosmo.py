"""Fake peers of the Osmo Wi-Fi clients: the camera's TCP side on 5678 that
sends DJI packets and records what it receives, and the phone app (DJI Go)
that connects to a bridge."""
import socket
import threading
import time

from box import scaled
from fakecam import dji_packet

CAMERA_PORT = 5678


def status_packet(model=1, mode=1, a=0x80, b=0x01, c=0x08):
    return dji_packet(49, 0x00, 0x02, 0x80, {
        11: a, 13: c, 15: mode, 20: (64000).to_bytes(4, "little"), 24: (120).to_bytes(4, "little"),
        28: (3725).to_bytes(4, "little"), 40: (61).to_bytes(2, "little"), 42: b, 44: model})


def battery_packet():
    return dji_packet(52, 0x00, 0x0D, 0x02, {11: 80, 12: (7400).to_bytes(2, "little"),
                                             25: (-500).to_bytes(2, "little", signed=True)})


def ssd_packet():
    return dji_packet(22, 0x00, 0x02, 0xA2, {14: (2048).to_bytes(3, "little")})


def attitude_packet():
    # tilt -100, roll 0x55 (a start byte inside the payload), pan 900
    return dji_packet(25, 0x00, 0x04, 0x05, {11: (-100).to_bytes(2, "little", signed=True),
                                             13: bytes([0x55, 0x00]), 15: (900).to_bytes(2, "little")})


def settings_packet():
    return dji_packet(104, 0x00, 0x02, 0x81, {
        13: bytes([0x02, 0x00, 0x05]), 16: 5, 17: 12, 21: 1, 23: 1, 24: 10, 25: 3, 31: 4, 34: 0, 35: 55,
        42: 23, 43: 1, 49: (280).to_bytes(2, "little"), 51: bytes([0x20, 0x83, 0x00]),
        54: (400).to_bytes(2, "little"), 66: 1, 67: 1, 69: 5, 100: 0x55})


def histogram_packet():
    return dji_packet(77, 0x00, 0x02, 0x61, {11: bytes(range(64))})


TELEMETRY_TEXT = (
    b"\x07camera_detected=1,camera_model=DJI Osmo Pro (X5),camera_mode=video,sd=64.0G,ssd=2.0G,"
    b"shots_left=120,rec_time_left=01:02:05,rec_time=00:01:01,voltage=7400,current=-500,"
    b"battery_level=80,shot_mode=JPG,resolution=1920x1080,framerate=30,format=1920x1080@30,"
    b"ae=1,aperture=2.8,shutter=1/800,shutter_set=2.5\",iso=400,iso_set=400,ev=-1.3,"
    b"image_mode=manual,color_mode=d-log,wb=auto,wb_temp=5500,ratio=16:9,video_std=NTSC,"
    b"antiflicker=50 Hz,")

# StatusRecord of the packets above (no focus packet, no gimbal fault)
STATUS_RECORD = bytes.fromhex(
    "0600" "01" "8403" "9CFF" "5500" "800108" "000000" "00000000" "00000000"
    "0000" "05" "00" "00" "55" "C0FE4001" "84FF1E00")


class FakeOsmoCamera:
    """Listens on 127.0.0.1:5678, takes one client at a time and keeps every
    byte it receives."""

    def __init__(self, port=CAMERA_PORT):
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(4)
        self.port = port
        self.conn = None
        self.received = bytearray()
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while not self.closed:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            self.conn = conn
            while True:
                try:
                    d = conn.recv(65536)
                except OSError:
                    break
                if not d:
                    break
                with self.lock:
                    self.received += d

    def wait_client(self, timeout=10):
        end = time.monotonic() + scaled(timeout)
        while self.conn is None and time.monotonic() < end:
            time.sleep(0.02)
        return self.conn is not None

    def send(self, data, chunk=None, pause=0.0):
        """Sends bytes, in pieces of `chunk` bytes with a pause between."""
        if not chunk:
            self.conn.sendall(data)
            return
        for i in range(0, len(data), chunk):
            self.conn.sendall(data[i:i + chunk])
            time.sleep(pause)

    def bytes_received(self):
        with self.lock:
            return bytes(self.received)

    def wait_received(self, pred, timeout=10):
        end = time.monotonic() + scaled(timeout)
        while time.monotonic() < end:
            got = self.bytes_received()
            if pred(got):
                return got
            time.sleep(0.02)
        return self.bytes_received()

    def close(self):
        self.closed = True
        for s in (self.conn, self.srv):
            if s:
                try:
                    s.shutdown(socket.SHUT_RDWR)  # wakes the thread in accept or recv
                except OSError:
                    pass
                try:
                    s.close()
                except OSError:
                    pass


def split_packets(data):
    """The DJI packets of a byte stream that holds only packets."""
    out = []
    i = 0
    while i + 1 < len(data):
        n = data[i + 1]
        out.append(bytes(data[i:i + n]))
        i += n
    return out
