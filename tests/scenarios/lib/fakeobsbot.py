"""A fake OBSBOT Tail inside the sandbox: a veth pair gives the box a Wi-Fi
interface (wlan0, 192.168.0.2/24), the camera's own address 192.168.0.1 sits
on lo, and the camera listens on UDP 9999 of every local address. It answers
every status request (the 141-byte packet) with its replies, from 192.168.0.1,
and records what it received with the destination address of each datagram.
Its RTSP stream is the RTSP test camera at rtsp://192.168.0.1/chn2."""
import os
import socket
import struct
import subprocess
import threading
import time

from box import REAL_IP, wait_for

CAMERA_HOST = "192.168.0.1"
BOX_HOST = "192.168.0.2"
BROADCAST = "192.168.0.255"
PORT = 9999
IP_PKTINFO = 8
LIB = os.path.dirname(__file__)


def _ip(*args):
    subprocess.run([REAL_IP, *args], check=True, stdout=subprocess.DEVNULL)


def make_network():
    """Only inside the sandbox's own network namespace."""
    _ip("link", "add", "wlan0", "type", "veth", "peer", "name", "cam0")
    _ip("addr", "add", BOX_HOST + "/24", "broadcast", BROADCAST, "dev", "wlan0")
    _ip("link", "set", "wlan0", "up")
    _ip("link", "set", "cam0", "up")
    _ip("addr", "add", CAMERA_HOST + "/32", "dev", "lo")


def crc16(data):
    """The camera's CRC: CRC-16/ARC's table with each entry XORed with 0xBF40."""
    crc = 0
    for b in data:
        c = (crc ^ b) & 0xFF
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        crc = (c ^ 0xBF40) ^ (crc >> 8)
    return crc


def packet(notation, kind=0x12):
    """'13 [00 8D] 00 51 16 00 00' -> the whole packet with its CRC."""
    length, rest = notation.split(" ", 1)
    b45, body = rest[1:].split("]")
    p = bytearray([0xAA, 0, int(length), kind]) + bytes.fromhex(b45) + b"\0\0" + bytes.fromhex(body)
    assert len(p) == int(length), notation
    crc = crc16(p)
    p[6:8] = bytes([crc >> 8, crc & 0xFF])
    return bytes(p)


def reply(length, fields):
    """A reply of `length` bytes: AA 00 <length> 11, the given {offset: bytes}."""
    p = bytearray(length)
    p[0:4] = bytes([0xAA, 0, length, 0x11])
    for at, value in fields.items():
        p[at:at + len(value)] = value
    return bytes(p)


# The camera's state: 1920x1080@30, zoom 255 (100 %, 5.0), three angles,
# 01:02:05 recorded in video mode, battery 80 %.
REPLIES = [
    reply(44, {14: b"\x01", 16: struct.pack("<H", 30), 18: struct.pack("<HHH", 1920, 1080, 255),
               24: b"\x01", 26: b"\x02"}),
    reply(56, {12: struct.pack("<f", 3.5), 16: struct.pack("<f", -12.25), 20: struct.pack("<f", 45.0),
               45: b"\x03", 48: b"\x01"}),
    reply(100, {24: struct.pack("<I", 3725000), 29: b"\x01\x00", 62: struct.pack("<I", 300000),
                70: struct.pack("<I", 100000)}),
    reply(24, {4: b"\x04", 13: b"\x50", 14: struct.pack("<hh", 4100, -250)}),
]


class FakeObsbot:
    def __init__(self, answer=True):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        self.sock.bind(("0.0.0.0", PORT))
        self.sock.settimeout(0.2)
        self.answer = answer
        self.received = []  # (monotonic time, destination address, source, bytes)
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, anc, _, src = self.sock.recvmsg(70000, socket.CMSG_SPACE(12))
            except socket.timeout:
                continue
            except OSError:
                return
            dst = None
            for level, kind, value in anc:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    dst = socket.inet_ntoa(value[8:12])
            with self.lock:
                self.received.append((time.monotonic(), dst, src, data))
            if self.answer and len(data) == 141:
                for r in REPLIES:
                    self.send(r, src)

    def send(self, data, to):
        """From the camera's own address, whatever the destination was."""
        spec = struct.pack("I4s4s", 0, socket.inet_aton(CAMERA_HOST), bytes(4))
        self.sock.sendmsg([data], [(socket.IPPROTO_IP, IP_PKTINFO, spec)], 0, to)

    def datagrams(self, since=0.0):
        with self.lock:
            return [(dst, src, d) for t, dst, src, d in self.received if t >= since]

    def packets(self, since=0.0):
        return [d for _, _, d in self.datagrams(since)]

    def wait(self, pred, timeout=15):
        return wait_for(lambda: pred(self.packets()), timeout)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def start_rtsp_camera():
    """The RTSP test camera at rtsp://192.168.0.1/chn2 (port 554)."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(LIB, "rtsp_camera.py"), "--address", CAMERA_HOST,
                             "--mount", "/chn2", "554"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    line = proc.stdout.readline()
    assert line.strip() == "ready", line
    return proc
