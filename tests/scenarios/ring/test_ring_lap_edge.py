"""The box's own writer (ringunits: frame_unit_begin/append/publish in
60,000-byte pieces spread over the unit's interval, as the DJI Wi-Fi clients
store, or frame_queue_put_chunks) stores units of three slots while a reader
in another process (ringreader) is slower than the writer: it drifts to the
lap's edge again and again and is lapped there. Each copy it hands on is what
the writer stored in that slot, in the writer's order, never a slot whose
payload the writer was filling."""
import subprocess
import threading
import time

import pytest

from box import testtool as tool
from box import wait_for
from ringcheck import OrderCheck, read_framed

# A unit of 3 slots every 20 ms (its pieces over 18 ms): 150 slots a second, a
# lap in 1.3 s; the reader takes some 80 a second.
FORMS = {
    "appends": ["--append", "60000", "--append-us", "1500"],
    "chunks": [],
}
RUN_SECONDS = 15


@pytest.mark.parametrize("form", FORMS)
def test_reader_at_the_lap_edge_never_copies_a_slot_being_filled(box, form):
    check = OrderCheck(whole_slots=True)
    reader = box.start(tool("ringreader"), "--id", "2", "--framed", "--pause-ms", "12", stdout=subprocess.PIPE)
    feeder = threading.Thread(target=read_framed, args=(reader.proc.stdout, check), daemon=True)
    feeder.start()
    assert reader.wait_log("Init frame buffer for transcoding"), reader.stderr_text()

    writer = box.start(tool("ringunits"), "--period-us", "20000", *FORMS[form])
    assert writer.wait_log("ringunits: run 1 writes"), writer.stderr_text()
    assert wait_for(lambda: check.units >= 10, 10), check.summary()
    time.sleep(RUN_SECONDS)
    writer.proc.terminate()
    assert writer.wait(timeout=10) == 0
    reader.proc.terminate()
    feeder.join(timeout=10)

    # Lapped at least twice: each lap loses most of a ring's 60-odd units.
    assert check.lost_units >= 2 * 60, check.summary()
    assert check.torn == 0, check.summary()
    assert check.order_faults == 0, check.summary()
