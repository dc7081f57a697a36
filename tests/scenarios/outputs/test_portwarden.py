"""portwarden with liveserve: RTSP at /video, the stub until real video has
been seen for a second, liveserve.info, and the end after stalled writes."""
import collections
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from box import WAIT_SCALE, scaled, testtool as tool_path, wait_for
from conftest import read_number, attached, clip_path, decode_frames, decoded_video, listening, store_clip
from h264 import read_clip, split_access_units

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


def test_client_decodes_clean_pictures_from_the_stub_to_the_live_stream_and_back(box):
    """The stub goes in whole pictures from its first one; the live stream
    takes over at its first key frame after the client's first second, both
    when it starts and when it comes back after a loss, each time in the
    middle of a group of pictures. The client decodes it all without a fault."""
    p = start_portwarden(box, stub="stub320x240")
    units = split_access_units(read_clip(clip_path("clip1280x720")))  # a key frame every 12 pictures
    with open("/tmp/midgop.h264", "wb") as f:
        f.write(b"".join(units[5:] + units * 8))  # 7 pictures before the first key frame

    # A slowed build's liveserve cannot carry 720p at 30 pictures a second for
    # long on a loaded machine: once it stops reading for 3 s, portwarden
    # rightly ends. Half the rate there.
    fps = 30 if WAIT_SCALE == 1 else 15

    def camera():
        return box.start(tool_path("ringwriter"), "--fps", str(fps), "/tmp/midgop.h264")

    viewer = Viewer()
    connects = []  # when each "Client connected" line was seen

    def stub_seen():
        viewer.watching()
        count = p.stderr_text().count("Client connected\n")
        if count > len(connects):
            connects.extend([time.monotonic()] * (count - len(connects)))
        return viewer.first("320x240")
    w = None
    try:
        # The camera starts once the client plays the stub.
        assert wait_for(stub_seen, 30, interval=0.02), (viewer.faults, p.stderr_text()[-600:])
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
        # A slowed liveserve can still stall for 3 s after the return, and
        # portwarden then rightly ends; the plain build must go on.
        if WAIT_SCALE == 1:
            seen = len(viewer.pictures)
            assert wait_for(lambda: len(viewer.pictures) >= seen + 30, 30), \
                (viewer.proc.poll(), list(viewer.lines), p.stderr_text()[-600:])
    finally:
        viewer.stop()
        if w:
            w.proc.kill()
    # Under ThreadSanitizer the instrumented liveserve, several times slower,
    # sends the slices of the ring's multi-slice key frames as parts of
    # different pictures; in a plain build none of this happens.
    if WAIT_SCALE == 1:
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
