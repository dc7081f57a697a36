"""gst-rtmp and gst-srt: run a launch line from the installed tree, report
when the RTMP sink publishes, and fail with a non-zero status and a masked
location."""
import os
import subprocess
import threading

from box import fixture, wait_for
from conftest import ffprobe_streams

RTMP_LINE = ("fdsrc ! h264parse config-interval=1 ! flvmux name=muxer1 streamable=true "
             "audiotestsrc volume=0 ! audio/x-raw,channels=1,rate=8000 ! voaacenc bitrate=8000 ! aacparse ! "
             "queue ! muxer1. muxer1. ! queue ! rtmpsink sync=true").split()
KEY = 'k"e;y$(touch /tmp/pwned)'


def feed(proc, data, times):
    def run():
        try:
            for _ in range(times):
                proc.stdin.write(data)
                proc.stdin.flush()
            proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def test_rtmp_launcher_publishes_with_the_location_as_one_argument(box, nginx_rtmp):
    clip = open(fixture("clip1280x720.h264"), "rb").read()
    p = box.start("outputs/gst-rtmp", "-q", "--location=" + nginx_rtmp + "/" + KEY, *RTMP_LINE,
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    feed(p.proc, clip, 30)
    line = p.proc.stdout.readline()
    assert line == b"[PUBLISH_START]\n"
    streams = ffprobe_streams(nginx_rtmp + "/" + KEY)
    assert {s["codec_name"] for s in streams} == {"h264", "aac"}
    assert [(s["width"], s["height"]) for s in streams if s["codec_name"] == "h264"] == [(1280, 720)]
    # The key went to the server unchanged and ran nothing.
    assert not os.path.exists("/tmp/pwned")
    assert KEY not in p.stderr_text()


def test_rtmp_launcher_without_server_fails_and_masks_the_key(box):
    clip = open(fixture("clip320x240.h264"), "rb").read()
    p = box.start("outputs/gst-rtmp", "-q", "--location=rtmp://127.0.0.1:1999/live/TOPSECRET", *RTMP_LINE,
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    feed(p.proc, clip, 3)
    assert p.wait(20) == 1
    assert p.proc.stdout.read() == b""
    err = p.stderr_text()
    assert "ERROR" in err and "rtmp://127.0.0.1:1999/live/****" in err
    assert "TOPSECRET" not in err


def test_launch_line_errors_give_a_non_zero_status(box):
    cases = [
        ("outputs/gst-srt", ["-q", "fdsrc", "!", "no-such-element", "!", "fdsink"]),
        ("outputs/gst-srt", ["-q"]),
        # A location for a pipeline without an RTMP sink.
        ("outputs/gst-rtmp", ["--location=rtmp://h/a/b", "fakesrc", "num-buffers=1", "!", "fakesink"]),
        # A run-time error: the caps cannot be met.
        ("outputs/gst-srt", ["-q", "videotestsrc", "num-buffers=1", "!", "audio/x-raw", "!", "fakesink"]),
    ]
    for prog, args in cases:
        p = box.start(prog, *args, stdout=subprocess.PIPE)
        assert p.wait(20) == 1, args
        assert p.proc.stdout.read() == b"", args
        assert p.stderr_text().strip(), args


def test_srt_launcher_writes_whole_ts_blocks_and_ends_at_eos(box):
    clip = open(fixture("clip320x240.h264"), "rb").read()
    p = box.start("outputs/gst-srt", "-q", "fdsrc", "!", "h264parse", "!", "mpegtsmux", "!",
                  "rndbuffersize", "max=1316", "min=1316", "!", "fdsink",
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out, _ = p.proc.communicate(clip, timeout=30)
    assert p.proc.returncode == 0
    assert len(out) > 0 and len(out) % 1316 == 0
    assert all(out[i] == 0x47 for i in range(0, len(out), 188))
    with open("/tmp/out.ts", "wb") as f:
        f.write(out)
    assert [(s["codec_name"], s["width"]) for s in ffprobe_streams("/tmp/out.ts")] == [("h264", 320)]
