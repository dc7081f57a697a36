"""The pipe video reader driven by the pipevideo tool: a child pipeline's H.264
goes into the ring unit by unit, the pipeline is started again when it ends or
falls silent, and the stream-active flag follows the data."""
import os
import time
import subprocess

import pytest

from box import fixture, framed_slots, wait_for
from box import testtool as tool_path

# identity paces the output, so the ring reader is never lapped by a writer
# that a file feeds at full speed.
GST_CLIP = ["gst-launch-1.0", "-q", "filesrc", "location={clip}", "!", "h264parse", "config-interval=1",
            "!", "video/x-h264,stream-format=byte-stream", "!", "identity", "sleep-time=10000",
            "!", "fdsink", "sync=false"]
GST_STDIN = ["gst-launch-1.0", "-q", "fdsrc", "!", "h264parse", "config-interval=1",
             "!", "video/x-h264,stream-format=byte-stream", "!", "identity", "sleep-time=10000", "!", "fdsink"]


def cut_at_start_codes(data):
    """Units as the reader stores them: cut at 00 00 00 01 only, an SPS joined with the PPS
    right behind it, units under 7 bytes dropped, the last unit never closed."""
    starts = []
    i = data.find(b"\0\0\0\1")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\0\0\0\1", i + 4)
    units = [data[s:e] for s, e in zip(starts, starts[1:])]
    out = []
    for u in units:
        if out and out[-1][4] & 0x1F == 7 and u[4] & 0x1F == 8 and out[-1].count(b"\0\0\0\1") == 1:
            out[-1] += u
        else:
            out.append(u)
    return [u for u in out if len(u) >= 7]


def start_reader(box, out, count):
    with open(out, "wb") as f:
        reader = box.start(tool_path("ringreader"), "--id", "4", "--framed", "--count", str(count), stdout=f)
    assert reader.wait_log("Init frame buffer for transcoding", timeout=10), reader.stderr_text()
    return reader


@pytest.mark.parametrize("stages", ["gst", "cat|gst"])
def test_clip_reaches_the_ring_unit_by_unit_and_decodes(box, stages):
    os.makedirs("/run/orvanta", exist_ok=True)
    clip = fixture("clip1280x720.h264")
    reference = subprocess.run([a.format(clip=clip) for a in GST_CLIP], capture_output=True, timeout=60).stdout
    expected = cut_at_start_codes(reference)
    assert len(expected) > 40 and expected[0][4] & 0x1F == 7

    out = "/tmp/pipe-ring.bin"
    reader = start_reader(box, out, len(expected))
    if stages == "gst":
        cmd = [a.format(clip=clip) for a in GST_CLIP]
    else:
        cmd = ["cat", clip, "|", *GST_STDIN]
    prog = box.start(tool_path("pipevideo"), "--end-line", "Failed to read RTSP input\n", *cmd)
    assert reader.wait(timeout=60) == 0, prog.stderr_text()

    slots = framed_slots(out)
    assert slots == expected
    sps_slots = [s for s in slots if s[4] & 0x1F == 7]
    assert sps_slots and all(s.count(b"\0\0\0\1") == 2 and s[s.index(b"\0\0\0\1", 4) + 4] & 0x1F == 8
                             for s in sps_slots)

    stream = "/tmp/pipe-ring.h264"
    with open(stream, "wb") as f:
        f.write(b"".join(slots))
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
         "-of", "csv=p=0", stream], capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "1280,720", probe.stderr
    with open("/run/orvanta/video_width") as w, open("/run/orvanta/video_height") as h:
        assert (w.read(), h.read()) == ("1280", "720")

    # The clip's end ends the run; the next run starts within a second and
    # stores the clip again from its first unit.
    assert prog.wait_log("Failed to read RTSP input\n", timeout=20), prog.stderr_text()
    assert wait_for(lambda: prog.stderr_text().count("Restarting video receiving\n") >= 2, timeout=10)


def test_pipeline_that_ends_at_once_is_started_every_second_and_never_active(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    prog = box.start(tool_path("pipevideo"), "true")
    assert wait_for(lambda: prog.stderr_text().count("Restarting video receiving\n") >= 4, timeout=15), \
        prog.stderr_text()
    assert prog.running()
    assert "active 1" not in prog.stderr_text()


def test_a_program_that_cannot_start_is_said_once_and_run_once_it_is_there(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    program, ran = "/tmp/later/camera-feed", "/tmp/camera-feed.ran"
    prog = box.start(tool_path("pipevideo"), program)
    said = f"Cannot run {program}: No such file or directory; trying again every second\n"
    assert prog.wait_log(said, timeout=10), prog.stderr_text()
    time.sleep(4)  # four more tries
    log = prog.stderr_text()
    assert log.count(said) == 1 and log.count("Restarting video receiving\n") == 1, log
    assert "execl" not in log and prog.running()
    # Put in place, it is run at the next try, and each end is logged again.
    os.makedirs(os.path.dirname(program))
    with open(program, "w") as f:
        f.write(f"#!/bin/sh\necho run >> {ran}\n")
    os.chmod(program, 0o755)
    assert wait_for(lambda: os.path.exists(ran) and open(ran).read().count("run") >= 3, timeout=8), \
        prog.stderr_text()
    assert prog.stderr_text().count("Restarting video receiving\n") >= 3
    assert "active 1" not in prog.stderr_text()


def test_stream_active_follows_the_data_and_a_silent_pipeline_is_stopped(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    clip = fixture("clip320x240.h264")
    # Writes the clip, then stays silent without ending its output.
    feeder = ("import sys, time\n"
              f"sys.stdout.buffer.write(open({clip!r}, 'rb').read())\n"
              "sys.stdout.flush()\n"
              "time.sleep(600)\n")
    prog = box.start(tool_path("pipevideo"), "/usr/bin/python3", "-c", feeder)
    assert prog.wait_log("active 1\n", timeout=15), prog.stderr_text()
    assert prog.wait_log("Video stream lost\n", timeout=10), prog.stderr_text()
    assert wait_for(lambda: "active 0\n" in prog.stderr_text().split("active 1\n", 1)[1], timeout=5), \
        prog.stderr_text()
    # The silent pipeline is stopped and a new run writes the clip again.
    assert prog.wait_log("Video pipeline silent, stopping it\n", timeout=20), prog.stderr_text()
    assert wait_for(lambda: prog.stderr_text().count("active 1\n") >= 2, timeout=15), prog.stderr_text()
    assert prog.stderr_text().count("Restarting video receiving\n") >= 2


def test_pipeline_that_starts_and_stays_silent_is_reported_lost(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    prog = box.start(tool_path("pipevideo"), "sleep", "600")
    assert prog.wait_log("Restarting video receiving\n", timeout=10), prog.stderr_text()
    started = time.monotonic()
    # The loss timer runs from the start of the first read, not from a first byte.
    assert prog.wait_log("Video stream lost\n", timeout=8), prog.stderr_text()
    assert time.monotonic() - started > 1.0
    assert "active 1" not in prog.stderr_text()


def test_runs_that_fail_after_the_data_ended_do_not_keep_the_stream_alive(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    clip = fixture("clip320x240.h264")
    # The first run writes the clip and ends; every later run ends at once.
    once = f"[ -e /tmp/ran-once ] && exit 0; touch /tmp/ran-once; cat {clip}"
    prog = box.start(tool_path("pipevideo"), "/bin/sh", "-c", once)
    assert prog.wait_log("active 1\n", timeout=15), prog.stderr_text()
    assert prog.wait_log("Video stream lost\n", timeout=10), prog.stderr_text()
    assert wait_for(lambda: "active 0\n" in prog.stderr_text().split("active 1\n", 1)[1], timeout=5), \
        prog.stderr_text()
    after_loss = prog.stderr_text().count("Restarting video receiving\n")
    assert wait_for(lambda: prog.stderr_text().count("Restarting video receiving\n") >= after_loss + 3,
                    timeout=15), prog.stderr_text()
    # Failing runs neither bring the flag back nor report the loss again.
    tail = prog.stderr_text().split("Video stream lost\n", 1)[1]
    assert "active 1" not in tail and "Video stream lost" not in tail
