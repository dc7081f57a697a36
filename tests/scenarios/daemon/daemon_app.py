"""A fake app on loopback and helpers to run control-daemon in the sandbox."""
import json
import os
import socket
import struct
import time

from box import udp_socket, wait_for

DAEMON = "daemon/control-daemon"
CONFIG = "/run/orvanta/config.conf"
APP_PORT = 5252
MIRROR_PORT = 5253
HEADER = struct.Struct("<BBHII")
STATUS = struct.Struct("<7B2i4B3BBIIi6B")
STATUS_FIELDS = (
    "type app_type flags client_count links source_found outputs rtmp_seconds recorder_info "
    "rc1_state rc2_state osd cpu_temperature version_major version_minor version_patch "
    "recording_place free_mb srt_seconds rtsp_seconds automove_enabled automove_index "
    "automove_count automove_nearest data_found video_found").split()
assert STATUS.size == 41


def write_config(settings):
    """Writes the configuration copy the daemon loads at start (CR-free form)."""
    os.makedirs(os.path.dirname(CONFIG), exist_ok=True)
    with open(CONFIG, "w") as f:
        for key, value in settings.items():
            f.write(f"{key}={value}\n")


def start_daemon(box, settings=None, ready="GPIO subsystem init done", env=None):
    if settings is not None:
        write_config(settings)
    d = box.start(DAEMON, env=env)
    assert d.wait_log(ready, timeout=10), d.stderr_text()
    return d


def packet(payload, kind=0, seq=0):
    return HEADER.pack(0x52, kind, len(payload), seq, 1) + payload


def split(datagram):
    magic, kind, length, seq, one = HEADER.unpack_from(datagram)
    return {"magic": magic, "kind": kind, "length": length, "seq": seq, "one": one,
            "payload": datagram[HEADER.size:]}


def status_fields(payload):
    assert len(payload) == STATUS.size and payload[0] == 4, payload
    return dict(zip(STATUS_FIELDS, STATUS.unpack(payload)))


class App:
    """One app: a UDP socket on loopback that talks to the daemon on 5252."""

    def __init__(self, port=0, timeout=1.0):
        self.sock = udp_socket(port, timeout=timeout)
        self.port = self.sock.getsockname()[1]

    def send(self, payload, raw=False):
        self.sock.sendto(payload if raw else packet(payload), ("127.0.0.1", APP_PORT))

    def hello(self, no_media=False):
        self.send(bytes([2, 1 if no_media else 0]))

    def bye(self):
        self.send(bytes([3]))

    def receive(self, timeout=1.0):
        """Next datagram from the daemon split into header and payload, or None."""
        self.sock.settimeout(timeout)
        try:
            data, src = self.sock.recvfrom(70000)
        except socket.timeout:
            return None
        assert src == ("127.0.0.1", APP_PORT), src
        return split(data)

    def drain(self):
        while self.receive(timeout=0.05):
            pass

    def discovery(self, timeout=1.0):
        """Sends a discovery request; the first discovery reply (44 bytes, type 1)."""
        self.drain()
        self.send(bytes([0]))
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            p = self.receive(timeout=max(0.01, end - time.monotonic()))
            if p and p["payload"][:1] == b"\x01":
                return p
        return None

    def statuses(self, seconds):
        """Status packets received during `seconds`, as (monotonic time, header, fields)."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            p = self.receive(timeout=max(0.01, end - time.monotonic()))
            if p and p["payload"][:1] == b"\x04":
                out.append((time.monotonic(), p, status_fields(p["payload"])))
        return out

    def next_status(self, timeout=2.0):
        s = self.statuses_until(1, timeout)
        return s[0][2] if s else None

    def statuses_until(self, count, timeout):
        out = []
        end = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < end:
            p = self.receive(timeout=max(0.01, end - time.monotonic()))
            if p and p["payload"][:1] == b"\x04":
                out.append((time.monotonic(), p, status_fields(p["payload"])))
        return out

    def close(self):
        self.sock.close()


class Mirror(App):
    """The local listener on 127.0.0.1:5253 that receives every kind-0 broadcast."""

    def __init__(self):
        super().__init__(MIRROR_PORT)


def fresh_status(mirror, pred=lambda s: True, timeout=5.0):
    """The first status packet after the current moment that satisfies pred."""
    mirror.drain()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        s = mirror.next_status(timeout=max(0.05, end - time.monotonic()))
        if s and pred(s):
            return s
    return None


def clients_json_text():
    """The file as written, byte for byte, or None when it is missing."""
    try:
        with open("/run/orvanta/clients.json") as f:
            return f.read()
    except OSError:
        return None


def clients_json():
    try:
        return json.loads(clients_json_text())
    except (TypeError, ValueError):
        return None


def wait_clients(pred, timeout=10.0):
    """The client list once pred accepts it (it may be empty), or None on timeout."""
    def check():
        c = clients_json()
        return (c,) if c is not None and pred(c) else None
    r = wait_for(check, timeout)
    return r[0] if r else None
