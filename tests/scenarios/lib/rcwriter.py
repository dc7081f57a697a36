"""The outside `rc` program played by the rcwriter test tool: raw channel
values and receiver update times written into the RC segment, row by row.

    rc = RcWriter(box)              # started with a script on its stdin
    rc.set(1, 3, 1500)              # receiver 1, channel 3, raw 1500, now
    rc.silent(1); rc.alive(1)       # stop / resume renewing RC1's time
    rc.play("0 1 1 1000\\n200 1 1 2000\\n")   # timed rows (ms since start)

Rows take effect in order; each applied row is echoed with its monotonic
time in microseconds (`applied()`)."""
import json
import mmap
import os
import struct
import subprocess
import threading

from box import testtool, wait_for

SEGMENT = "/dev/shm/shared_rc_raw"
SEGMENT_SIZE = 1504
OUTPUTS = 1040  # the function outputs, a double per RcFunction
CHANNEL = struct.Struct("<HHHHB7xdBxHHBx")
CHANNEL_FIELDS = "raw min max c i val f d l e".split()


def rc_channels(*functions):
    """An `rc1_channels` value: channel n + 1 drives functions[n], 1000..2000
    around 1500."""
    return json.dumps([{"ch": n + 1, "min": 1000, "c": 1500, "max": 2000, "l": 100, "f": f}
                       for n, f in enumerate(functions)], separators=(",", ":"))


class RcWriter:
    def __init__(self, box, period_ms=20):
        self.proc = box.start(testtool("rcwriter"), "--period", str(period_ms), "-",
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE).proc
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.decode().rstrip("\n"))

    def row(self, text, wait=True):
        n = len(self.applied())
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        if wait:
            assert wait_for(lambda: len(self.applied()) > n), text

    def play(self, script):
        """Timed rows; returns at once (see applied())."""
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()

    def set(self, rx, ch, value):
        self.row(f"- {rx} {ch} {value}")

    def silent(self, rx):
        self.row(f"- {rx} silent")

    def alive(self, rx):
        self.row(f"- {rx} alive")

    def applied(self):
        """(monotonic microseconds, row text) of every row applied so far."""
        with self.lock:
            out = []
            for line in self.lines:
                _, t, rest = line.split(" ", 2)
                out.append((int(t), rest))
            return out


class RcSegment:
    """Read access to the RC segment's fields."""

    def __init__(self):
        fd = os.open(SEGMENT, os.O_RDWR)
        self.mm = mmap.mmap(fd, SEGMENT_SIZE)
        os.close(fd)

    def state(self, rx):
        return self.mm[rx - 1]

    def channel(self, rx, ch):
        off = 16 + ((rx - 1) * 16 + ch - 1) * 32
        return dict(zip(CHANNEL_FIELDS, CHANNEL.unpack_from(self.mm, off)))

    def output(self, function):
        return struct.unpack_from("<d", self.mm, 1040 + 8 * function)[0]

    def write_output(self, function, value):
        struct.pack_into("<d", self.mm, 1040 + 8 * function, value)

    def write_raw_by_function(self, function, value):
        struct.pack_into("<H", self.mm, 1408 + 2 * function, value)

    def raw_by_function(self, function):
        return struct.unpack_from("<H", self.mm, 1408 + 2 * function)[0]


def set_rc_outputs(values):
    """Writes RC function outputs (function number -> value) into the RC segment."""
    fd = os.open(SEGMENT, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        if os.fstat(fd).st_size < SEGMENT_SIZE:
            os.ftruncate(fd, SEGMENT_SIZE)
        with mmap.mmap(fd, SEGMENT_SIZE) as m:
            for fn, v in values.items():
                struct.pack_into("<d", m, OUTPUTS + 8 * fn, float(v))
    finally:
        os.close(fd)
