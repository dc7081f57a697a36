"""WebSocket viewers of ws-video-server that come, go and fall behind while a
camera client stores a clip; what each received is decoded and its pictures
are found in the clip, so that a test sees old, missing or broken video."""
import os
import re
import socket
import subprocess
import threading
import time

from box import scaled, testtool, wait_for
from conftest import attached, listening

FPS = 30
# Pieces of the stream as the camera clients store them, with the clips
# whose key frames they carry: (ringwriter options, clip variant). The
# pieces cut anywhere are larger than a receive: at this clip's rate the
# ring's 200 slots would hold only 0.1 s of 1200-byte pieces, and a loaded
# machine would have the reader lapped.
SHAPES = {
    "access-units": ([], "plain"),
    "access-units-aud": ([], "aud"),
    "nal-3byte": (["--nal"], "3byte"),
    "cut4000-aud": (["--cut", "4000"], "aud"),
    "cut3000-3byte": (["--cut", "3000"], "3byte"),
}


def make_clip(variant, mbit=20):
    """20 s of 640x360 at 30 pictures a second and 20 Mbit/s (filler keeps the
    rate up: a viewer that stops reading for 3 s then passes the server's
    queue bound after the socket's buffers have filled, and is behind for
    less than the time after which it would be closed), a key frame every 15
    pictures, every picture different:
    plain, with AUD-led access units, or with 3-byte start codes only. At a
    lower `mbit` it is a camera's rate, for pieces as small as a receive."""
    path = "/tmp/viewers-%s-%d.h264" % (variant, mbit)
    if os.path.exists(path):
        return path
    params = "nal-hrd=cbr:force-cfr=1" + (":aud=1" if variant == "aud" else "")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=%d" % FPS, "-frames:v", "600", "-c:v", "libx264",
                    "-preset", "ultrafast", "-bf", "0", "-g", "15", "-b:v", "%dM" % mbit, "-minrate", "%dM" % mbit,
                    "-maxrate", "%dM" % mbit, "-bufsize", "%dk" % (mbit * 100), "-x264-params", params, "-f", "h264", "-y",
                    path + ".tmp"], check=True, timeout=scaled(120))
    data = open(path + ".tmp", "rb").read()
    if variant == "3byte":
        data = data.replace(b"\x00\x00\x00\x01", b"\x00\x00\x01")
        assert b"\x00\x00\x00\x01" not in data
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
    """A WebSocket client on a plain socket: the binary messages it gets are
    joined into its capture. pause() stops reading for a while."""

    def __init__(self, name, rcvbuf=None):
        self.name = name
        self.capture = bytearray()
        self.texts = []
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
                        self.capture += payload
                    elif opcode == 1:
                        self.texts.append(payload.decode())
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
        f.write(without_last_unit(bytes(viewer.capture)))
    sums, complaints = decode(path)
    assert complaints == [], "%s: %d complaints, first %s" % (viewer.name, len(complaints), complaints[:3])
    assert sums, "%s got no picture (%d bytes)" % (viewer.name, len(viewer.capture))
    unknown = [s for s in sums if s not in reference]
    assert not unknown, "%s: %d pictures that are not the clip's" % (viewer.name, len(unknown))
    return [reference[s] for s in sums]


def run_viewers(box, ring, shape):
    """First viewer after an idle time, one that joins while it watches and
    leaves, one that joins after that one left, one that stops reading for
    3 s, and, after all have left and the server has idled, another first
    viewer. Returns the viewers, the clip's picture at each one's connect,
    and the server."""
    options, variant = SHAPES[shape]
    clip = make_clip(variant)
    sums, complaints = decode(clip)
    assert complaints == [] and len(sums) == 600 and len(set(sums)) == 600
    reference = {s: i for i, s in enumerate(sums)}

    p = box.start("outputs/ws-video-server", "9" if ring == "main" else "12")
    assert attached(p), p.stderr_text()
    assert wait_for(lambda: listening(8080), 30)
    transcoder = start_transcoder() if ring == "transcoding" else None
    w = box.start(testtool("ringwriter"), "--fps", str(FPS), *options, clip)
    assert w.wait_log("Init frame buffer for transcoding", timeout=30)
    started = time.monotonic()

    def picture_now():
        return int((time.monotonic() - started) * FPS)

    at = {}

    def connect(name, **kw):
        at[name] = picture_now()
        return Viewer(name, **kw)

    try:
        time.sleep(2)  # old video piles up in the ring while nobody watches
        a = connect("first")
        time.sleep(2)
        b = connect("joining")
        time.sleep(1.5)
        b.close()
        time.sleep(0.3)
        c = connect("after-a-leave")
        time.sleep(1.5)
        d = connect("pausing", rcvbuf=8192)
        time.sleep(1)
        d.pause(3)
        time.sleep(5.5)
        for v in (a, c, d):
            v.close()
        assert wait_for(lambda: p.stderr_text().count("Client disconnected\n") == 4, 10), p.stderr_text()
        if transcoder:
            # The last viewer's leave stops the transcoder; the supervisor starts it again.
            transcoder.wait(scaled(10))
            transcoder = start_transcoder()
        time.sleep(1.5)  # the reader idles
        e = connect("first-again")
        time.sleep(2)
        e.close()
    finally:
        if transcoder:
            transcoder.kill()
            transcoder.wait()
    assert picture_now() < 600, "the clip ended before the viewers did"
    return {v.name: v for v in (a, b, c, d, e)}, at, reference, p


# Pictures a viewer may start before its connect: the time a connect takes.
SLACK = 6


def check_viewers(box, ring, shape):
    """Each viewer decodes clean from a picture stored after its connect on,
    never backwards; the first lost nothing while others came and went; the
    one that stopped reading skipped to a key frame and was not closed."""
    viewers, at, reference, p = run_viewers(box, ring, shape)
    got = {name: pictures_of(v, reference) for name, v in viewers.items()}
    for name, pictures in got.items():
        # Nothing older than the connect, and never a picture twice or backwards.
        assert pictures[0] >= at[name] - SLACK, (name, at[name], pictures[:5])
        assert all(x < y for x, y in zip(pictures, pictures[1:])), name
        assert viewers[name].texts[0].startswith('{"action":"init"'), name
    # The viewer that watched while the others came and went lost nothing but
    # what the ring lost or what it could not take in time (a loaded
    # machine), each time going on at a key frame with the server's line.
    first = got["first"]
    skips = sum(1 for x, y in zip(first, first[1:]) if y != x + 1)
    log = p.stderr_text()
    told = sum(log.count(f"Client 0 {why}, skipping to the next key frame\n")
               for why in ("lost video in the ring", "falls behind"))
    assert skips <= told, (skips, told, first)
    assert len(first) > 8 * 30, (len(first), skips, told, first[:3], first[-3:])
    # The viewer that stopped reading skipped to a key frame and read on.
    log = p.stderr_text()
    assert "falls behind, skipping to the next key frame" in log
    assert "takes no video" not in log
    pausing = got["pausing"]
    gaps = [y - x for x, y in zip(pausing, pausing[1:]) if y - x > 1]
    assert gaps and pausing[-1] > at["pausing"] + 5 * 30
