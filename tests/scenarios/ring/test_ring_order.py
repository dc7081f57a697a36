"""The reader loop every program uses (ringreader) against a writer in another
process that stores the ring step by step and pauses after one of its steps
(units of one slot in the main ring, of two or three 65,000-byte slots in the
transcoding ring): held 0.3, 0.7 and 2 s (lapped), the reader still hands on slots
strictly in the writer's order, each copy what the writer stored; after each
hold it gets units again, and a new writer (numbering from 0 after its wipe)
is followed at once."""
import os
import signal
import subprocess
import threading
import time

import pytest

from box import testtool as tool
from box import wait_for
from ringcheck import OrderCheck, read_framed

# (ring option of both tools, writer options). A lap of the 200 slots takes
# 0.2-0.3 s, so every hold laps the reader.
SHAPES = {
    "one-slot": ([], ["--unit-slots", "1", "--slot-bytes", "65000", "--interval-us", "700"]),
    "2-3-slots": (["--transcoding"], ["--unit-slots", "2-3", "--interval-us", "1500"]),
}
STEPS = ["payload", "fields", "flags", "write-index", "last-frame"]
HOLDS = [0.3, 0.7, 2.0]
RESTART_UNITS = 100


def start_writer(box, run, *args):
    w = box.start(tool("ringstepper"), "--run", str(run), *args)
    assert w.wait_log(f"ringstepper: run {run} writes"), w.stderr_text()
    return w


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("shape", SHAPES)
def test_held_reader_hands_on_slots_in_the_writers_order(box, shape, step):
    ring, shape_args = SHAPES[shape]
    check = OrderCheck(whole_slots=True)
    reader = box.start(tool("ringreader"), "--id", "2", *ring, "--framed", stdout=subprocess.PIPE)
    feeder = threading.Thread(target=read_framed, args=(reader.proc.stdout, check), daemon=True)
    feeder.start()
    assert reader.wait_log("Init frame buffer for transcoding"), reader.stderr_text()

    pausing = ["--pause-after", step, "--pause-ms", "2", "--pause-every", "4"]
    writer = start_writer(box, 1, *ring, *shape_args, *pausing)
    assert wait_for(lambda: check.units >= 20, 10), check.summary()
    for hold in HOLDS:
        os.kill(reader.pid, signal.SIGSTOP)
        time.sleep(hold)
        os.kill(reader.pid, signal.SIGCONT)
        resumed = time.monotonic()
        assert wait_for(lambda: check.units_since(resumed) >= 20, 5), (hold, check.summary())
    # The writer ends while the reader is held, so the reader finds itself
    # lapped by a writer that stores nothing more; then a new writer wipes
    # the ring at start and numbers from 0 again.
    os.kill(reader.pid, signal.SIGSTOP)
    time.sleep(0.5)
    writer.proc.send_signal(signal.SIGTERM)
    assert writer.wait() == 0
    os.kill(reader.pid, signal.SIGCONT)
    time.sleep(0.3)
    lost_while_held = check.lost_units
    restarted = time.monotonic()
    writer = start_writer(box, 2, *ring, *shape_args, *pausing, "--interval-us", "4000",
                          "--units", str(RESTART_UNITS))
    assert wait_for(lambda: check.units_since(restarted, run=2) >= 1, 2), check.summary()
    assert writer.wait(timeout=20) == 0
    assert wait_for(lambda: check.newest and check.newest[:2] == (2, RESTART_UNITS - 1), 5), check.summary()
    got = check.units_since(restarted, run=2)
    reader.proc.send_signal(signal.SIGTERM)
    feeder.join(timeout=10)

    assert lost_while_held > 0, "the holds never lapped the reader: " + check.summary()
    assert check.order_faults == 0, check.summary()
    assert check.torn == 0, check.summary()
    assert got >= RESTART_UNITS - 5, (got, check.summary())
