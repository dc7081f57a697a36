"""A writer process stores a clip unit by unit while two reader processes with
their own reader ids consume it: each gets the clip back byte for byte, and the
picture size lands in the state files."""
import os
import subprocess

import pytest

from box import fixture
from box import testtool as tool_path
from h264 import read_clip, split_access_units


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("form", [[], ["--slot"]], ids=["chunked", "one-slot"])
def test_two_readers_get_the_clip_while_it_is_stored(box, form):
    os.makedirs("/run/orvanta", exist_ok=True)
    clip_path = fixture("clip1280x720.h264")
    clip = read_clip(clip_path)
    units = split_access_units(clip)

    readers = []
    for rid in ("2", "9"):
        out = f"/tmp/ring-reader-{rid}.h264"
        with open(out, "wb") as f:
            p = box.start(tool_path("ringreader"), "--id", rid, "--count", str(len(units)), stdout=f)
        readers.append((p, out))
    # Readers attach before the writer starts, so the writer's start-up wipe
    # is the last one and no attach clears the ring mid-stream.
    for p, _ in readers:
        assert p.wait_log("Init frame buffer for transcoding", timeout=10), p.stderr_text()

    writer = box.start(tool_path("ringwriter"), "--fps", "100", *form, clip_path)
    assert writer.wait(timeout=30) == 0, writer.stderr_text()
    for p, out in readers:
        assert p.wait(timeout=30) == 0, p.stderr_text()
        assert slurp(out) == clip

        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
             "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", out],
            capture_output=True, text=True, timeout=60)
        assert probe.stdout.strip() == "1280,720,48", probe.stderr

    assert slurp("/run/orvanta/video_width") == b"1280"
    assert slurp("/run/orvanta/video_height") == b"720"
    log = writer.stderr_text()
    assert log.count("Live stream video resolution changed to 1280x720\n") == 1
    assert log.count("Clear frame shared memory\n") == 1


def test_writer_that_cannot_map_the_ring_says_which_segment(box):
    os.mkdir("/dev/shm/orvanta_framebuffer")
    writer = box.start(tool_path("ringwriter"), fixture("clip320x240.h264"))
    assert writer.wait(timeout=10) == 1
    log = writer.stderr_text()
    assert "Frame buffer orvanta_framebuffer: cannot open: " in log, log
    assert "Live stream" not in log and "Clear frame" not in log
