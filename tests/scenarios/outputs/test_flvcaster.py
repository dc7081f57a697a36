"""flvcaster: stub, then the ring's video, pushed to nginx-rtmp; publish
watchers, rtmp-streamer.info, the video timeout and the options."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from box import wait_for
from conftest import read_number, attached, clip_path, ffprobe_streams_until, store_clip

KEY = 'se"cr;et$(touch /tmp/pwned)'
INFO = "/run/orvanta/rtmp-streamer.info"


def install_stub(name="clip1280x720"):
    shutil.copy(clip_path(name), "/tmp/fakestub.h264")


def probe_video(url):
    """The streams at url once one of them is video."""
    return ffprobe_streams_until(url, lambda streams: any(s["codec_type"] == "video" for s in streams))


def pipelines_of(p):
    """Pids of the gst-rtmp children of flvcaster `p`. A program of the test
    before may still be dying: only p's own children count."""
    found = subprocess.run(["pgrep", "-x", "-P", str(p.pid), "gst-rtmp"], capture_output=True, text=True)
    return [int(pid) for pid in found.stdout.split()]


def test_publishes_stub_then_ring_video_and_counts_duration(box, nginx_rtmp):
    install_stub()
    p = box.start("outputs/flvcaster", "-o", "1", "-u", nginx_rtmp, "-k", KEY, "-f")
    assert attached(p), p.stderr_text()
    # Video until every check of the stream is done: flvcaster rightly ends
    # 5 s after the last slot, however late a loaded machine lets us probe.
    w = store_clip(box, fps=30, loops=1000)
    assert p.wait_log("STREAM 1 PUBLISH STARTED\n", timeout=40), p.stderr_text()
    assert p.wait_log("Video stub reading stopped\n", timeout=30)
    streams = probe_video(nginx_rtmp + "/" + KEY)
    assert sorted((s["codec_name"], s.get("width")) for s in streams) == [("aac", None), ("h264", 1280)]
    assert wait_for(lambda: (read_number(INFO) or 0) >= 2, 20)
    shown = wait_for(lambda: read_number(INFO), 3)
    log = p.stderr_text()
    assert "RTMP streams duration %d seconds\n" % shown in log
    # The key reaches the server unchanged, runs nothing and is never logged.
    assert not os.path.exists("/tmp/pwned")
    assert "se\"cr" not in log and "Running stream: ./gst-rtmp -q --location=" + nginx_rtmp + "/**** " in log
    # The video stops: five seconds later flvcaster ends.
    w.proc.kill()
    assert p.wait(40) == 1
    assert p.stderr_text().endswith("Video frame capture timeout\n")


def test_two_streams_publish_and_the_second_key_is_masked(box, nginx_rtmp):
    install_stub()
    p = box.start("outputs/flvcaster", "--stream1=1", "--url=" + nginx_rtmp, "--key=one",
                  "--stream2=1", "--url2=" + nginx_rtmp, "--key2=twosecret", "--fakeaudio")
    assert attached(p)
    w = store_clip(box, fps=30, loops=1000)  # until the probes are done
    assert p.wait_log("STREAM 1 PUBLISH STARTED\n", timeout=40)
    assert p.wait_log("STREAM 2 PUBLISH STARTED\n", timeout=40)
    for key in ("one", "twosecret"):
        streams = probe_video(nginx_rtmp + "/" + key)
        assert [s["codec_name"] for s in streams if s["codec_type"] == "video"] == ["h264"], (key, streams)
    log = p.stderr_text()
    assert "Running second stream: " in log and "twosecret" not in log
    w.proc.kill()


def test_without_stub_file_the_video_goes_out_at_once(box, nginx_rtmp):
    p = box.start("outputs/flvcaster", "-o", "1", "-u", nginx_rtmp + "/nostub", "-f")
    assert attached(p)
    w = store_clip(box, fps=30, loops=1000)  # until the probes are done
    assert p.wait_log("STREAM 1 PUBLISH STARTED\n", timeout=40), p.stderr_text()
    assert [s["width"] for s in probe_video(nginx_rtmp + "/nostub") if s["codec_type"] == "video"] == [1280]
    # Only the URL's application stays visible in the log.
    assert "nostub" not in p.stderr_text()
    w.proc.kill()


def test_a_dead_pipeline_ends_the_program(box, nginx_rtmp):
    install_stub("clip320x240")
    p = box.start("outputs/flvcaster", "-o", "1", "-u", nginx_rtmp, "-k", "k", "-f")
    pipeline = wait_for(lambda: pipelines_of(p), 20)
    assert pipeline
    os.kill(pipeline[0], signal.SIGKILL)
    assert p.wait(30) == 1
    assert "write failed\n" in p.stderr_text()


def test_disabled_stream_starts_no_pipeline(box):
    install_stub("clip320x240")
    p = box.start("outputs/flvcaster", "-o", "0", "-u", "rtmp://127.0.0.1/live", "-k", "k", "--unknown", "-z")
    assert attached(p)
    time.sleep(1.5)
    assert p.running()
    assert not pipelines_of(p)
    assert "Running stream" not in p.stderr_text()
    assert not os.path.exists(INFO)


USAGE = ("RTMP streamer for Orvanta VX\nUsage:\n"
         "--stream1=   - 1 - enable stream 1, 0 - disable stream 1\n"
         "--url        - Stream URL\n"
         "--key        - Stream key\n"
         "--stream2=   - 1 - enable stream 2, 0 - disable stream 2\n"
         "--url2        - Second stream URL\n"
         "--key2        - Second stream key\n"
         "-f | --fakeaudio  - Use fake audio\n"
         "-h | --help       - Show this help\n")


@pytest.mark.parametrize("args,stdout,stderr", [
    (["-h"], USAGE, ""),
    (["--help", "-u", "rtmp://h/a"], USAGE, ""),
    ([], "", "Stream URL not set\n"),
    (["-o", "1", "-k", "key"], "", "Stream URL not set\n"),
], ids=["h", "help", "no-args", "no-url"])
def test_usage_and_missing_url_exit_1(box, args, stdout, stderr):
    p = box.start("outputs/flvcaster", *args, stdout=subprocess.PIPE)
    assert p.wait(10) == 1
    assert p.proc.stdout.read().decode() == stdout
    assert p.stderr_text() == stderr


def test_transcoded_ring_is_read_with_trans(box, nginx_rtmp):
    install_stub("clip320x240")
    p = box.start("outputs/flvcaster", "-o", "1", "-u", nginx_rtmp, "-k", "t", "-f", "-r")
    assert attached(p)
    assert "Using transcoded stream\n" in p.stderr_text()
    assert p.wait_log("STREAM 1 PUBLISH STARTED\n", timeout=40)
    # Video stored in the main ring does not take over from the stub.
    w = store_clip(box, fps=60, loops=2)
    assert w.wait(30) == 0
    time.sleep(1)
    assert "Video stub reading stopped" not in p.stderr_text()
    assert [s["width"] for s in probe_video(nginx_rtmp + "/t") if s["codec_type"] == "video"] == [320]
    assert p.running()
