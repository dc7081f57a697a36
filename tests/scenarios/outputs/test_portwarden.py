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
from conftest import read_number, attached, clip_path, decode_frames, decoded_video, listening, store_clip
from h264 import nal_type, read_clip, split_access_units, split_nals

URL = "rtsp://127.0.0.1:554/video"
TCP = ("-rtsp_transport", "tcp")
INFO = "/run/orvanta/liveserve.info"


def start_portwarden(box, *args, stub="clip1280x720"):
    if stub:
        shutil.copy(clip_path(stub), "/tmp/fakestub.h264")
    p = box.start("outputs/portwarden", *args)
    assert attached(p), p.stderr_text()
    assert p.wait_log("Waiting client connection...\n")
    assert wait_for(lambda: listening(554), 30), "liveserve did not listen"
    return p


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
    """ffmpeg decoding the stream as a player does: the size of each decoded
    picture and every complaint of the decoder, stamped when they arrive."""
    # At -v info the decoder speaks only of faults (missing slices and
    # references, concealment); ffmpeg itself of pictures it could not decode whole.
    FAULT = re.compile(r"\[h264 @|corrupt decoded frame|error while decoding|concealing")

    def __init__(self):
        self.pictures = []  # (monotonic time, "WxH")
        self.faults = []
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
                self.pictures.append((time.monotonic(), size.group(1)))
            elif self.FAULT.search(line):
                last = self.pictures[-1][1] if self.pictures else "none"
                self.faults.append(f"{line.strip()} (run {self.runs}, after {len(self.pictures)} pictures, last {last})")

    def watching(self):
        """A client whose request finds the media still preparing gives up;
        until a picture has come, it asks again, as a player would."""
        if self.proc.poll() is not None and not self.pictures:
            self._start()
        return True

    def first(self, size, after=0.0):
        """Arrival time of the first picture of `size` after `after`, or None."""
        return next((t for t, s in self.pictures if s == size and t > after), None)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def play_stub(p, viewer):
    """Waits until the viewer shows the stub; returns when each "Client
    connected" line of portwarden was seen (a player may ask again)."""
    connects = []

    def stub_seen():
        viewer.watching()
        count = p.stderr_text().count("Client connected\n")
        if count > len(connects):
            connects.extend([time.monotonic()] * (count - len(connects)))
        return viewer.first("320x240")
    assert wait_for(stub_seen, 30, interval=0.02), (viewer.faults, p.stderr_text()[-600:])
    return connects


def test_client_decodes_clean_pictures_from_the_stub_to_the_live_stream_and_back(box):
    """The stub goes in whole pictures from its first one; the live stream
    takes over at its first key frame after the client's first second, both
    when it starts and when it comes back after a loss, each time in the
    middle of a group of pictures. The client decodes it all without a fault."""
    p = start_portwarden(box, stub="stub320x240")
    units = split_access_units(read_clip(clip_path("clip1280x720")))  # a key frame every 12 pictures
    with open("/tmp/midgop.h264", "wb") as f:
        f.write(b"".join(units[5:] + units * 8))  # 7 pictures before the first key frame

    fps = 30

    def camera():
        return box.start(tool_path("ringwriter"), "--fps", str(fps), "/tmp/midgop.h264")

    viewer = Viewer()
    w = None
    try:
        # The camera starts once the client plays the stub.
        connects = play_stub(p, viewer)
        w = camera()
        # The ring's first SPS publishes the picture size: the first key frame.
        assert wait_for(lambda: os.path.exists("/run/orvanta/video_width"), 30, interval=0.01)
        key_frame = time.monotonic()
        assert wait_for(lambda: viewer.first("1280x720"), 30), (viewer.pictures[-3:], p.stderr_text()[-600:])
        # Live at the ring's first key frame after the client's second of stub
        # (at most 12 pictures after the first one), within about a second of it.
        live = viewer.first("1280x720")
        connected = max(t for t in connects if t < live)
        assert live - max(connected + 1.0, key_frame) < scaled(12 / fps + 1.2), (live - connected, live - key_frame)

        # The camera stops: the stub again, from its first picture.
        w.proc.kill()
        w.proc.wait()
        assert p.wait_log("Real video lost\n", timeout=30)
        lost_at = time.monotonic()
        assert wait_for(lambda: viewer.first("320x240", after=lost_at), 10), viewer.pictures[-3:]

        # It comes back: the stub plays on until its key frame.
        back_at = time.monotonic()
        w = camera()
        assert wait_for(lambda: viewer.first("1280x720", after=back_at), 30), viewer.pictures[-3:]
        seen = len(viewer.pictures)
        assert wait_for(lambda: len(viewer.pictures) >= seen + 30, 30), \
            (viewer.proc.poll(), list(viewer.lines), p.stderr_text()[-600:])
    finally:
        viewer.stop()
        if w:
            w.proc.kill()
    assert viewer.faults == [], viewer.faults[:10]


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
        play_stub(p, viewer)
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


# How the camera clients store the stream in the ring: the stream (from the
# 1280x720 clip, a key frame every 12 pictures) and ringwriter's options, or
# None for the real osmo-wifi-video fed by a camera in 1200-byte pieces.
STORE_SHAPES = {
    "osmo-wifi-video-receives": (lambda clip: clip, None),
    "aud-led-whole-units": (lambda clip: read_clip(clip_path("clip1280x720_aud")), []),
    "3-byte-start-codes-whole-units": (three_byte_start_codes, []),
    "3-byte-start-codes-nal-units": (three_byte_start_codes, ["--nal"]),
    "start-code-split-across-slots": (lambda clip: start_codes_split(clip, 1200), ["--cut", "1200"]),
}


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


@pytest.mark.parametrize("shape", STORE_SHAPES)
def test_client_gets_live_pictures_whatever_pieces_the_ring_holds(box, tmp_path, shape):
    """A viewer that connects while the camera streams gets live pictures from
    the first key frame after its second of stub, and again from the first
    one after the camera's stream came back, wherever the SPS lies in the
    ring's slots; it decodes them all without a fault."""
    make, ringwriter_options = STORE_SHAPES[shape]
    p = start_portwarden(box, stub="stub320x240")
    keys = KeyFrames(box)
    stream = str(tmp_path / "camera.h264")
    osmo = ringwriter_options is None
    with open(stream, "wb") as f:
        # ~10 s of video (the camera's receives run slower than the ring writer).
        f.write(make(read_clip(clip_path("clip1280x720"))) * (4 if osmo else 6))
    ports = iter(("9001", "9002"))

    def camera():
        if not osmo:
            return [box.start(tool_path("ringwriter"), "--fps", "30", *ringwriter_options, stream)]
        port = next(ports)
        cam = box.start(tool_path("udtosmo"), "camera", port, stream, "1200", "1", "30", "0")
        assert cam.wait_log("listening\n", timeout=10), cam.stderr_text()
        return [cam, box.start("cams/osmo-wifi-video", "--host", "127.0.0.1", "--port", port)]

    def live_after(t):
        """The first live picture after `t`, once it came."""
        assert wait_for(lambda: viewer.first("1280x720", after=t), 30), (viewer.pictures[-3:], p.stderr_text()[-600:])
        return viewer.first("1280x720", after=t)

    def live_goes_on(live):
        first = [t for t, _ in viewer.pictures].index(live)
        assert wait_for(lambda: len(viewer.pictures) >= first + 30, 30), (list(viewer.lines), p.stderr_text()[-600:])
        assert {s for _, s in viewer.pictures[first:first + 30]} == {"1280x720"}

    cams = camera()
    # The viewer comes once the camera's stream flows (past osmo-wifi-video's preamble).
    assert wait_for(lambda: len(keys.times) >= 3, 30), p.stderr_text()[-600:]
    viewer = Viewer()
    try:
        connects = play_stub(p, viewer)
        live = live_after(0)
        connected = max(t for t in connects if t < live)
        # The reader that stamps the key frames may see one after the viewer's picture.
        key_frame = wait_for(lambda: keys.first_after(connected + 1.0), 5)
        assert key_frame and live - key_frame < scaled(1.2), (live - connected, key_frame and live - key_frame)
        live_goes_on(live)

        # The camera's stream ends (after a whole picture): the stub again.
        if osmo:
            assert cams[0].wait_log("sent ", timeout=60), cams[0].stderr_text()
        else:
            assert cams[0].wait(60) == 0
        assert p.wait_log("Real video lost\n", timeout=30)
        lost_at = time.monotonic()
        assert wait_for(lambda: viewer.first("320x240", after=lost_at), 10), viewer.pictures[-3:]
        for c in cams:
            c.proc.kill()
            c.proc.wait()
        # It comes back: live again, from its first key frame (osmo-wifi-video
        # stores a key frame of its own before the camera's). A camera link
        # that starts slowly brings that key frame's picture late, but before
        # the next key frame.
        back_at = time.monotonic()
        cams = camera()
        live = live_after(back_at)
        key_frame = keys.first_after(back_at, skip=1 if osmo else 0)
        assert key_frame and live - key_frame < scaled(1.2) or \
            live < wait_for(lambda: keys.first_after(back_at, skip=2 if osmo else 1), 30), \
            (live - back_at, [k - back_at for k in keys.times if k > back_at][:4])
        live_goes_on(live)
    finally:
        viewer.stop()
    assert viewer.faults == [], viewer.faults[:10]


def test_without_stub_file_a_client_waits_for_real_video(box):
    p = start_portwarden(box, stub=None)
    w = store_clip(box, fps=30, loops=20)
    assert decode_frames(URL, timeout=90, extra=TCP, frames=20) == 20
    assert p.wait_log("Client connected\n", timeout=10)
    w.proc.kill()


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
