"""liveserve: one shared RTSP media at /video made from a launch line."""
import re
import subprocess
import threading
import time

from box import wait_for
from conftest import clip_path, ffprobe_streams, port_open
from h264 import nal_type, read_clip, split_access_units, split_nals

HELP_EXAMPLE = "( videotestsrc ! x264enc ! rtph264pay name=pay0 pt=96 )"
# portwarden's launch line: H.264 from the standard input.
STDIN_LINE = ("( fdsrc do-timestamp=1 typefind=1 ! h264parse config-interval=1 ! "
              "rtph264pay config-interval=1 name=pay0 pt=96 )")


def next_line(p, timeout=60):
    """liveserve's next line on its standard output, or a failure that shows
    its log after `timeout` s: a line that never comes must not hold the test
    until the runner's time-out."""
    got = []
    reader = threading.Thread(target=lambda: got.append(p.proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    assert got, f"no line from liveserve in {timeout} s: {p.stderr_text()}"
    return got[0]


def test_serves_the_help_example_at_video_and_reports_clients(box):
    p = box.start("outputs/liveserve", "-p", "8554", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert next_line(p) == b"RTSP server started at rtsp://0.0.0.0:8554/video\n"
    streams = ffprobe_streams("rtsp://127.0.0.1:8554/video", timeout=60, extra=("-rtsp_transport", "tcp"))
    assert [(s["codec_name"], s["width"], s["height"]) for s in streams] == [("h264", 320, 240)]
    # Each line reaches the pipe at once (flushed), one per client.
    assert next_line(p) == b"New client: 127.0.0.1\n"
    assert ffprobe_streams("rtsp://127.0.0.1:8554/video", timeout=60, extra=("-rtsp_transport", "tcp"))
    assert next_line(p) == b"New client: 127.0.0.1\n"
    # Other paths are not served.
    assert ffprobe_streams("rtsp://127.0.0.1:8554/other", timeout=30, extra=("-rtsp_transport", "tcp")) == []


def test_default_port_is_554(box):
    p = box.start("outputs/liveserve", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert next_line(p) == b"RTSP server started at rtsp://0.0.0.0:554/video\n"
    assert wait_for(lambda: port_open(554), 5)


def test_a_port_already_taken_ends_with_1(box):
    first = box.start("outputs/liveserve", "-p", "8554", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert next_line(first).startswith(b"RTSP server started")
    second = box.start("outputs/liveserve", "-p", "8554", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert second.wait(10) == 1
    assert second.proc.stdout.read() == b""
    assert "8554" in second.stderr_text()


def test_bad_options_and_missing_launch_line(box):
    p = box.start("outputs/liveserve", "--no-such-option", HELP_EXAMPLE)
    assert p.wait(10) == 255
    assert p.stderr_text().startswith("Error parsing options: ")
    p = box.start("outputs/liveserve", "-p", "8554")
    assert p.wait(10) == 1
    assert "<launch line> - RTSP server for one launch line" in p.stderr_text()


def picture_checksums(args):
    """ffmpeg's decoder complaints and the checksum of each picture it decodes."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-threads", "1", *args, "-vf", "showinfo", "-f", "null", "-"],
                       capture_output=True, text=True, errors="replace", timeout=60)
    faults = re.findall(r".*(?:\[h264 @|corrupt decoded frame|error while decoding|concealing).*", r.stderr)
    return faults, re.findall(r"\bn: *\d+ .*checksum:([0-9A-F]+)", r.stderr)


def test_first_key_frame_read_while_the_media_prerolls_reaches_the_viewer_whole(box):
    """The first picture on the standard input, read while the media
    prerolls, is a key frame of several slices: the viewer gets it as one
    whole picture, and the pictures after it as the clip has them."""
    p = box.start("outputs/liveserve", "-p", "8554", STDIN_LINE, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert next_line(p).startswith(b"RTSP server started")
    units = split_access_units(read_clip(clip_path("clip1280x720")))
    assert sum(nal_type(n) == 5 for n in split_nals(units[0])) > 1
    frames = 24
    result = {}
    viewer = threading.Thread(target=lambda: result.update(got=picture_checksums(
        ["-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:8554/video", "-frames:v", str(frames)])))
    viewer.start()
    assert next_line(p) == b"New client: 127.0.0.1\n"
    # One access unit per write at 30 fps, as portwarden writes.
    for unit in units:
        p.proc.stdin.write(unit)
        p.proc.stdin.flush()
        time.sleep(1 / 30)
        if not viewer.is_alive():
            break
    viewer.join(60)
    faults, shown = result["got"]
    assert faults == [], faults[:5]
    assert shown == picture_checksums(["-i", clip_path("clip1280x720"), "-frames:v", str(frames)])[1]
