"""An Android phone on an emulated USB host port, for programs run under
umockdev's preload library: a root hub and a phone in umockdev's sysfs, and a
usbfs device node whose ioctls (URB submit, reap and discard, interface claims)
are answered here. The phone answers the accessory requests, drops off the bus
after the start request and comes back as 18D1:2D01, and then carries bulk
data both ways. Everything a program sends it is recorded.

umockdev's testbed works only in a process that runs under its preload
library itself, so the phone is a process of its own (`python3 fakeandroid.py
MODE` under LD_PRELOAD), driven through AndroidPhone over its stdin/stdout."""
import json
import os
import subprocess
import struct
import sys
import threading
import time

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

PRELOAD = "libumockdev-preload.so.0"
# Keeps ThreadSanitizer's start-up from turning umockdev off in the programs
# (tests/tools/umockdevshim).
SHIM = os.path.join(os.environ.get("ORV_TESTTOOLS", ""), "libumockdevshim.so")
SLOW_SWITCH_S = 3.5

# usbdevfs ioctl numbers on 64-bit Linux.
SUBMITURB = 0x8038550A
DISCARDURB = 0x550B
REAPURB = 0x4008550C
REAPURBNDELAY = 0x4008550D
CLAIMINTERFACE = 0x8004550F
RELEASEINTERFACE = 0x80045510
DISCONNECT_CLAIM = 0x8108551B
GET_CAPABILITIES = 0x8004551A

URB_TYPE_CONTROL = 2
URB_TYPE_BULK = 3
URB_SIZE = 56
EPIPE, ENOENT, EAGAIN, EINVAL, ENODEV = 32, 2, 11, 22, 19

# The accessory interface's endpoints; not the 0x81/0x01 pair that the adb
# interface beside it has, so a program that assumes 0x81 reads from adb.
ACC_IN, ACC_OUT = 0x83, 0x02


def _device_descriptor(vendor, product, dev_class=0):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, dev_class, 0, 0, 64,
                       vendor, product, 0x0100, 0, 0, 0, 1)


def _interface(number, cls, sub, proto, endpoints):
    out = struct.pack("<BBBBBBBBB", 9, 4, number, 0, len(endpoints), cls, sub, proto, 0)
    for addr, attr in endpoints:
        out += struct.pack("<BBBBHB", 7, 5, addr, attr, 512, 0)
    return out


def _config(interfaces):
    body = b"".join(interfaces)
    return struct.pack("<BBHBBBBB", 9, 2, 9 + len(body), len(interfaces), 1, 0, 0x80, 50) + body


HUB_DESCRIPTORS = _device_descriptor(0x1D6B, 0x0002, dev_class=9) + _config(
    [_interface(0, 9, 0, 0, [(0x81, 3)])])
# A phone with MTP before the switch, as most phones come.
PHONE_DESCRIPTORS = _device_descriptor(0x04E8, 0x6860) + _config(
    [_interface(0, 6, 1, 1, [(0x81, 2), (0x01, 2), (0x82, 3)])])
ACCESSORY_DESCRIPTORS = _device_descriptor(0x18D1, 0x2D01) + _config(
    [_interface(0, 0xFF, 0xFF, 0, [(0x84, 3), (ACC_IN, 2), (ACC_OUT, 2)]),
     _interface(1, 0xFF, 0x42, 1, [(0x01, 2), (0x81, 2)])])


class _Node(UMockdev.IoctlBase):
    """The usbfs node of one device; URBs complete into a queue that the
    client reaps."""

    def __init__(self, phone, name):
        super().__init__()
        self.phone = phone
        self.name = name
        self.lock = threading.Lock()
        self.done = []       # reapable (urb data, status, actual length)
        self.pending_in = []  # bulk IN URBs waiting for data
        self.gone = False
        self.in_gone = False  # IN transfers fail as from a vanished device
        self.keep = []

    def do_handle_ioctl(self, client):
        req = client.get_request()
        arg = client.get_arg()
        ph = self.phone
        if self.gone:
            client.complete(-1, ENODEV)
            return True
        ph.record(("ioctl", self.name, req))
        if req == SUBMITURB:
            urb = arg.resolve(0, URB_SIZE)
            raw = urb.retrieve()
            if self.in_gone and raw[0] == URB_TYPE_BULK and raw[1] & 0x80:
                client.complete(-1, ENODEV)
                return True
            self.keep.append(urb)
            self._submit(urb)
            client.complete(0, 0)
        elif req in (REAPURB, REAPURBNDELAY):
            with self.lock:
                item = self.done.pop(0) if self.done else None
            if item is None:
                client.complete(-1, EAGAIN)
                return True
            urb, status, actual = item
            urb.update(4, struct.pack("<i", status))
            urb.update(28, struct.pack("<i", actual))
            arg.resolve(0, 8).set_ptr(0, urb)
            client.complete(0, 0)
        elif req == DISCARDURB:
            addr = int.from_bytes(arg.retrieve()[:8], "little")
            with self.lock:
                hit = [u for u in self.pending_in if u[0].client_addr == addr]
                for u in hit:
                    self.pending_in.remove(u)
                    self.done.append((u[0], -ENOENT, 0))
            client.complete(0 if hit else -1, 0 if hit else EINVAL)
        elif req in (CLAIMINTERFACE, DISCONNECT_CLAIM, RELEASEINTERFACE):
            number = struct.unpack("<I", arg.resolve(0, 4).retrieve()[:4])[0]
            kind = "release" if req == RELEASEINTERFACE else "claim"
            ph.record((kind, self.name, number))
            client.complete(0, 0)
        elif req == GET_CAPABILITIES:
            arg.resolve(0, 4).update(0, struct.pack("<I", 0))
            client.complete(0, 0)
        else:
            client.complete(0, 0)
        return True

    def _submit(self, urb):
        raw = urb.retrieve()
        utype, endpoint = raw[0], raw[1]
        length = struct.unpack("<i", raw[24:28])[0]
        buf = urb.resolve(16, length) if length > 0 else None
        self.keep.append(buf)
        if utype == URB_TYPE_CONTROL:
            status, actual = self.phone.control(self.name, buf.retrieve()[:length], buf)
            with self.lock:
                self.done.append((urb, status, actual))
        elif utype == URB_TYPE_BULK and endpoint & 0x80:
            with self.lock:
                self.pending_in.append((urb, buf, length, endpoint))
            self.phone.feed()
        elif utype == URB_TYPE_BULK:
            data = buf.retrieve()[:length] if buf else b""
            status = self.phone.bulk_out(endpoint, data)
            with self.lock:
                self.done.append((urb, status, len(data) if status == 0 else 0))
        else:
            with self.lock:
                self.done.append((urb, -EPIPE, 0))


class FakeAndroid:
    """mode: "phone" (needs switching), "accessory" (already switched),
    "protocol0" (answers protocol 0), "stall" (no accessory support),
    "none" (the root hub alone), "slow" (needs switching and comes back as
    an accessory only after SLOW_SWITCH_S), "gone" (drops off the bus on the
    switch and never comes back)."""

    def __init__(self, mode="phone", protocol=2):
        self.mode = mode
        self.protocol = 0 if mode == "protocol0" else protocol
        self.events = []
        self.out = bytearray()
        self.out_sizes = []
        self.in_queue = bytearray()
        self.fail_writes = False
        self.lock = threading.Lock()
        self.tb = UMockdev.Testbed.new()
        self.hub = self._add("usb1", None, 1, HUB_DESCRIPTORS)
        self.nodes = {"hub": _Node(self, "hub")}
        self.tb.attach_ioctl("/dev/bus/usb/001/001", self.nodes["hub"])
        if mode != "none":
            accessory = mode == "accessory"
            self._plug("accessory" if accessory else "phone", 3 if accessory else 2)

    def env(self):
        return {"LD_PRELOAD": PRELOAD, "UMOCKDEV_DIR": self.tb.get_root_dir()}

    def _add(self, name, parent, devnum, descriptors):
        syspath = (parent or "/sys/devices") + "/" + name
        dev = "bus/usb/001/%03d" % devnum
        record = "\n".join([
            "P: " + syspath[len("/sys"):],
            "N: %s=%s" % (dev, descriptors.hex().upper()),
            "E: DEVNAME=/dev/" + dev,
            "E: DEVTYPE=usb_device",
            "E: SUBSYSTEM=usb",
            "E: BUSNUM=001",
            "E: DEVNUM=%03d" % devnum,
            "A: busnum=1\\n",
            "A: devnum=%d\\n" % devnum,
            "A: speed=480\\n",
            "A: bConfigurationValue=1\\n",
            "A: dev=189:%d\\n" % (devnum - 1),
            "H: descriptors=" + descriptors.hex().upper(),
            ""])
        self.tb.add_from_string(record)
        return syspath

    def _plug(self, name, devnum):
        descriptors = ACCESSORY_DESCRIPTORS if name == "accessory" else PHONE_DESCRIPTORS
        self.dev = self._add("1-1", self.hub, devnum, descriptors)
        node = _Node(self, name)
        self.nodes[name] = node
        self.tb.attach_ioctl("/dev/bus/usb/001/%03d" % devnum, node)
        self.tb.uevent(self.dev, "add")

    def _reenumerate(self):
        time.sleep(0.3)
        self.nodes["phone"].gone = True
        self.tb.uevent(self.dev, "remove")
        self.tb.remove_device(self.dev)
        if self.mode == "gone":
            return
        if self.mode == "slow":
            time.sleep(SLOW_SWITCH_S - 0.3)
        self._plug("accessory", 3)

    def unplug(self):
        """The accessory drops off the bus as its reads see it: waiting and
        later IN URBs fail with ENODEV. Writes still succeed, so a program
        that keeps writing can only learn of the loss from its reads."""
        node = self.nodes["accessory"]
        with node.lock:
            node.in_gone = True
            for urb, _, _, _ in node.pending_in:
                node.done.append((urb, -ENODEV, 0))
            node.pending_in.clear()

    def record(self, event):
        with self.lock:
            self.events.append(event)

    def control(self, node, buf, data):
        """Answers one control URB; returns (status, actual length)."""
        rtype, req, value, index, length = struct.unpack("<BBHHH", buf[:8])
        payload = buf[8:8 + length] if not rtype & 0x80 else b""
        self.record(("control", node, rtype, req, value, index, payload))
        if self.mode == "stall" and rtype & 0x60 == 0x40:
            return -EPIPE, 0
        if (rtype, req) == (0xC0, 51):
            data.update(8, struct.pack("<H", self.protocol)[:length])
            return 0, min(length, 2)
        if (rtype, req) == (0x40, 53) and node == "phone":
            threading.Thread(target=self._reenumerate, daemon=True).start()
        return 0, len(payload)

    def bulk_out(self, endpoint, data):
        with self.lock:
            self.out_sizes.append((endpoint, len(data)))
            if self.fail_writes:
                return -EPIPE
            self.out += data
        return 0

    def push_in(self, data):
        with self.lock:
            self.in_queue += data
        self.feed()

    def feed(self):
        """Completes waiting IN URBs from the queued bytes."""
        node = self.nodes.get("accessory")
        if node is None:
            return
        with self.lock, node.lock:
            while self.in_queue and node.pending_in:
                urb, buf, length, endpoint = node.pending_in.pop(0)
                piece = bytes(self.in_queue[:length])
                del self.in_queue[:len(piece)]
                buf.update(0, piece)
                node.done.append((urb, 0, len(piece)))
                self.events.append(("in", endpoint, len(piece)))

    def state(self):
        with self.lock:
            events = [[x.hex() if isinstance(x, bytes) else x for x in e] for e in self.events]
            return {"events": events, "out": bytes(self.out).hex(), "out_sizes": self.out_sizes}


def _serve(mode):
    phone = FakeAndroid(mode)
    print("ready", phone.tb.get_root_dir(), flush=True)
    for line in sys.stdin:
        cmd, _, arg = line.strip().partition(" ")
        if cmd == "in":
            phone.push_in(bytes.fromhex(arg))
            print("ok", flush=True)
        elif cmd == "fail_writes":
            phone.fail_writes = True
            print("ok", flush=True)
        elif cmd == "unplug":
            phone.unplug()
            print("ok", flush=True)
        elif cmd == "state":
            print(json.dumps(phone.state()), flush=True)


class AndroidPhone:
    """The test's side of a FakeAndroid process."""

    def __init__(self, mode="phone"):
        env = dict(os.environ, LD_PRELOAD=PRELOAD)
        env.pop("UMOCKDEV_DIR", None)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), mode], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
        word, _, self.root = self.proc.stdout.readline().strip().partition(" ")
        assert word == "ready", "the fake phone did not start"

    def env(self):
        """The environment of a program that is to see the phone (and nothing else)."""
        asan = os.environ.get("ASAN_OPTIONS", "")
        return {"LD_PRELOAD": SHIM + " " + PRELOAD, "UMOCKDEV_DIR": self.root,
                # The preload library comes before the sanitizer's runtime.
                "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def _ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def push_in(self, data):
        self._ask("in " + data.hex())

    def fail_writes(self):
        self._ask("fail_writes")

    def unplug(self):
        self._ask("unplug")

    def state(self):
        st = json.loads(self._ask("state"))
        st["out"] = bytes.fromhex(st["out"])
        return st

    def controls(self):
        return [tuple(e[1:]) for e in self.state()["events"] if e[0] == "control"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


if __name__ == "__main__":
    _serve(sys.argv[1])
