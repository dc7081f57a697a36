"""The USB host side of the fake gadgetfs (tests/tools/fakegadgetfs).

A program of the system runs with the fake preloaded (fake_gadget_env) and
presents itself as a USB device on what it takes for /dev/gadget; a UsbHost
plays the camera that enumerates it, pushes bulk data and reads what it wrote,
over the unix socket the fake serves inside that program.
"""
import os
import socket
import struct
import time

from box import scaled

TESTTOOLS = os.environ.get("ORV_TESTTOOLS", "")

FULL_SPEED = 2
HIGH_SPEED = 3
SPEEDS = {"full": FULL_SPEED, "high": HIGH_SPEED}

DATA, STALL, ACK = 0, 1, 2
RESULTS = {DATA: "data", STALL: "stall", ACK: "ack", -1: "refused", -2: "timeout"}

BULK_IN = 0x86   # the gadget's IN endpoint: the device writes, the host reads
BULK_OUT = 0x02  # the gadget's OUT endpoint: the host writes

(_CONNECT, _DISCONNECT, _SUSPEND, _CONTROL, _BULK_OUT, _BULK_IN,
 _STATE, _OUT_PENDING, _FAIL_READ) = range(1, 10)


def fake_gadget_env(sock="/tmp/fakegadgetfs.sock", directory="/tmp/fakegadgetfs",
                    controller=None, endpoints=None):
    """Environment for a program that should meet the fake instead of /dev/gadget."""
    lib = os.path.join(TESTTOOLS, "libfakegadgetfs.so")
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {
        "LD_PRELOAD": lib,
        "FAKE_GADGETFS_SOCK": sock,
        "FAKE_GADGETFS_DIR": directory,
        # The preloaded fake comes before the sanitizer's runtime.
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0",
    }
    if controller:
        env["FAKE_GADGETFS_UDC"] = controller
    if endpoints:
        env["FAKE_GADGETFS_EPS"] = " ".join(endpoints)
    return env


def connect_host_socket(path, wait=10.0):
    """A connection to the fake's host socket, tried until `wait` seconds
    have passed: the program that serves it may still be starting (no
    socket yet), or be an earlier run's socket that nobody listens on."""
    end = time.monotonic() + scaled(wait)
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


class UsbHost:
    def __init__(self, sock="/tmp/fakegadgetfs.sock", wait=10.0):
        self.s = connect_host_socket(sock, wait)

    def close(self):
        self.s.close()

    def _recv(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise ConnectionError("fake gadgetfs went away")
            out += chunk
        return out

    def _call(self, op, address=0, argument=0, payload=b""):
        self.s.sendall(struct.pack("<BBHII", op, address, 0, argument, len(payload)) + payload)
        status, length = struct.unpack("<iI", self._recv(8))
        return status, self._recv(length)

    def connect(self, speed="high"):
        return self._call(_CONNECT, argument=SPEEDS.get(speed, speed))[0]

    def disconnect(self):
        return self._call(_DISCONNECT)[0]

    def suspend(self):
        return self._call(_SUSPEND)[0]

    def control(self, request_type, request, value=0, index=0, length=0, timeout_ms=3000):
        """One control request: (result, data) with result DATA, STALL, ACK, -1 or -2."""
        setup = struct.pack("<BBHHH", request_type, request, value, index, length)
        return self._call(_CONTROL, argument=int(scaled(timeout_ms)), payload=setup)

    def get_descriptor(self, kind, index=0, length=255, language=0):
        return self.control(0x80, 6, (kind << 8) | index, language, length)

    def set_configuration(self, value):
        return self.control(0x00, 9, value)[0]

    def enumerate(self, speed="high"):
        """Connect and enumerate as a host does; returns what it learnt. Raises
        when a step is refused."""
        if self.connect(speed) != 0:
            raise RuntimeError("connect refused: the device has not set up its control file")
        r, device = self.get_descriptor(1, length=64)
        if r != DATA:
            raise RuntimeError("device descriptor: " + RESULTS[r])
        r, head = self.get_descriptor(2, length=9)
        if r != DATA or len(head) < 9:
            raise RuntimeError("configuration header: " + RESULTS[r])
        total = struct.unpack_from("<H", head, 2)[0]
        r, config = self.get_descriptor(2, length=total)
        strings = {}
        r, langs = self.get_descriptor(3, 0)
        language = struct.unpack_from("<H", langs, 2)[0] if r == DATA and len(langs) >= 4 else 0x0409
        for index in (device[14], device[15], device[16], config[6]):
            r, s = self.get_descriptor(3, index, language=language)
            if r == DATA and index:
                strings[index] = s[2:].decode("utf-16-le")
        if self.set_configuration(config[5]) != ACK:
            raise RuntimeError("SET_CONFIGURATION refused")
        vendor, product = struct.unpack_from("<HH", device, 8)
        return {"device": device, "config": config, "strings": strings,
                "vendor": vendor, "product": product, "configuration": config[5]}

    def bulk_out(self, data, address=BULK_OUT, timeout_ms=3000):
        """Bytes to the device's OUT endpoint (cut into packets of the speed)."""
        return self._call(_BULK_OUT, address, int(scaled(timeout_ms)), bytes(data))[0]

    def bulk_in(self, address=BULK_IN, timeout_ms=3000):
        """One write of the device on its IN endpoint, or None."""
        status, data = self._call(_BULK_IN, address, int(scaled(timeout_ms)))
        return data if status == 0 else None

    def read_in(self, size, address=BULK_IN, timeout_ms=3000):
        """Writes of the device until `size` bytes came or one wait timed out."""
        out = b""
        while len(out) < size:
            chunk = self.bulk_in(address, timeout_ms)
            if chunk is None:
                break
            out += chunk
        return out

    def out_pending(self, address=BULK_OUT):
        return self._call(_OUT_PENDING, address)[0]

    def fail_read(self, errno_value, address=BULK_OUT):
        """The device's next read on that endpoint fails with errno_value."""
        return self._call(_FAIL_READ, address, errno_value)[0]

    def state(self):
        return self._call(_STATE)[1].decode()
