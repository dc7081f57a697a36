"""liveserve: one shared RTSP media at /video made from a launch line."""
import subprocess

from box import wait_for
from conftest import ffprobe_streams, port_open

HELP_EXAMPLE = "( videotestsrc ! x264enc ! rtph264pay name=pay0 pt=96 )"


def test_serves_the_help_example_at_video_and_reports_clients(box):
    p = box.start("outputs/liveserve", "-p", "8554", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert p.proc.stdout.readline() == b"RTSP server started at rtsp://0.0.0.0:8554/video\n"
    streams = ffprobe_streams("rtsp://127.0.0.1:8554/video", timeout=60, extra=("-rtsp_transport", "tcp"))
    assert [(s["codec_name"], s["width"], s["height"]) for s in streams] == [("h264", 320, 240)]
    # Each line reaches the pipe at once (flushed), one per client.
    assert p.proc.stdout.readline() == b"New client: 127.0.0.1\n"
    assert ffprobe_streams("rtsp://127.0.0.1:8554/video", timeout=60, extra=("-rtsp_transport", "tcp"))
    assert p.proc.stdout.readline() == b"New client: 127.0.0.1\n"
    # Other paths are not served.
    assert ffprobe_streams("rtsp://127.0.0.1:8554/other", timeout=30, extra=("-rtsp_transport", "tcp")) == []


def test_default_port_is_554(box):
    p = box.start("outputs/liveserve", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert p.proc.stdout.readline() == b"RTSP server started at rtsp://0.0.0.0:554/video\n"
    assert wait_for(lambda: port_open(554), 5)


def test_a_port_already_taken_ends_with_1(box):
    first = box.start("outputs/liveserve", "-p", "8554", HELP_EXAMPLE, stdout=subprocess.PIPE)
    assert first.proc.stdout.readline().startswith(b"RTSP server started")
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
