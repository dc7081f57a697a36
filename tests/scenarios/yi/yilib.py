"""A fake Xiaomi Yi on loopback: the JSON control port (session requests
answered with a token, keep-alives, a refusal on demand), the DjiPackets the
client sends on the same connection, and the camera's RTSP stream served by
GStreamer's RTSP server at the address the client always pulls it from."""
import json
import os
import subprocess
import time

from box import Box, wait_for
from fakecam import crc8, crc16
from faketcpcam import OPEN, FakeTcpCamera, start_client as start_tcp_client

CLIENT = "cams/yi-wifi-client"
LIB = os.path.join(os.path.dirname(__file__), "..", "lib")
VIDEO_ADDRESS = "192.168.42.1"  # fixed in the client; put on lo inside the sandbox only
START = {"msg_id": 257, "param": 0, "heartbeat": 1, "token": 0}
KEEPALIVE_ID = 16777244


def answer_with_token(token):
    def answer(msg):
        if msg.get("msg_id") == 257:
            return {"rval": 0, "msg_id": 257, "param": token}
        return {"rval": 0, "msg_id": msg.get("msg_id")}
    return answer


def split_stream(buf):
    """JSON objects and DjiPackets from the front of buf; returns (items, rest)."""
    items = []
    decoder = json.JSONDecoder()
    while buf:
        if buf[0] == 0x55:
            if len(buf) < 3:
                break
            n = buf[1] | (buf[2] & 0x03) << 8
            if len(buf) < n:
                break
            items.append(bytes(buf[:n]))
            buf = buf[n:]
        elif buf[0] == ord("{"):
            try:
                obj, end = decoder.raw_decode(buf.decode("latin-1"))
            except ValueError:
                break
            items.append(obj)
            buf = buf[end:]
        else:
            raise AssertionError(f"unexpected byte {buf[0]:#x} from the client")
    return items, buf


def packet_fields(p):
    """(sender, receiver, type, set, id, sequence, payload) of a sealed DjiPacket."""
    assert len(p) >= 13 and p[0] == 0x55 and p[3] == crc8(p[:3]), p.hex()
    assert int.from_bytes(p[-2:], "little") == crc16(p[:-2]), p.hex()
    return p[4], p[5], p[8], p[9], p[10], int.from_bytes(p[6:8], "little"), p[11:-2]


class FakeYi(FakeTcpCamera):
    def __init__(self, answer=answer_with_token(5), slow_handshake=False):
        self.answer = answer  # request dict -> reply dict, raw bytes or None
        self.first_bytes = b""
        self.items = []  # (monotonic time, JSON dict or DjiPacket bytes)
        self.buf = b""
        super().__init__(slow_handshake)

    def on_bytes(self, data):
        if not self.first_bytes:
            self.first_bytes = data
        items, self.buf = split_stream(self.buf + data)
        now = time.monotonic()
        for item in items:
            with self.lock:
                self.items.append((now, item))
            if isinstance(item, dict):
                self._reply(item)

    def _reply(self, msg):
        reply = self.answer(msg) if self.answer else None
        if reply is None:
            return
        if isinstance(reply, dict):
            reply = json.dumps(reply).encode()
        self.send(reply)

    def requests(self):
        with self.lock:
            return [(t, i) for t, i in self.items if isinstance(i, dict)]

    def packets(self):
        with self.lock:
            return [i for _, i in self.items if isinstance(i, bytes)]

    def msg_ids(self):
        return [m.get("msg_id") for _, m in self.requests()]

    def wait_msg_id(self, msg_id, count=1, timeout=15):
        return wait_for(lambda: self.msg_ids().count(msg_id) >= count, timeout)

    def drop_connection(self):
        self.running = False
        if self.conn:
            self.conn.close()


def start_client(box, camera, daemon_port, *extra):
    return start_tcp_client(box, CLIENT, camera, daemon_port, *extra)


def start_rtsp_camera(port=554, slices=None):
    """The camera's stream at rtsp://192.168.42.1/live, on lo inside the sandbox;
    with `slices`, pictures of that many slices."""
    Box.add_address(VIDEO_ADDRESS)
    sliced = ["--slices", str(slices)] if slices else []
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(LIB, "rtsp_camera.py"), "--address",
                             VIDEO_ADDRESS, "--mount", "/live", *sliced, str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, text=True)
    OPEN.append(proc)
    line = proc.stdout.readline()
    assert line.strip() == "ready", line
    return proc
