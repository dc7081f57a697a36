"""Checks what a reader of the video ring handed on against what the ringstepper
tool stored: every byte at its offset in the slot of its (frame number, chunk
index), and the slots strictly in the writer's order.

The stepper's payloads are 16-byte records (magic, run, frame, chunk, slots of
the unit, check, offset, payload length), so any piece of a copy longer than
31 bytes holds a whole record and can be placed; a shorter piece is placed as
the continuation of the slot before it.

    check = OrderCheck(whole_slots=True)   # ringreader --framed: one piece per slot
    check.feed(piece)                      # pieces in arrival order
    check.order_faults, check.torn, ...

Counts:
  slots, units       slots and units begun, in order
  lost_units         units never seen between two that were (a lapped reader)
  cut_units          units handed on without some of their slots
  order_faults       slots (or repeated bytes) at or before the newest already
                     handed on: never allowed
  torn               pieces with bytes that differ from what the writer stored
                     at their place, or (whole_slots) a slot whose length is not
                     the writer's: never allowed
  cut_slots          slots whose bytes are not all there, in order, or pieces
                     that cannot be placed: a tear at a piece boundary, or a
                     datagram lost on the way (see udp_drops)
"""
import struct
import time

RECORD = 16
MAGIC0, MAGIC7 = 0xA5, 0x3C
_HEAD = struct.Struct("<BBHBBBBII")
_OFFSETS = b"".join(struct.pack("<I", o) for o in range(0, 300016, RECORD))


def _check_byte(b):
    c = 0x5A
    for k in (0, 1, 2, 3, 4, 5, 12, 13, 14, 15):
        c ^= b[k]
    return c


def payload(run, frame, chunk, slots, length):
    """The bytes the stepper stores in a slot."""
    n = (length + RECORD - 1) // RECORD
    head = bytearray(struct.pack("<BBHBBBB", MAGIC0, run, frame, chunk, slots, 0, MAGIC7) + bytes(4)
                     + struct.pack("<I", length))
    head[6] = _check_byte(head)
    out = bytearray(n * RECORD)
    for k in range(RECORD):
        if 8 <= k < 12:
            out[k::RECORD] = _OFFSETS[k - 8:4 * n:4]
        else:
            out[k::RECORD] = bytes([head[k]]) * n
    return bytes(out[:length])


def _record_at(piece, at):
    """(run, frame, chunk, slots, offset, length) of a valid record at `at`, or None."""
    m0, run, frame, chunk, slots, check, m7, offset, length = _HEAD.unpack_from(piece, at)
    if m0 != MAGIC0 or m7 != MAGIC7 or offset % RECORD or offset >= length:
        return None
    if check != _check_byte(piece[at:at + RECORD]):
        return None
    return run, frame, chunk, slots, offset, length


def identify(piece):
    """(run, frame, chunk, slots, length, start) of the first whole record in
    the piece, `start` being the piece's offset in the slot; None when the
    piece holds no whole record."""
    for a in range(min(RECORD, len(piece) - RECORD + 1)):
        r = _record_at(piece, a)
        if r:
            run, frame, chunk, slots, offset, length = r
            return run, frame, chunk, slots, length, offset - a
    return None


def _newer(a, b):
    """True when slot key a = (run, frame, chunk) comes after b in the writer's
    order (frame numbers in serial-number order, u16)."""
    if a[0] != b[0]:
        return a[0] > b[0]
    d = (a[1] - b[1]) & 0xFFFF
    if d == 0:
        return a[2] > b[2]
    return d < 0x8000


class OrderCheck:
    def __init__(self, whole_slots=False):
        self.whole_slots = whole_slots
        self.slots = self.units = self.lost_units = self.cut_units = 0
        self.order_faults = self.torn = self.cut_slots = 0
        self.faults = []  # a few (what, detail) for messages
        self.unit_times = []  # (monotonic time, run, frame) of each unit begun
        self.newest = None  # (run, frame, chunk) of the newest slot begun
        self.newest_slots = 0  # slots of the newest unit
        self.next_chunk = 0  # chunk index that continues the newest unit
        self.unit_cut = False  # a slot of the newest unit was missed
        self.cur = None  # the slot being received: [key, slots, length, end, out of order]
        self._expected = (None, b"")

    def _note(self, what, detail):
        if len(self.faults) < 20:
            self.faults.append((what, detail))

    def _bytes_of(self, key, slots, length):
        if self._expected[0] != (key, slots, length):
            self._expected = ((key, slots, length), payload(key[0], key[1], key[2], slots, length))
        return self._expected[1]

    def feed(self, piece, t=None):
        if not piece:
            return
        cur = self.cur
        if cur and not self.whole_slots and cur[3] < cur[2]:
            want = self._bytes_of(cur[0], cur[1], cur[2])[cur[3]:cur[3] + len(piece)]
            if piece == want:
                cur[3] += len(piece)
                return
        ident = identify(piece)
        if ident is None:
            self.cut_slots += 1
            self._note("unplaced", len(piece))
            return
        run, frame, chunk, slots, length, start = ident
        key = (run, frame, chunk)
        end = start + len(piece)
        want = self._bytes_of(key, slots, length)
        if start < 0 or end > length or piece != want[start:end]:
            self.torn += 1
            self._note("torn", (key, start, len(piece)))
        elif self.whole_slots and (start != 0 or end != length):
            self.torn += 1
            self._note("length", (key, len(piece), length))
        if cur and cur[0] == key:
            if start > cur[3]:
                self.cut_slots += 1
                self._note("hole", (key, cur[3], start))
            elif start < cur[3] and not cur[4]:
                self.order_faults += 1
                self._note("repeated", (key, start, cur[3]))
            cur[3] = max(cur[3], end)
            return
        if cur and cur[3] < cur[2] and not cur[4]:
            self.cut_slots += 1
            self._note("cut", (cur[0], cur[3], cur[2]))
        if self.newest is not None and not _newer(key, self.newest):
            self.order_faults += 1
            self._note("older", (key, self.newest))
            self.cur = [key, slots, length, end, True]
            return
        if start != 0:
            self.cut_slots += 1
            self._note("headless", (key, start))
        self._begin_slot(key, slots, t)
        self.cur = [key, slots, length, end, False]

    def _begin_slot(self, key, slots, t):
        self.slots += 1
        old = self.newest
        self.newest = key
        if old is not None and old[:2] == key[:2]:
            self.unit_cut |= key[2] != self.next_chunk
            self.next_chunk = key[2] + 1
            return
        if old is not None:
            self.cut_units += self.unit_cut or self.next_chunk < self.newest_slots
            if old[0] == key[0]:
                self.lost_units += ((key[1] - old[1]) & 0xFFFF) - 1
            else:
                self.lost_units += key[1]
        self.newest_slots = slots
        self.next_chunk = key[2] + 1
        self.unit_cut = key[2] != 0
        self.units += 1
        self.unit_times.append((time.monotonic() if t is None else t, key[0], key[1]))

    def units_since(self, t, run=None):
        return sum(1 for u in self.unit_times if u[0] >= t and (run is None or u[1] == run))

    def summary(self):
        return (f"{self.slots} slots, {self.units} units, {self.lost_units} lost, {self.cut_units} cut; "
                f"{self.order_faults} order faults, {self.torn} torn, {self.cut_slots} cut slots; "
                f"first faults {self.faults[:8]}")


def read_framed(stream, check):
    """Feeds the slots of `ringreader --framed` to the check as they come."""
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (n,) = struct.unpack("<I", head)
        data = stream.read(n)
        if len(data) < n:
            return
        check.feed(data)


def udp_drops():
    """Datagrams this network namespace's UDP sockets dropped for a full
    receive buffer (/proc/net/snmp RcvbufErrors)."""
    with open("/proc/net/snmp") as f:
        rows = [l.split() for l in f if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])
