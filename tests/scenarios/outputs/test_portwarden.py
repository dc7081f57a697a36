"""portwarden with liveserve: RTSP at /video, the stub until real video has
been seen for a second, liveserve.info, and the end after stalled writes."""
import collections
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

from box import scaled, testtool as tool_path, wait_for
from conftest import read_number, attached, clip_path, decode_frames, decoded_video, store_clip
from h264 import DECODER_FAULT, nal_type, read_clip, split_access_units, split_nals

URL = "rtsp://127.0.0.1:554/video"
TCP = ("-rtsp_transport", "tcp")
INFO = "/run/orvanta/liveserve.info"


def start_portwarden(box, *args, stub="clip1280x720"):
    if stub:
        shutil.copy(clip_path(stub), "/tmp/fakestub.h264")
    p = box.start("outputs/portwarden", *args)
    assert attached(p), p.stderr_text()
    assert p.wait_log("Waiting client connection...\n")
    # The liveserve of a portwarden before may still be ending and hold the
    # port: the listener must be this portwarden's own.
    assert wait_for(lambda: any(descends_from(pid, p.pid) for pid in listeners(554)), 30), "liveserve did not listen"
    return p


def listeners(port):
    """The processes that hold a socket listening on the TCP port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            inodes.update("socket:[%s]" % l.split()[9] for l in list(f)[1:]
                          if l.split()[3] == "0A" and int(l.split()[1].rsplit(":", 1)[1], 16) == port)
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes for fd in os.listdir(f"/proc/{pid}/fd")):
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def descends_from(pid, ancestor):
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return False
    return False


def info():
    with open(INFO) as f:
        return f.read()


def test_client_gets_ring_video_and_its_end_stops_portwarden(box):
    p = start_portwarden(box)
    # No client: nothing is written and no liveserve.info appears.
    w = store_clip(box, fps=30, loops=20)
    assert p.wait_log("Real video delta", timeout=30)
    assert not os.path.exists(INFO) and p.running()

    # One client: portwarden ends ~3 s after the last one leaves, which a
    # second client started on a loaded machine may not beat.
    assert decoded_video(URL, timeout=90, extra=TCP, frames=45) == (45, "1280x720", "h264")
    assert p.wait_log("Client connected\n")
    assert "Client connection duration" in p.stderr_text()
    assert wait_for(lambda: read_number(INFO) is not None, 10)
    # liveserve stops reading, portwarden ends ~3 s later. (When, is not
    # measurable from here: a loaded machine lets the decoder linger.)
    assert p.wait(40) == 1
    assert p.stderr_text().endswith("Client disconnected\n")
    assert info() == "0"
    w.proc.kill()


def test_stub_without_real_video_then_lost_video_goes_back_to_stub(box):
    p = start_portwarden(box, "-a", stub="clip320x240")
    sizes_file = "/tmp/frame-sizes.csv"

    def watch():
        # Each decoded frame's size: the stub's and the ring's clips differ.
        return subprocess.Popen(["ffprobe", "-v", "error", *TCP, "-show_entries", "frame=width,height",
                                 "-of", "csv=p=0", URL],
                                stdout=open(sizes_file, "w"), stderr=subprocess.DEVNULL)

    def sizes():
        with open(sizes_file) as f:
            return [l.strip().strip(",") for l in f if l.strip()]

    watcher = watch()

    def watching():
        # A client whose request finds the media still preparing gives up, also
        # after portwarden has logged its connection; until a frame has come,
        # ask again, as a player would.
        nonlocal watcher
        if watcher.poll() is not None and not sizes():
            watcher = watch()
        return True

    def connected():
        watching()
        return "Client connected\n" in p.stderr_text()

    def stub_frames():
        watching()
        return "320,240" in sizes()
    try:
        assert wait_for(connected, 30, interval=0.2), p.stderr_text()[-1000:]
        # Only the stub so far; the duration counts whole seconds.
        assert wait_for(lambda: (read_number(INFO) or 0) >= 2, 20)
        assert "Real video" not in p.stderr_text()
        assert wait_for(stub_frames, 30, interval=0.2), (watcher.poll(), sizes()[-5:], p.stderr_text()[-600:])
        w = store_clip(box, name="clip1280x720", fps=30, loops=3)
        # After about a second of real video the client gets the ring's frames.
        assert wait_for(lambda: "1280,720" in sizes(), 30), (sizes()[-5:], p.stderr_text()[-600:])
        seen = sizes()
        assert seen.index("1280,720") > seen.index("320,240")
        assert w.wait(30) == 0
        assert p.wait_log("Real video lost\n", timeout=30), (watcher.poll(), p.stderr_text()[-600:])
        # The stub keeps the client fed: portwarden keeps running.
        time.sleep(3.5)
        assert p.running() and watcher.poll() is None
    finally:
        watcher.kill()
        watcher.wait()


class Viewer:
    """ffmpeg decoding the stream as a player does: the size, checksum and
    key-frame flag of each decoded picture and every complaint of the
    decoder, stamped when they arrive. With retry, a run that ended before its
    first picture is started again (watching)."""
    # At -v info the decoder speaks only of faults (missing slices and
    # references, concealment); ffmpeg itself of pictures it could not decode whole.
    FAULT = DECODER_FAULT

    def __init__(self, retry=True):
        self.pictures = []  # (monotonic time, "WxH")
        self.shown = []  # (monotonic time, "WxH", checksum, key frame), as pictures
        self.faults = []
        self.retry = retry
        self.lines = collections.deque(maxlen=5)  # the last lines, for a failure's message
        self.runs = 0
        self._start()

    def _start(self):
        self.runs += 1
        # One decoding thread: frame threads would hold each picture back.
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-threads", "1", *TCP, "-i", URL,
                                      "-vf", "showinfo", "-f", "null", "-"],
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stderr:
            self.lines.append(line)
            size = re.search(r"\bn: *\d+ .* s:(\d+x\d+)", line)
            if size:
                now = time.monotonic()
                picture = re.search(r"iskey:(\d) .*checksum:([0-9A-F]+)", line)
                self.shown.append((now, size.group(1), picture and picture.group(2), bool(picture and picture.group(1) == "1")))
                self.pictures.append((now, size.group(1)))
            elif self.FAULT.search(line):
                last = self.pictures[-1][1] if self.pictures else "none"
                self.faults.append(f"{line.strip()} (run {self.runs}, after {len(self.pictures)} pictures, last {last})")

    def watching(self):
        """A client whose request finds the media still preparing gives up;
        until a picture has come, it asks again, as a player would."""
        if self.retry and self.proc.poll() is not None and not self.pictures:
            self._start()
        return True

    def first(self, size, after=0.0):
        """Arrival time of the first picture of `size` after `after`, or None."""
        return next((t for t, s in self.pictures if s == size and t > after), None)

    def first_live(self, after=0.0, stub_size="320x240"):
        """Arrival time of the first picture not of the stub after `after`, or None."""
        return next((t for t, s in self.pictures if s != stub_size and t > after), None)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def play_first(p, viewer, size="320x240"):
    """Waits until the viewer shows a picture of `size` (the stub's; None:
    any picture); returns when each "Client connected" line of portwarden was
    seen (a player may ask again)."""
    connects = []

    def shown():
        viewer.watching()
        count = p.stderr_text().count("Client connected\n")
        if count > len(connects):
            connects.extend([time.monotonic()] * (count - len(connects)))
        return viewer.first(size) if size else viewer.pictures
    assert wait_for(shown, 30, interval=0.02), (viewer.faults, p.stderr_text()[-600:])
    return connects


def test_key_frame_after_the_stub_decodes_clean_while_liveserve_is_held_up(box):
    """liveserve held up at the switch (a loaded machine, a slow client)
    finds the camera's first key frame right behind the stub's last pictures
    when it goes on. A picture that begins in the same read as the one
    before it leaves liveserve's parser without a time stamp, and the
    payloader then sends each slice of such a key frame as a picture of its
    own: the key frame must begin a read of its own. The still stub's
    pictures are a few bytes, so that the last one always begins in that
    read. Held up for less than the 3 s after which portwarden ends."""
    p = start_portwarden(box, stub="stub320x240_still")
    viewer = Viewer()
    camera = None
    try:
        play_first(p, viewer)
        liveserve = int(subprocess.run(["pidof", "liveserve"], capture_output=True, text=True).stdout.split()[0])
        os.kill(liveserve, signal.SIGSTOP)
        held = time.monotonic()
        try:
            # The switch comes at the camera's first key frame, which goes to
            # liveserve once the picture after it begins.
            camera = store_clip(box, fps=30, loops=20)
            assert wait_for(lambda: os.path.exists("/run/orvanta/video_width"), 2, interval=0.01)
            time.sleep(0.2)
        finally:
            os.kill(liveserve, signal.SIGCONT)
        assert time.monotonic() - held < 3
        assert wait_for(lambda: viewer.first("1280x720", after=held), 30), (viewer.pictures[-3:], p.stderr_text()[-600:])
        first = [t for t, _ in viewer.pictures].index(viewer.first("1280x720", after=held))
        assert wait_for(lambda: len(viewer.pictures) >= first + 30, 30), (list(viewer.lines), p.stderr_text()[-600:])
        assert p.running(), p.stderr_text()[-600:]
    finally:
        viewer.stop()
        if camera:
            camera.proc.kill()
    assert viewer.faults == [], viewer.faults[:10]


def three_byte_start_codes(data):
    return b"".join(n[1:] if n[2] == 0 else n for n in split_nals(data))


def start_codes_split(data, piece):
    """The stream with zeros before each key frame so that pieces of `piece`
    bytes cut its SPS's start code: one, two, three, then all four of its
    bytes in the piece before the SPS's, in turn."""
    out = bytearray()
    key_frames = 0
    for unit in split_access_units(data):
        if nal_type(unit) == 7:
            ahead = 1 + key_frames % 4
            key_frames += 1
            out += bytes((piece - ahead - len(out)) % piece)
        out += unit
    return bytes(out)


class KeyFrames:
    """When each SPS reaches the main ring, as a reader of it sees them."""

    def __init__(self, box):
        self.times = []
        self.proc = box.start(tool_path("ringreader"), "--id", "2", stdout=subprocess.PIPE)
        assert attached(self.proc), self.proc.stderr_text()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        tail = b""
        while True:
            data = os.read(self.proc.proc.stdout.fileno(), 1 << 16)
            if not data:
                return
            now = time.monotonic()
            # A start code and the header byte of an SPS (the tail keeps one cut between reads).
            found = re.findall(rb"\x00\x00\x01[\x07\x27\x47\x67]", tail + data)
            self.times.extend([now] * len(found))
            tail = data[-3:]

    def first_after(self, t, skip=0):
        after = [k for k in self.times if k > t]
        return after[skip] if len(after) > skip else None


def x264_clip(path, size, frames, keyint, params="", zerolatency=True):
    """An Annex-B clip of testsrc2 made by x264, SPS and PPS before each key frame."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30",
                    "-frames:v", str(frames), "-c:v", "libx264", "-preset", "ultrafast",
                    *(["-tune", "zerolatency"] if zerolatency else []), "-pix_fmt", "yuv420p",
                    "-x264-params", f"keyint={keyint}:min-keyint={keyint}:scenecut=0:repeat-headers=1{params}",
                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", path], check=True)
    return read_clip(path)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """The clips of the shapes that the build's fixtures do not have, made once per run."""
    made = {}
    d = tmp_path_factory.mktemp("clips")

    def clip(name):
        if name not in made:
            path = str(d / (name + ".h264"))
            made[name] = {
                # Small pictures of four slices: a 1,300-byte piece holds the starts of several.
                "slices": lambda: x264_clip(path, "320x180", 48, 12, ":slices=4:crf=40"),
                # Pictures in another order than they are stored.
                "bframes": lambda: x264_clip(path, "640x360", 48, 12, ":bframes=2:b-pyramid=0", zerolatency=False),
                # Key frames of ~1,200 bytes without x264's SEI, so that a unit cut in
                # 7-byte pieces fits in the ring's 200 slots.
                "tiny": lambda: b"".join(n for n in split_nals(x264_clip(path, "160x90", 48, 12, ":crf=45"))
                                         if nal_type(n) != 6),
                # A key frame every 4 s.
                "gop4s": lambda: x264_clip(path, "1280x720", 240, 120),
            }[name]()
        return made[name]
    return clip


def sei_led(data):
    """Each access unit led by an SEI (user data unregistered)."""
    sei = b"\x00\x00\x00\x01\x06\x05\x11" + bytes(range(0x41, 0x51)) + b"\x2a\x80"
    return b"".join(sei + u for u in split_access_units(data))


def resolution_change(clips):
    return read_clip(clip_path("clip1280x720")) + read_clip(clip_path("clip640x360"))


# How the camera clients store the stream in the ring: the stream (from the
# 1280x720 clip, a key frame every 12 pictures, unless the row makes its own),
# ringwriter's options (None: the real osmo-wifi-video fed by a camera in
# 1200-byte receives), for the held rows, where to hold portwarden, and the
# stub file (None: none installed).
Shape = collections.namedtuple("Shape", "make writer hold stub", defaults=(False, "stub320x240"))
SHAPES = {
    "whole-access-units": Shape(lambda c: read_clip(clip_path("clip1280x720")), []),
    "aud-led": Shape(lambda c: read_clip(clip_path("clip1280x720_aud")), []),
    "sei-led": Shape(lambda c: sei_led(read_clip(clip_path("clip1280x720"))), []),
    "3-byte-start-codes": Shape(lambda c: three_byte_start_codes(read_clip(clip_path("clip1280x720"))), []),
    "nal-units": Shape(lambda c: three_byte_start_codes(read_clip(clip_path("clip1280x720"))), ["--nal"]),
    "osmo-wifi-video-1200-byte-receives": Shape(lambda c: read_clip(clip_path("clip1280x720")), None),
    "cut-1200-start-codes-split": Shape(lambda c: start_codes_split(read_clip(clip_path("clip1280x720")), 1200),
                                        ["--cut", "1200"]),
    "cut-1300": Shape(lambda c: read_clip(clip_path("clip1280x720")), ["--cut", "1300"]),
    "cut-7": Shape(lambda c: c("tiny"), ["--cut", "7"]),
    "4-slice-pictures-cut-1300": Shape(lambda c: c("slices"), ["--cut", "1300"]),
    "b-frames": Shape(lambda c: c("bframes"), []),
    "resolution-change": Shape(resolution_change, []),
    "4-s-key-frames-portwarden-held": Shape(lambda c: c("gop4s"), ["--cut", "1300"], hold=True),
    "4-s-key-frames-portwarden-held-no-stub-file": Shape(lambda c: c("gop4s"), ["--cut", "1300"], hold=True, stub=None),
}


def configure_app_type(app_type):
    """The daemon's configuration copy, which tells portwarden what the main
    ring's writer stores."""
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/config.conf", "w") as f:
        f.write("app_type=%d\n" % app_type)


def app_type_of(writer):
    """The camera client that stores as the row's writer does: Insta360
    messages (whole access units), the RTSP camera's NAL units, the Osmo's
    receives cut anywhere."""
    if writer is None or "--cut" in writer:
        return 0
    return 13 if "--nal" in writer else 10


def decoded_checksums(path):
    """The checksum of each picture that ffmpeg decodes from a clip, in order."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-threads", "1", "-f", "h264", "-i", path,
                        "-vf", "showinfo", "-f", "null", "-"], capture_output=True, text=True)
    return re.findall(r"\bn: *\d+ .*checksum:([0-9A-F]+)", r.stderr)


def live_runs(shown, stub_size="320x240"):
    """The viewer's pictures of the live stream, in runs between the stub's."""
    runs, run = [], []
    for picture in shown:
        if picture[1] == stub_size:
            if run:
                runs.append(run)
            run = []
        else:
            run.append(picture)
    return runs + ([run] if run else [])


def check_live_runs(shown, clip, skip_unknown_keys=False, go_on_at_keys=False):
    """Each live run begins with a key frame of the camera's clip and goes on
    with the clip's next pictures, none missing, none older; with no stub to
    part them (go_on_at_keys), a run goes on elsewhere in the clip only at a
    key frame. osmo-wifi-video stores a key frame of its own ahead of the
    camera's (skip_unknown_keys)."""
    where = collections.defaultdict(set)
    for i, c in enumerate(clip):
        where[c].add(i)
    for run in live_runs(shown):
        while skip_unknown_keys and run and run[0][3] and run[0][2] not in where:
            run = run[1:]
        assert run and run[0][3], ("live run begins without a key frame", run[:2])
        at = where.get(run[0][2], set())
        for t, size, checksum, key in run[1:]:
            after = {(i + 1) % len(clip) for i in at} & where.get(checksum, set())
            at = after or (where.get(checksum, set()) if go_on_at_keys and key else set())
            assert at, ("live picture out of the clip's order", size, checksum, key, len(run))
    return True


@pytest.mark.parametrize("shape", SHAPES)
def test_viewer_gets_whole_current_pictures_whatever_pieces_the_ring_holds(box, tmp_path, clips, shape):
    """A viewer that connects while the camera streams (camera first), and the
    same viewer when the camera starts again while it watches the stub
    (viewer first), gets the stub from its first key frame, then live
    pictures from the first key frame after its second of stub (within about
    a second of it), each one whole and in the camera's order, none older than
    what the camera stored after the connect, wherever access units lie in the
    ring's slots: its decoder has nothing to complain of over the whole
    capture. The held rows: portwarden held 0.7 s just after a key frame loses
    slots and waits 3.3 s for the next key frame; the stub keeps liveserve fed
    meanwhile, and without a stub file the viewer's pictures pause: either
    way the viewer stays."""
    row = SHAPES[shape]
    data = row.make(clips)
    osmo = row.writer is None
    clip_file = str(tmp_path / "clip.h264")
    with open(clip_file, "wb") as f:
        f.write(data)
    clip = decoded_checksums(clip_file)
    assert clip, shape
    units = split_access_units(data)
    keyint = next(i for i, u in enumerate(units[1:], 1) if any(nal_type(n) == 7 for n in split_nals(u)))
    # The camera's stream ends after a whole picture, about 1.5 s after the
    # viewer's live pictures began (the held row: after the key frame after
    # the hold).
    # ringwriter --nal paces each slice.
    paced = sum(1 for n in split_nals(data) if nal_type(n) in (1, 5)) if row.writer and "--nal" in row.writer else len(units)
    loops = 2 if row.hold else int(scaled(4.5) * 30 / paced) + 1
    camera_first = str(tmp_path / "camera-first.h264")
    with open(camera_first, "wb") as f:
        f.write(data * (loops if osmo else 1))
    # It starts again in the middle of a group of pictures. Not the Osmo:
    # osmo-wifi-video puts its own key frame first, whose parameter sets are
    # the Osmo's own, which the test camera's pictures do not share; the
    # camera's pictures before its first key frame would be decoded with the
    # wrong ones.
    mid_gop = str(tmp_path / "mid-gop.h264")
    with open(mid_gop, "wb") as f:
        f.write((b"" if osmo else b"".join(units[keyint // 2:])) + data * 2)

    configure_app_type(app_type_of(row.writer))
    p = start_portwarden(box, stub=row.stub)
    keys = KeyFrames(box)
    ports = iter(("9001", "9002"))

    def camera(stream, repeat):
        if not osmo:
            return [box.start(tool_path("ringwriter"), "--fps", "30", "--loops", str(repeat), *row.writer, stream)]
        port = next(ports)
        cam = box.start(tool_path("udtosmo"), "camera", port, stream, "1200", "1", "30", "0")
        assert cam.wait_log("listening\n", timeout=10), cam.stderr_text()
        return [cam, box.start("cams/osmo-wifi-video", "--host", "127.0.0.1", "--port", port)]

    def stop(cams):
        for c in cams:
            c.proc.kill()
            c.proc.wait()

    def stream_ends(cams):
        if osmo:
            assert cams[0].wait_log("sent ", timeout=60), cams[0].stderr_text()
        else:
            assert cams[0].wait(60) == 0
        stop(cams)

    def live_after(t):
        assert wait_for(lambda: viewer.first_live(after=t), 30), (viewer.pictures[-3:], p.stderr_text()[-600:])
        return viewer.first_live(after=t)

    def resumed_after(t, pause=1.5):
        """Arrival time of the first picture after `t` that follows a pause."""
        def found():
            times = [s for s, _ in viewer.pictures]
            return next((b for a, b in zip(times, times[1:]) if b > t and b - a > pause), None)
        assert wait_for(found, 30), (viewer.pictures[-3:], p.stderr_text()[-600:])
        return found()

    def live_goes_on(live, count=20):
        first = [t for t, _ in viewer.pictures].index(live)
        assert wait_for(lambda: len(viewer.pictures) >= first + count, 30), (list(viewer.lines), p.stderr_text()[-600:])
        assert "320x240" not in {s for _, s in viewer.pictures[first:first + count]}, p.stderr_text()[-600:]

    def in_time(live, after, skip=0, within=1.2):
        """Live within about a second of the first key frame stored after `after`
        (a camera link that starts slowly may bring it late, but before the next one)."""
        key_frame = wait_for(lambda: keys.first_after(after, skip), 10)
        assert key_frame, (live - after, keys.times[-3:])
        assert live - key_frame < scaled(within) or live < (keys.first_after(after, skip + 1) or 0), \
            (live - after, [k - after for k in keys.times if k > after][:4])

    cams = camera(camera_first, 1 if osmo else loops)
    # Camera first: the viewer comes once the camera's stream flows.
    assert wait_for(lambda: len(keys.times) >= (1 if row.hold else 2), 30), p.stderr_text()[-600:]
    viewer = Viewer()
    try:
        connects = play_first(p, viewer, "320x240" if row.stub else None)
        live = live_after(0)
        in_time(live, max(t for t in connects if t < live) + 1.0)
        live_goes_on(live)

        if row.hold:
            seen = len(keys.times)
            assert wait_for(lambda: len(keys.times) > seen, 10)
            os.kill(p.pid, signal.SIGSTOP)
            time.sleep(0.7)
            os.kill(p.pid, signal.SIGCONT)
            held = time.monotonic()
            assert p.wait_log("Real video lost slots, waiting for a key frame\n", timeout=5), p.stderr_text()[-600:]
            if row.stub:
                stub = wait_for(lambda: viewer.first("320x240", after=held), 5)
                assert stub, viewer.pictures[-3:]
                live = live_after(stub)
            else:
                live = resumed_after(held)
            in_time(live, held)
            live_goes_on(live)
            assert p.running() and viewer.proc.poll() is None, p.stderr_text()[-600:]

        # Viewer first: the camera's stream ends, the viewer watches the stub,
        # the camera starts again.
        stream_ends(cams)
        assert p.wait_log("Real video lost\n", timeout=30)
        lost_at = time.monotonic()
        if row.stub:
            assert wait_for(lambda: viewer.first("320x240", after=lost_at), 10), viewer.pictures[-3:]
        back_at = time.monotonic()
        cams = camera(mid_gop, 1)
        live = live_after(back_at)
        # The Osmo: its client's key frame and the camera's come together, two
        # changes of parameter sets in a row, after which the viewer showed
        # nothing for about 1.3 s (left unexplained).
        in_time(live, back_at, skip=1 if osmo else 0, within=2.0 if osmo else 1.2)
        live_goes_on(live)
        assert p.running() and viewer.proc.poll() is None, p.stderr_text()[-600:]
    finally:
        viewer.stop()
        stop(cams)
    assert viewer.faults == [], (viewer.faults[:10], p.stderr_text()[-1500:])
    assert viewer.shown[0][3] and (viewer.shown[0][1] == "320x240") == bool(row.stub), viewer.shown[:2]
    assert check_live_runs(viewer.shown, clip, skip_unknown_keys=osmo, go_on_at_keys=not row.stub)


def test_a_viewer_joining_sees_a_whole_key_frame_first(box):
    """A viewer that connects while another one watches the live stream, and
    one that connects soon after the last one left while portwarden is still
    live, begins with a whole key frame: the live pictures in flight and the
    rest of a group of pictures never reach it before the stub's key frame."""
    p = start_portwarden(box, stub="stub320x240")
    camera = store_clip(box, fps=30, loops=40)
    watching = Viewer()
    viewers = [watching]
    try:
        assert wait_for(lambda: watching.first("1280x720"), 30), p.stderr_text()[-600:]
        for after_leaving in (None, None, 0.0, None, 1.2, None, 2.3):
            if after_leaving is not None:
                watching.stop()
                time.sleep(after_leaving)
            viewer = Viewer()
            viewers.append(viewer)
            assert wait_for(lambda: viewer.first("1280x720"), 20), (after_leaving, viewer.pictures[:3], p.stderr_text()[-600:])
            assert p.running()
            first = viewer.shown[0]
            assert first[3], (after_leaving, viewer.shown[:3])
            assert viewer.faults == [], (after_leaving, viewer.faults[:4])
            if after_leaving is None:
                watching.stop()
            watching = viewer
            time.sleep(0.3)
    finally:
        for v in viewers:
            v.stop()
        camera.proc.kill()
    assert [f for v in viewers for f in v.faults] == []


def test_the_first_viewer_of_each_session_gets_pictures(box):
    """Each session a fresh portwarden and liveserve, the camera streaming:
    its first viewer, asking once as a player does, gets the stub and then the
    live stream."""
    camera = store_clip(box, fps=30, loops=100)
    failed = []
    try:
        for session in range(6):
            p = start_portwarden(box, stub="stub320x240")
            time.sleep(session % 4 * 0.15)
            viewer = Viewer(retry=False)
            if not wait_for(lambda: viewer.first("1280x720"), 10):
                failed.append((session, viewer.pictures[:2], list(viewer.lines), p.stderr_text()[-400:]))
            viewer.stop()
            os.killpg(p.pid, signal.SIGKILL)
            p.proc.wait()
    finally:
        camera.proc.kill()
    assert failed == []


def test_without_stub_file_a_client_waits_for_real_video(box):
    p = start_portwarden(box, stub=None)
    w = store_clip(box, fps=30, loops=20)
    assert decode_frames(URL, timeout=90, extra=TCP, frames=20) == 20
    assert p.wait_log("Client connected\n", timeout=10)
    w.proc.kill()


# liveserve stops taking data while a viewer watches: the stub file (None:
# none installed), the camera (None: none; "on": it streams throughout;
# "ended": it stopped before, so nothing is being written), the signal that
# liveserve gets and portwarden's last line.
LIVESERVE_STOPS = {
    "stopped-during-the-stub": ("stub320x240", None, signal.SIGSTOP, "Client disconnected\n"),
    "stopped-during-live-video-without-stub-file": (None, "on", signal.SIGSTOP, "Client disconnected\n"),
    "killed-during-the-stub": ("stub320x240", None, signal.SIGKILL, "write failed\n"),
    "killed-while-nothing-is-written": (None, "ended", signal.SIGKILL, "Client disconnected\n"),
}


@pytest.mark.parametrize("case", LIVESERVE_STOPS)
def test_portwarden_ends_when_liveserve_takes_no_data(box, case):
    """A liveserve that stops reading (stopped, hung) ends portwarden once a
    write to it has not completed for 3 s; one that has gone, at the next
    write, or 3 s after the last one when nothing is being written."""
    stub, camera, sig, last_line = LIVESERVE_STOPS[case]
    p = start_portwarden(box, stub=stub)
    w = store_clip(box, fps=30, loops=100) if camera else None
    viewer = Viewer()
    liveserve = None
    try:
        play_first(p, viewer, "320x240" if stub else "1280x720")
        if camera == "ended":
            w.proc.kill()
            assert p.wait_log("Real video lost\n", timeout=10), p.stderr_text()[-600:]
        liveserve = int(subprocess.run(["pidof", "liveserve"], capture_output=True, text=True).stdout.split()[0])
        os.kill(liveserve, sig)
        stopped = time.monotonic()
        assert p.wait(10) == 1, p.stderr_text()[-600:]
        took = time.monotonic() - stopped
        # The shell that runs liveserve may add a line of its own.
        ends = [line for line in ("Client disconnected\n", "write failed\n") if line in p.stderr_text()]
        assert ends == [last_line], p.stderr_text()[-600:]
        if sig == signal.SIGSTOP:
            assert took > 2.5, (took, p.stderr_text()[-600:])
        if last_line == "Client disconnected\n":
            assert info() == "0"
    finally:
        viewer.stop()
        if w:
            w.proc.kill()
        if liveserve and sig == signal.SIGSTOP:
            os.kill(liveserve, signal.SIGKILL)


@pytest.mark.parametrize("args,stdout", [
    (["-h"], "RTSP server for Orvanta VX\nUsage:\n-a | --audio     - Use audio\n"
             "-r | --transcode - Use transcoded video stream\n-h | --help      - Show this help\n"),
    (["--help", "-r"], "RTSP server for Orvanta VX\n"),
])
def test_usage_exits_1(box, args, stdout):
    p = box.start("outputs/portwarden", *args, stdout=subprocess.PIPE)
    assert p.wait(10) == 1
    assert p.proc.stdout.read().decode().startswith(stdout)


def test_transcode_option_reads_the_transcoding_ring(box):
    p = start_portwarden(box, "--transcode", "--unknown")
    assert "Using transcoded stream\n" in p.stderr_text()
    w = store_clip(box, fps=60, loops=2)
    assert w.wait(30) == 0
    time.sleep(1.5)
    # Main-ring video is not seen.
    assert "Real video delta" not in p.stderr_text()
