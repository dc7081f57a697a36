"""A DJI camera on the box's USB device port, played through the fake
gadgetfs: the USB host side over the fake's unix socket (enumeration, bulk
out, bulk in, disconnect), and the camera's stream in each USB client's
framing (UsbLinkFrames 'U' CC type 'W', 'I' DJI packets, 'J' video)."""
import os
import struct
import threading
import time

from box import scaled, testtool, wait_for
from fakecam import dji_packet, fixture_packets
from fakeosmo import (attitude_packet as osmo_attitude, battery_packet as osmo_battery,
                      histogram_packet as osmo_histogram, settings_packet as osmo_settings,
                      ssd_packet as osmo_ssd, status_packet as osmo_status)
from usbhost import connect_host_socket

OP_CONNECT, OP_DISCONNECT, OP_SUSPEND, OP_CONTROL, OP_BULK_OUT, OP_BULK_IN, OP_STATE, OP_OUT_PENDING = range(1, 9)
SPEED_FULL, SPEED_HIGH = 2, 3
EP_OUT = 0x02  # camera to box
EP_IN = 0x86   # box to camera

PROGRAMS = {"pocket2": "cams/pocket2-usb-client", "pocket": "cams/pocket-usb-client",
            "phantom": "cams/phantom-usb-client", "osmo": "cams/osmo-usb-client"}
BRIDGE = {"pocket2": "phonetap", "pocket": "phonetap", "phantom": "tetherlink"}


SOCK = "/tmp/fakegadgetfs.sock"
# How long the camera waits for the box to answer a control request or to
# take a bulk transfer: a loaded machine may hold the client for seconds.
DEVICE_WAIT_MS = 10000


def device_wait():
    return int(scaled(DEVICE_WAIT_MS))


def gadget_env(sock):
    """The environment that puts the fake gadgetfs under a program."""
    return {"LD_PRELOAD": testtool("libfakegadgetfs.so"), "FAKE_GADGETFS_SOCK": sock,
            "FAKE_GADGETFS_DIR": "/tmp/fakegadgetfs"}


def start_usb_client(box, program, daemon_port, *extra):
    """A USB client under the fake gadgetfs, reporting to 127.0.0.1:daemon_port."""
    os.makedirs("/run/orvanta", exist_ok=True)
    if os.path.exists(SOCK):
        os.unlink(SOCK)
    env = gadget_env(SOCK)
    # The fake's interposer comes after the sanitizer runtime in the program.
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "detect_leaks=0") + ":verify_asan_link_order=0"
    return box.start(program, "-d", "127.0.0.1", "-s", str(daemon_port), *extra, env=env)


class HostChannel:
    """One connection to the fake's host socket; ops run one at a time."""

    def __init__(self, path, timeout=20):
        self.s = connect_host_socket(path, timeout)
        self.lock = threading.Lock()

    def op(self, op, address=0, argument=0, payload=b""):
        with self.lock:
            self.s.sendall(struct.pack("<BBxxII", op, address, argument, len(payload)) + payload)
            status, length = struct.unpack("<iI", self._read(8))
            return status, self._read(length)

    def _read(self, n):
        b = b""
        while len(b) < n:
            chunk = self.s.recv(n - len(b))
            if not chunk:
                raise ConnectionError("fake gadgetfs closed its socket")
            b += chunk
        return b

    def close(self):
        self.s.close()


def unit_frame(kind, payload):
    return b"\x55\xcc" + kind + b"\x57" + struct.pack("<H", len(payload)) + b"\x00\x00" + payload


def video_frames(model, unit, piece=4000):
    """The frames of one H.264 unit: the Pocket clients' and the wired Osmo's
    header frame and pieces, or the Phantom's one frame per unit."""
    if model == "phantom":
        return [unit_frame(b"J", unit)]
    n = len(unit)
    head = bytes([0, 0, 1, 0xFF, n & 0xFF, (n >> 8) & 0xFF, 0, (n >> 16) & 0xFF])
    head += bytes([0x90, 0x11]) + bytes(6) if model == "pocket2" else bytes(4)
    return [unit_frame(b"J", head)] + [unit_frame(b"J", unit[i:i + piece]) for i in range(0, n, piece)]


def telemetry_packets(model):
    if model == "osmo":
        return osmo_packets()
    if model == "phantom":
        status = dji_packet(53, 0, 0x02, 0x80, {11: 0x80, 15: 1, 20: struct.pack("<I", 12345), 44: 6})
        attitude = dji_packet(31, 0, 0x04, 0x05, {11: struct.pack("<h", 100), 15: struct.pack("<h", 900)})
        return [status, attitude]
    return fixture_packets(model)


def osmo_packets():
    return [osmo_status(), osmo_battery(), osmo_ssd(), osmo_attitude(), osmo_settings(), osmo_histogram()]


class FakeUsbCamera:
    """The camera as USB host. enumerate() connects and configures the box's
    gadget; send() pushes stream bytes; a reader thread keeps what the box
    writes to the camera."""

    def __init__(self, model, sock=SOCK):
        self.model = model
        self.sock = sock
        self.ctl = None
        self.reader = None
        self.received = []  # what the box wrote, one entry per bulk-in transfer
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._telemetry = None

    def enumerate(self, timeout=20, speed=SPEED_HIGH):
        if self.ctl is None:
            self.ctl = HostChannel(self.sock)
            self.reader = HostChannel(self.sock)
            threading.Thread(target=self._read_loop, daemon=True).start()
        assert wait_for(lambda: self.ctl.op(OP_CONNECT, argument=speed)[0] == 0, timeout), \
            "the gadget never became ready"
        device = self.control(0x80, 6, 0x0100, 0, 64)
        assert len(device) == 18
        head = self.control(0x80, 6, 0x0200, 0, 9)
        total = head[2] | head[3] << 8
        self.control(0x80, 6, 0x0200, 0, total)
        status, _ = self.ctl.op(OP_CONTROL, argument=device_wait(),
                                payload=struct.pack("<BBHHH", 0x00, 9, head[5], 0, 0))
        assert status == 2, status  # acknowledged

    def control(self, type_, request, value, index, length):
        status, answer = self.ctl.op(OP_CONTROL, argument=device_wait(),
                                     payload=struct.pack("<BBHHH", type_, request, value, index, length))
        assert status == 0, (request, value, status)
        return answer

    def disconnect(self):
        self.stop_telemetry()
        self.ctl.op(OP_DISCONNECT)

    def send(self, data):
        status, _ = self.ctl.op(OP_BULK_OUT, EP_OUT, device_wait(), data)
        return status == 0

    def send_units(self, units, fps=30):
        for u in units:
            self.send(b"".join(video_frames(self.model, u)))
            time.sleep(1.0 / fps)

    def start_telemetry(self, period=0.2):
        """Telemetry frames every `period` seconds until stopped: the camera
        stays heard."""
        self._stop.clear()
        frame = unit_frame(b"I", b"".join(telemetry_packets(self.model)))

        def run():
            while not self._stop.is_set():
                self.send(frame)
                self._stop.wait(period)

        self._telemetry = threading.Thread(target=run, daemon=True)
        self._telemetry.start()

    def stop_telemetry(self):
        self._stop.set()
        if self._telemetry:
            self._telemetry.join(timeout=5)

    def _read_loop(self):
        while True:
            try:
                status, data = self.reader.op(OP_BULK_IN, EP_IN, 200)
            except (ConnectionError, OSError):
                return
            if status == 0 and data:
                with self.lock:
                    self.received.append(data)
            elif status != 0:
                time.sleep(0.05)

    def dji_packets(self):
        """Every DjiPacket the box wrote so far (each transfer is one packet)."""
        with self.lock:
            return list(self.received)

    def close(self):
        self.stop_telemetry()
        for ch in (self.ctl, self.reader):
            if ch:
                ch.close()
