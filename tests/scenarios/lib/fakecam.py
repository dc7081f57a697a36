"""A fake DJI Wi-Fi camera on loopback for the scenario tests.

It speaks the camera's side of the Wi-Fi link: it learns the client's address
from the first datagram (the handshake), sends camera-data datagrams (type 1)
carrying DjiPackets and video datagrams (type 2) in each variant's format, and
records every datagram the client sends it.

    cam = FakeCamera("pocket")          # binds 127.0.0.1 on a free port
    client = box.start("cams/pocket-wifi-client", "--host", "127.0.0.1", "--port", str(cam.port), ...)
    cam.wait_client()
    cam.send_data([status_packet("pocket")])
    cam.send_units(units, fps=30)
"""
import socket
import struct
import time

from udpreceiver import UdpReceiver

VARIANTS = ("pocket", "pocket2", "action")
PROGRAMS = {"pocket": "cams/pocket-wifi-client", "pocket2": "cams/pocket2-wifi-client",
            "action": "cams/action-wifi-client"}

# ---- DJI packets -------------------------------------------------------------


def _table8():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x8C if c & 1 else c >> 1
        t.append(c)
    return t


def _table16():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
        t.append(c)
    return t


_T8 = _table8()
_T16 = _table16()


def crc8(data):
    c = 0x77
    for b in data:
        c = _T8[c ^ b]
    return c


def crc16(data):
    c = 0x3692
    for b in data:
        c = _T16[(c ^ b) & 0xFF] ^ (c >> 8)
    return c


def dji_packet(length, type_=0x00, set_=0x00, id_=0x00, fields=None, sender=0x01, receiver=0x02, seq=0):
    """A good packet of `length` bytes; `fields` maps packet offsets to bytes
    (an int or a bytes value written from that offset)."""
    p = bytearray(length)
    p[0] = 0x55
    p[1] = length & 0xFF
    p[2] = ((length >> 8) & 0x03) | 0x04
    p[3] = crc8(p[:3])
    p[4], p[5] = sender, receiver
    struct.pack_into("<H", p, 6, seq)
    p[8], p[9], p[10] = type_, set_, id_
    for off, v in (fields or {}).items():
        if isinstance(v, int):
            p[off] = v
        else:
            p[off:off + len(v)] = v
    struct.pack_into("<H", p, length - 2, crc16(p[:length - 2]))
    return bytes(p)


def gimbal_axes(p):
    """Pan, tilt, roll of a gimbal speed or angle packet (pan, roll, tilt on the wire)."""
    pan, roll, tilt = struct.unpack_from("<hhh", p, 11)
    return pan, tilt, roll


def packet_valid(p):
    if len(p) < 13 or p[0] != 0x55 or p[1] != len(p) & 0xFF or crc8(p[:3]) != p[3]:
        return False
    return struct.unpack_from("<H", p, len(p) - 2)[0] == crc16(p[:-2])


# ---- Telemetry fixtures --------------------------------------------------------
# One camera state per variant: status, settings, attitude and battery packets.


def status_packet(variant, model_id=None, mode=1, status_a=0x80):
    length, type_, set_, id_ = {"pocket": (62, 0, 0, 0), "pocket2": (81, 0, 0, 0),
                                "action": (80, 0x00, 0x02, 0x80)}[variant]
    if model_id is None:
        model_id = {"pocket": 24, "pocket2": 47, "action": 33}[variant]
    return dji_packet(length, type_, set_, id_, {
        11: status_a, 13: 0x05, 15: mode, 20: struct.pack("<I", 12345), 24: struct.pack("<i", 250),
        28: struct.pack("<I", 3725), 40: struct.pack("<H", 59), 42: 0x11, 44: model_id})


def settings_packet(variant, resolution=10, framerate=3):
    length = {"pocket": 107, "pocket2": 116, "action": 115}[variant]
    return dji_packet(length, 0, 0x02, 0, {
        13: bytes([0x02, 0x00, 0x05]), 16: 5, 17: 19, 20: 5, 21: 1, 23: 1, 24: resolution, 25: framerate,
        31: 4, 34: 2, 35: 56, 42: 23, 43: 1, 49: struct.pack("<H", 280), 51: bytes([0x20, 0x83, 0x00]),
        54: struct.pack("<H", 400), 66: 1, 67: 1, 69: 7, 100: struct.pack("<H", 150)})


def attitude_packet(variant):
    """Pan 90.0, raw tilt -20.0, raw roll 1.0 degrees."""
    length = {"pocket": 57, "pocket2": 58}[variant]
    return dji_packet(length, 0, 0x04, 0, {11: struct.pack("<h", -200), 13: struct.pack("<h", 10),
                                           17: 0x00, 19: struct.pack("<h", 900)})


def battery_packet(variant, level=87, charging=1):
    length = 53 if variant == "action" else 57
    return dji_packet(length, 0, 0x05, 0, {11: level, 50: charging})


def histogram_packet():
    return dji_packet(77, 0, 0x02, 0, {11: bytes(range(64))})


def fixture_packets(variant):
    ps = [status_packet(variant), settings_packet(variant), battery_packet(variant)]
    if variant != "action":
        ps.append(attitude_packet(variant))
    return ps


# ---- Link datagrams ---------------------------------------------------------------


def camera_datagram(type_, payload, echo):
    """20-byte camera header (length, type at byte 6, echo at 10-11) and payload."""
    h = bytearray(20)
    struct.pack_into("<H", h, 0, (20 + len(payload)) | 0x8000)
    h[6] = type_
    struct.pack_into("<H", h, 10, echo)
    return bytes(h) + payload


def unit_start_header(variant, length):
    """Bytes 20-31 of a unit-start video datagram."""
    h = bytearray(b"\x00\x00\x01\xff" + bytes(8))
    if variant == "action":
        assert length <= 0xFFFF, "the Action announces 16-bit unit lengths"
        struct.pack_into("<H", h, 4, length)
        h[6], h[7], h[8] = 0xFF, 0x00, 0x4C
    else:
        struct.pack_into("<H", h, 4, length & 0xFFFF)
        h[7] = (length >> 16) & 0xFF
    return bytes(h)


def video_datagrams(variant, unit, echo, piece=1400):
    """The datagrams that carry one access unit: a unit start with the first
    bytes, then continuations of at most `piece` payload bytes."""
    first = piece - 12
    out = [camera_datagram(2, unit_start_header(variant, len(unit)) + unit[:first], echo)]
    for off in range(first, len(unit), piece):
        out.append(camera_datagram(2, unit[off:off + piece], echo))
    return out


class FakeCamera(UdpReceiver):
    def __init__(self, variant, host="127.0.0.1", port=0):
        assert variant in VARIANTS
        self.variant = variant
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        sock.bind((host, port))
        self.echo = 0x1200
        super().__init__(sock, bufsize=65536)

    @property
    def client(self):
        return self.last_sender

    def wait_client(self, timeout=10):
        return self.wait_until(lambda _: self.last_sender is not None, timeout)

    def wait_received(self, pred, timeout=10):
        """Waits until pred(list of received datagrams) is true; returns the list."""
        self.wait_until(lambda entries: pred([d for _, d, _ in entries]), timeout)
        return [d for _, d, _ in self.entries()]

    def datagrams(self, since=0.0):
        return [(t, d) for t, d, _ in self.entries(since)]

    def send_raw(self, data):
        self.sock.sendto(data, self.client)

    def next_echo(self):
        self.echo = (self.echo + 1) & 0xFFFF
        return self.echo

    def send_data(self, packets, echo=None):
        """One camera-data datagram carrying the packets' bytes."""
        e = self.next_echo() if echo is None else echo
        self.send_raw(camera_datagram(1, b"".join(packets), e))
        return e

    def send_unit(self, unit, piece=1400):
        dgrams = video_datagrams(self.variant, unit, self.next_echo(), piece)
        for d in dgrams:
            self.send_raw(d)
        return dgrams

    def send_units(self, units, fps=30, piece=1400, on_unit=None, close=True):
        """Sends the units at `fps`, each as its datagrams back to back; with
        `close` a last unit start closes the final unit (a reassembling client
        stores a unit when the next one begins)."""
        period = 1.0 / fps
        t0 = time.monotonic()
        for i, u in enumerate(units):
            delay = t0 + i * period - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            dgrams = self.send_unit(u, piece)
            if on_unit:
                on_unit(i, dgrams)
        if close:
            self.send_raw(camera_datagram(2, unit_start_header(self.variant, 4) + b"\x00\x00\x00\x01", self.echo))
