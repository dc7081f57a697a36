"""ws-video-server on the main ring with one viewer: a reader that loses
slots, and every piece shape at a camera's rate."""
import os
import signal
import time

import pytest

from ws_viewers import FPS, SHAPES, Viewer, decode, make_clip, pictures_of, serve_and_store


@pytest.mark.parametrize("shape", ["cut4000-aud", "cut3000-3byte"])
def test_a_viewer_gets_whole_pictures_when_the_reader_loses_slots(box, shape):
    """ws-video-server held up (a loaded machine) loses slots to the camera
    client that laps it. The viewer goes on at the next key frame; what it
    got before the gap ends with whole pictures, also where the client's
    pieces split them, so it decodes without a complaint."""
    options, variant, _ = SHAPES[shape]
    clip = make_clip(variant)
    reference = {s: i for i, s in enumerate(decode(clip)[0])}
    p, w, started = serve_and_store(box, "9", options, clip)
    viewer = Viewer("lapped")
    try:
        time.sleep(2)
        for _ in range(2):
            # The ring holds about 0.3 s of these pieces.
            os.kill(p.proc.pid, signal.SIGSTOP)
            time.sleep(0.7)
            os.kill(p.proc.pid, signal.SIGCONT)
            resumed = int((time.monotonic() - started) * FPS)
            time.sleep(2)
    finally:
        viewer.close()
        w.proc.kill()
    assert p.stderr_text().count("lost video in the ring") >= 2, p.stderr_text()[-1000:]
    pictures = pictures_of(viewer, reference)
    assert all(x < y for x, y in zip(pictures, pictures[1:]))
    assert pictures[-1] > resumed, (pictures[-5:], resumed)


# Every piece shape the camera clients store, at a camera's rate: receives of
# 1,200 bytes cut anywhere among them.
CAMERA_SHAPES = {name: SHAPES[name][:2] for name in ("access-units", "access-units-aud", "nal-3byte",
                                                      "cut4000-aud", "cut3000-3byte", "cut1200-aud")}
CAMERA_SHAPES["cut1200-3byte"] = (["--cut", "1200"], "3byte")


@pytest.mark.parametrize("shape", list(CAMERA_SHAPES))
def test_a_viewer_decodes_every_piece_shape_at_a_camera_rate(box, shape):
    """One viewer of a 2 Mbit/s stream gets every picture from its connect
    on, in order, and what it gets decodes without a complaint."""
    options, variant = CAMERA_SHAPES[shape]
    clip = make_clip(variant, mbit=2)
    reference = {s: i for i, s in enumerate(decode(clip)[0])}
    p, w, _ = serve_and_store(box, "9", options, clip)
    viewer = Viewer("camera-rate")
    try:
        time.sleep(3)
    finally:
        viewer.close()
        w.proc.kill()
    pictures = pictures_of(viewer, reference)
    assert pictures == list(range(pictures[0], pictures[0] + len(pictures))), (pictures, p.stderr_text()[-600:])
    assert len(pictures) > 2 * FPS, pictures
