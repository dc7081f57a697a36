"""tsforward: the ring's video as MPEG-TS in 1316-byte blocks on standard
output, srt.info, the SRT-client file and the stop signals."""
import os
import re
import signal
import subprocess
import time

import pytest

from box import wait_for
from conftest import read_number, attached, decode_frames, ffprobe_streams, store_clip, ts_blocks_ok

OUT = "/tmp/ts.out"


def start_tsforward(box, *args):
    out = open(OUT, "wb")
    p = box.start("outputs/tsforward", *args, stdout=out)
    assert attached(p), p.stderr_text()
    return p


def read_out():
    with open(OUT, "rb") as f:
        return f.read()


def test_ring_video_leaves_as_whole_ts_blocks_and_srt_info_counts(box):
    # Output of children (here the reapclients stand-in) must not reach stdout.
    box.standin_answer("reapclients", out="noise from a child\n")
    p = start_tsforward(box)
    assert "Application type osmo\n" in p.stderr_text()
    time.sleep(1.2)
    # Nothing streamed yet: no srt.info.
    assert not os.path.exists("/run/orvanta/srt.info")
    with open("/tmp/srt-client-connected", "w") as f:
        f.write("1")
    assert p.wait_log("New SRT client connected\n")
    w = store_clip(box, fps=60, loops=2)
    assert w.wait(30) == 0
    assert wait_for(lambda: os.path.exists("/run/orvanta/srt.info"), 30)
    # The pipeline may lag behind the writer (much so in a slowed build):
    # the kill comes once the frames checked below have left it.
    assert wait_for(lambda: len(read_out()) > 200000 and decode_frames(OUT, frames=60) == 60, 30, interval=0.5)
    time.sleep(1.5)
    seconds = wait_for(lambda: read_number("/run/orvanta/srt.info"), 10)
    assert seconds >= 2 and "time %d seconds\n" % seconds in p.stderr_text()
    # Killed at once (no end-of-stream flush): only whole blocks were written.
    box.stop_all()
    data = read_out()
    assert ts_blocks_ok(data)
    assert b"noise" not in data
    streams = ffprobe_streams(OUT)
    assert [(s["codec_name"], s["width"], s["height"]) for s in streams] == [("h264", 1280, 720)]
    assert decode_frames(OUT, frames=60) == 60


def test_through_two_srt_live_transmit_the_stream_arrives_decodable(box):
    ts = box.start("outputs/tsforward", stdout=subprocess.PIPE)
    assert attached(ts)
    sender = subprocess.Popen(["srt-live-transmit", "-q", "file://con", "srt://127.0.0.1:9000?mode=listener"],
                              stdin=ts.proc.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ts.proc.stdout.close()
    received = open("/tmp/srt.ts", "wb")
    receiver = subprocess.Popen(["srt-live-transmit", "-q", "srt://127.0.0.1:9000?mode=caller", "file://con"],
                                stdout=received, stderr=subprocess.DEVNULL)
    try:
        w = store_clip(box, fps=30, loops=4)
        assert w.wait(30) == 0
        assert wait_for(lambda: os.path.getsize("/tmp/srt.ts") > 300000 and
                        decode_frames("/tmp/srt.ts", frames=40) == 40, 30, interval=0.5)
    finally:
        for proc in (receiver, sender):
            proc.kill()
            proc.wait()
    streams = ffprobe_streams("/tmp/srt.ts")
    assert [(s["codec_name"], s["width"]) for s in streams] == [("h264", 1280)]
    assert decode_frames("/tmp/srt.ts", frames=40) == 40


@pytest.mark.parametrize("args,content,reaps,removed", [
    ([], "1", True, True),
    (["-r"], "1", False, True),
    ([], "0", False, False),
    ([], "", False, False),
], ids=["new-client", "transcoded", "zero", "empty"])
def test_srt_client_file(box, args, content, reaps, removed):
    p = start_tsforward(box, *args)
    with open("/tmp/srt-client-connected", "w") as f:
        f.write(content)
    if removed:
        assert wait_for(lambda: not os.path.exists("/tmp/srt-client-connected"), 20)
        assert p.wait_log("New SRT client connected\n", timeout=10)
    else:
        time.sleep(2.5)
        assert os.path.exists("/tmp/srt-client-connected")
        assert "New SRT client connected\n" not in p.stderr_text()
    # The stand-in logs its call before the file goes; at most one run.
    time.sleep(1.2)
    assert box.standin_calls() == (["reapclients"] if reaps else [])
    assert p.running()


@pytest.mark.parametrize("args,name", [
    ([], "osmo"), (["-t", "1"], "osmowired"), (["--type=3"], "osmopocket"), (["-t", "4"], "osmopocket"),
    (["-t", "9"], "dyplex"), (["-t", "12"], "obsbot tail"), (["-t", "15"], "unknown"), (["-t", "-1"], "unknown"),
])
def test_application_type_names(box, args, name):
    p = start_tsforward(box, *args)
    assert "Application type %s\n" % name in p.stderr_text()


def test_usage_goes_to_stderr_and_exits_1(box):
    p = box.start("outputs/tsforward", "-h", stdout=subprocess.PIPE)
    assert p.wait(10) == 1
    assert p.proc.stdout.read() == b""
    assert p.stderr_text().endswith("Usage:\n-t | --type\t- app type\n-r | --transcoded\t- use transcoded video stream\n"
                                    "-h | --help\t- show this help\n")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT])
def test_stop_signals_end_with_1(box, sig):
    p = start_tsforward(box)
    assert wait_for(lambda: subprocess.run(["pidof", "gst-srt"], capture_output=True).returncode == 0, 20)
    os.kill(p.pid, sig)
    assert p.wait(10) == 1
    # The pipeline child shares stderr and may still warn while it winds down;
    # tsforward's own last line is the stop message.
    own = [l for l in p.stderr_text().splitlines() if l and not re.match(r"\(gst-srt:\d+\)", l)]
    assert own[-1] == "Stop SIGNAL received"
    # The pipeline saw the end of its input and ended too.
    assert wait_for(lambda: subprocess.run(["pidof", "gst-srt"], capture_output=True).returncode != 0, 30)


def test_a_dead_pipeline_ends_the_program(box):
    p = start_tsforward(box)
    w = store_clip(box, fps=30, loops=10)
    assert wait_for(lambda: os.path.exists("/run/orvanta/srt.info"), 30)
    subprocess.run(["killall", "-9", "gst-srt"], check=True)
    assert p.wait(30) == 1
    assert "wrote failed, quit\nStop SIGNAL received\n" in p.stderr_text()
    w.proc.kill()
