"""WebSocket viewers of ws-video-server that come, go and fall behind while a
writer stores a clip in the ring in one of the shapes that the camera
clients and the outside transcoder store; each binary message a viewer got
is found among the clip's access units and what each got is decoded, so
that a test sees old, missing, broken or partial video."""
import os
import re
import socket
import subprocess
import threading
import time

from box import scaled, testtool, wait_for
from conftest import attached, listening
from h264 import nal_type, split_access_units, split_nals

FPS = 30
GOP = 15
PICTURES = 420


def three_byte(data):
    data = data.replace(b"\x00\x00\x00\x01", b"\x00\x00\x01")
    assert b"\x00\x00\x00\x01" not in data
    return data


# A user-data SEI of our own, put before the SPS of every key frame.
LEADING_SEI = b"\x00\x00\x00\x01\x06\x05\x18" + b"ORVANTA-SEI-LEAD" + b"key....." + b"\x80"


def sei_led(data):
    """x264's key frames begin with their SPS."""
    return data.replace(b"\x00\x00\x00\x01\x67", LEADING_SEI + b"\x00\x00\x00\x01\x67")


def sps_27(data):
    """SPS NAL units with header byte 0x27, the one the server reads a picture size from."""
    return data.replace(b"\x00\x00\x00\x01\x67", b"\x00\x00\x00\x01\x27")


# The resolution-change clip switches from 640x360 to 480x270 at this picture.
RESIZED_AT = 150

# Clip variants that are encoded: picture size, x264 options, B-frames.
VARIANTS = {
    "plain": ("640x360", "", 0),
    "aud": ("640x360", ":aud=1", 0),
    "bframes": ("640x360", "", 2),
    # Small pictures of 4 slices: a 1,300-byte piece holds the starts of several.
    "slices": ("320x180", ":slices=4", 0),
    "tiny": ("160x90", "", 0),
}
# Variants rewritten from the plain stream (the resolution change from its own).
REWRITTEN = {"3byte": three_byte, "sei": sei_led, "resize": sps_27}

# Pieces of the stream as the camera clients and the outside transcoder
# store them: (ringwriter options, clip variant, Mbit/s). At 20 Mbit/s a
# viewer that stops reading for 3 s passes the server's queue bound (after
# the socket's buffers have filled) and is behind for less than the time
# after which it would be closed. Small pieces come at a camera's rate, so
# that the ring's 200 slots hold about a second and a loaded machine does
# not have a reader lapped; 7-byte pieces come one by one over their
# picture's time, as a receiver gets them.
SHAPES = {
    "access-units": ([], "plain", 20),
    "access-units-aud": ([], "aud", 20),
    "access-units-sei": ([], "sei", 20),
    "access-units-3byte": ([], "3byte", 20),
    "nal-3byte": (["--nal"], "3byte", 20),
    "cut4000-aud": (["--cut", "4000"], "aud", 20),
    "cut3000-3byte": (["--cut", "3000"], "3byte", 20),
    "cut1200-aud": (["--cut", "1200"], "aud", 2),
    "cut1300-3byte": (["--cut", "1300"], "3byte", 2),
    "cut7": (["--cut", "7", "--spread"], "tiny", 0.064),
    "slices-cut1300": (["--cut", "1300"], "slices", 0.15),
    "b-frames": ([], "bframes", 20),
    "resolution-change": ([], "resize", 20),
}
# The transcoding ring as the outside transcoder writes it: one access unit
# per store, AUD first, units of two or more 65,000-byte slots stored slot by
# slot with a pause after each.
TRANSCODER_SHAPES = {
    "transcoder-units": (["--transcoding", "--chunk-pause", "5"], "aud", 20),
}
ALL_SHAPES = dict(SHAPES, **TRANSCODER_SHAPES)
# The shapes whose access units each come in one store, and those cut into pieces.
WHOLE_UNITS = [s for s, (options, _, _) in SHAPES.items() if "--cut" not in options and "--nal" not in options]
PIECES = [s for s in SHAPES if s not in WHOLE_UNITS]


def encode(path, size, frames, mbit, params, bframes):
    """testsrc2 at 30 pictures a second, a key frame every GOP pictures, every
    picture different, at a constant `mbit` (filler keeps the rate up)."""
    kbit = int(mbit * 1000)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=%d" % (size, FPS), "-frames:v", str(frames), "-c:v", "libx264",
                    "-preset", "ultrafast", "-bf", str(bframes), "-g", str(GOP), "-b:v", "%dk" % kbit,
                    "-minrate", "%dk" % kbit, "-maxrate", "%dk" % kbit, "-bufsize", "%dk" % (kbit // 10),
                    "-x264-params", "nal-hrd=cbr:force-cfr=1" + params, "-f", "h264", "-y", path],
                   check=True, timeout=scaled(120))
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def make_clip(variant, mbit=20):
    """14 s of a clip variant at `mbit` Mbit/s. "resize" is 640x360 up to
    picture RESIZED_AT and 480x270 after it."""
    path = "/tmp/viewers-%s-%g.h264" % (variant, mbit)
    if os.path.exists(path):
        return path
    size, params, bframes = VARIANTS.get(variant, VARIANTS["plain"])
    if variant == "resize":
        data = (encode(path + ".tmp", size, RESIZED_AT, mbit, params, bframes) +
                encode(path + ".tmp", "480x270", PICTURES - RESIZED_AT, mbit, params, bframes))
    elif variant in REWRITTEN:
        with open(make_clip("plain", mbit), "rb") as f:
            data = f.read()
    else:
        data = encode(path + ".tmp", size, PICTURES, mbit, params, bframes)
    if variant in REWRITTEN:
        data = REWRITTEN[variant](data)
    with open(path, "wb") as f:
        f.write(data)
    return path


def decode(path):
    """(checksum of each decoded picture, the decoder's complaints)."""
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-f", "h264", "-i", path, "-vf", "showinfo",
                        "-f", "null", "-"], capture_output=True, text=True, timeout=scaled(120))
    sums = re.findall(r"\] n: *\d+ .* checksum:([0-9A-F]+)", r.stderr)
    complaints = [l for l in r.stderr.splitlines()
                  if l.startswith("[h264 @") and "not enough frames to estimate rate" not in l]
    return sums, complaints


class Viewer:
    """A WebSocket client on a plain socket: it keeps each binary message with
    the time it came, and each text with the count of binary messages before
    it. pause() stops reading for a while."""

    def __init__(self, name, rcvbuf=None):
        self.name = name
        self.messages = []
        self.arrivals = []
        self.texts = []
        self.text_at = []
        self.resume_at = 0.0
        self.closed = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.connected_at = time.monotonic()
        self.sock.connect(("127.0.0.1", 8080))
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          b"Sec-WebSocket-Version: 13\r\n\r\n")
        self.sock.settimeout(scaled(10))
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    @property
    def capture(self):
        return b"".join(self.messages)

    def pause(self, seconds):
        self.resume_at = time.monotonic() + seconds

    def _read(self):
        buf = bytearray()
        try:
            while True:
                while time.monotonic() < self.resume_at:
                    time.sleep(0.01)
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                now = time.monotonic()
                buf += chunk
                while len(buf) >= 2:
                    n, at = buf[1] & 0x7F, 2
                    if n == 126:
                        n, at = int.from_bytes(buf[2:4], "big"), 4
                    elif n == 127:
                        n, at = int.from_bytes(buf[2:10], "big"), 10
                    if len(buf) < at + n:
                        break
                    opcode, payload = buf[0] & 0x0F, bytes(buf[at:at + n])
                    del buf[:at + n]
                    if opcode == 2:
                        self.messages.append(payload)
                        self.arrivals.append(now)
                    elif opcode == 1:
                        self.texts.append(payload.decode())
                        self.text_at.append(len(self.messages))
        except OSError:
            pass
        self.closed = True

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(scaled(10))


def start_transcoder():
    return subprocess.Popen(["transcoder"])


def without_last_unit(data):
    """The stream up to its last access unit, which the viewer's close may
    have cut: up to the NAL units (AUD, SEI, SPS, PPS) before the last
    picture's first slice."""
    cut, pos = None, len(data)
    while True:
        i = data.rfind(b"\x00\x00\x01", 0, pos)
        if i < 0 or i + 4 >= len(data):
            return data[:cut] if cut is not None else b""
        start = i - 1 if i > 0 and data[i - 1] == 0 else i
        kind = data[i + 3] & 0x1F
        if cut is None:
            if kind in (1, 5) and data[i + 4] & 0x80:
                cut = start
        elif kind in (6, 7, 8, 9):
            cut = start
        else:
            return data[:cut]
        pos = i


def pictures_of(viewer, reference):
    """The clip's picture numbers the viewer got, after checking that what
    it got decodes without one complaint into pictures of the clip."""
    path = "/tmp/viewer-%s.h264" % viewer.name
    with open(path, "wb") as f:
        f.write(without_last_unit(viewer.capture))
    sums, complaints = decode(path)
    assert complaints == [], "%s: %d complaints, first %s" % (viewer.name, len(complaints), complaints[:3])
    assert sums, "%s got no picture (%d bytes)" % (viewer.name, len(viewer.capture))
    unknown = [s for s in sums if s not in reference]
    assert not unknown, "%s: %d pictures that are not the clip's" % (viewer.name, len(unknown))
    return [reference[s] for s in sums]


def nal_types(data):
    return [nal_type(n) for n in split_nals(data)]


def units_of(viewer, index):
    """The clip's access-unit numbers of the viewer's messages, after checking
    that each message is one whole access unit of the clip, and that the
    whole capture decodes without one complaint into one picture per message."""
    assert viewer.messages, "%s got no video" % viewer.name
    numbers = []
    for k, message in enumerate(viewer.messages):
        n = index.get(message)
        assert n is not None, "%s: message %d of %d is no whole access unit of the clip: %d bytes, NAL units %s" % (
            viewer.name, k, len(viewer.messages), len(message), nal_types(message)[:12])
        numbers.append(n)
    path = "/tmp/viewer-%s.h264" % viewer.name
    with open(path, "wb") as f:
        f.write(viewer.capture)
    sums, complaints = decode(path)
    assert complaints == [], "%s: %d complaints, first %s" % (viewer.name, len(complaints), complaints[:3])
    assert len(sums) == len(numbers), (viewer.name, len(sums), len(numbers))
    return numbers


def serve_and_store(box, app_type, options, clip):
    """ws-video-server started for `app_type`, then the test writer storing
    `clip` with `options`: both, and when the writer began."""
    p = box.start("outputs/ws-video-server", app_type)
    assert attached(p), p.stderr_text()
    assert wait_for(lambda: listening(8080), 30)
    w = box.start(testtool("ringwriter"), "--fps", str(FPS), *options, clip)
    assert w.wait_log("Init frame buffer for transcoding", timeout=30)
    return p, w, time.monotonic()


def run_viewers(box, ring, shape):
    """The first viewer after an idle time; one that joins while it watches
    and leaves; one that stops reading for 3 s, then reads on; one that joins
    after a leave; and, after all have left and the server has idled,
    another first viewer. Returns the viewers, the clip's picture at each
    one's connect and close, the clip's access units and the server."""
    options, variant, mbit = ALL_SHAPES[shape]
    clip = open(make_clip(variant, mbit), "rb").read()
    units = split_access_units(clip)
    assert len(units) == PICTURES and len(set(units)) == PICTURES
    if "--transcoding" in options:
        assert any(len(u) > 65000 and 7 in nal_types(u) for u in units), "no key frame of several slots"

    # The transcoder stand-in copies the main ring into the transcoding ring
    # unless the writer stores there itself.
    transcoder = start_transcoder() if ring == "transcoding" and "--transcoding" not in options else None
    p, _, started = serve_and_store(box, "9" if ring == "main" else "4", options, make_clip(variant, mbit))

    def picture_now():
        return int((time.monotonic() - started) * FPS)

    at, until = {}, {}

    def connect(name, **kw):
        at[name] = picture_now()
        return Viewer(name, **kw)

    def close(*viewers):
        for v in viewers:
            until[v.name] = picture_now()
            v.close()

    try:
        time.sleep(1)  # old video piles up in the ring while nobody watches
        a = connect("first")
        time.sleep(1)
        b = connect("joining")
        time.sleep(0.5)
        d = connect("pausing", rcvbuf=8192)
        time.sleep(0.7)
        d.pause(3)
        close(b)
        time.sleep(0.3)
        c = connect("after-a-leave")
        time.sleep(4.2)
        close(a, c, d)
        assert wait_for(lambda: p.stderr_text().count("Client disconnected\n") == 4, 10), p.stderr_text()
        if transcoder:
            # The last viewer's leave stops the transcoder; the supervisor starts it again.
            transcoder.wait(scaled(10))
            transcoder = start_transcoder()
        time.sleep(1)  # the reader idles
        e = connect("first-again")
        time.sleep(1.5)
        close(e)
    finally:
        if transcoder:
            transcoder.kill()
            transcoder.wait()
    assert picture_now() < PICTURES, "the clip ended before the viewers did"
    return {v.name: v for v in (a, b, c, d, e)}, at, until, units, started, p


# Pictures a viewer may start before its connect: the time a connect takes.
SLACK = 6


def check_viewers(box, ring, shape):
    """Each viewer gets whole access units, one per message, that decode
    clean from a key frame stored after its connect on, never backwards, live
    within about a second of that key frame; the first lost nothing while
    others came and went; the one that stopped reading skipped to a key
    frame where it fell behind and was not closed."""
    viewers, at, until, units, started, p = run_viewers(box, ring, shape)
    index = {u: n for n, u in enumerate(units)}
    keys = [n for n, u in enumerate(units) if 7 in nal_types(u)]
    got = {name: units_of(v, index) for name, v in viewers.items()}
    second = int(scaled(1.0) * FPS)  # pictures in about a second (a slowed build: more)
    for name, numbers in got.items():
        v = viewers[name]
        assert v.texts[0].startswith('{"action":"init"'), name
        assert all(x < y for x, y in zip(numbers, numbers[1:])), (name, numbers)
        # A key frame stored after the connect, the first one or the next.
        first = numbers[0]
        key = next(k for k in keys if k >= at[name])
        assert first in keys and at[name] - SLACK <= first <= key + second, (name, at[name], key, numbers[:5])
        assert v.arrivals[0] <= started + key / FPS + scaled(1.0), (name, key, v.arrivals[0] - started)
        # Live up to its close.
        assert numbers[-1] >= until[name] - second, (name, until[name], numbers[-5:])
    # The viewer that watched while the others came and went lost nothing but
    # what the ring lost or what it could not take in time (a loaded
    # machine), each time going on at a key frame with the server's line.
    first = got["first"]
    skips = sum(1 for x, y in zip(first, first[1:]) if y != x + 1)
    log = p.stderr_text()
    told = sum(log.count(f"Client 0 {why}, skipping to the next key frame\n")
               for why in ("lost video in the ring", "falls behind"))
    assert skips <= told, (skips, told, first)
    assert len(first) > 5 * FPS, (len(first), skips, told, first[:3], first[-3:])
    # The viewer that stopped reading read on (live up to its close, above)
    # and was not closed; at 20 Mbit/s its queue passed the bound: it skipped
    # to a key frame.
    assert "takes no video" not in log
    pausing = got["pausing"]
    if ALL_SHAPES[shape][2] >= 20:
        assert "Client 2 falls behind, skipping to the next key frame" in log
        assert any(y - x > 1 for x, y in zip(pausing, pausing[1:])), pausing
    if ALL_SHAPES[shape][1] == "resize":
        assert "video resolution changed from 640x360 to 480x270\n" in log, log[-2000:]
        for name, numbers in got.items():
            # Every viewer that watched across the change got a reload between
            # the last picture of the old size and the first of the new.
            old = [k for k, n in enumerate(numbers) if n < RESIZED_AT]
            new = [k for k, n in enumerate(numbers) if n >= RESIZED_AT]
            if old and new:
                reloads = [k for t, k in zip(viewers[name].texts, viewers[name].text_at) if t == '{"action":"reload"}']
                assert any(old[-1] < k <= new[0] for k in reloads), (name, old[-1], new[0], reloads)
