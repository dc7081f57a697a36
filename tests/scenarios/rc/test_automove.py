"""Auto movement in discrete mode: the list's entries reach the camera client
as camera commands, in order and with their waits; hostile lists are bounded."""
import json
import threading
import time

from box import wait_for
from relaylib import App, CameraClient, start_daemon

TELEMETRY = b"\x07camera_detected=1,"


def keep_talking(cam):
    while cam.running:
        time.sleep(0.5)
        try:
            cam.send(TELEMETRY)
        except OSError:
            return


def commands(cam):
    """(time, command object) of every CameraCommand but the movement mode."""
    out = []
    for t, d in cam.received():
        if d.startswith(b"!{") and b'"movement"' not in d:
            out.append((t, json.loads(d[1:])))
    return out


def words(c):
    return tuple(c[k] for k in ("cmd", "param", "value", "value2", "value3") if c.get(k))


def test_discrete_list_runs_in_order_with_its_waits(box):
    entries = ["30,-10,0,,,,,1,0,",        # pose only
               ",,,2.5,0.7,,,2,0,",       # no pose: EV and zoom
               "0,0,0,,,0.25,0.75,1,1,,1"]  # pose with hold, AF point, shot
    d = start_daemon(box, automove_enabled=1, automove_smooth=0, automove_list=";".join(entries))
    app = App()
    cam = CameraClient()
    cam.send(TELEMETRY)
    threading.Thread(target=keep_talking, args=(cam,), daemon=True).start()
    assert wait_for(lambda: len(commands(cam)) >= 11, timeout=30), d.stderr_text()
    got = commands(cam)[:11]
    assert [words(c) for _, c in got] == [
        ("position", "abs", "300.0", "-100.0", "0.0"),
        ("ev", "0.7"),
        ("dzoom", "set", "250"),
        ("position", "abs", "0.0", "0.0", "0.0"),
        ("position", "hold", "0.0", "0.0", "0.0"),
        ("focus", "type", "af"),
        ("focus", "point", "0.250000", "0.750000"),
        ("shot",),
        ("position", "abs", "300.0", "-100.0", "0.0"),  # the list again
        ("ev", "0.7"),
        ("dzoom", "set", "250"),
    ]
    assert all(c["name"] == "" for _, c in got)
    t = [when for when, _ in got]
    # Entry 0: 1 s after the position, then its delay of 1 s.
    assert 1.8 < t[1] - t[0] < 6
    assert 0.08 < t[2] - t[1] < 3
    # Entry 1: 100 ms after the zoom, then 2 s.
    assert 1.9 < t[3] - t[2] < 7
    assert 0.9 < t[4] - t[3] < 4
    assert 0.9 < t[6] - t[5] < 4
    # The shot waits the entry's delay (at least 1 s).
    assert 0.9 < t[7] - t[6] < 4
    status = app.status()
    assert (status[35], status[37]) == (1, 3)
    assert "Starting auto movement number 3/3" in d.stderr_text()


def test_hostile_lists_are_bounded(box):
    huge = "9" * 20
    entry = f"{huge},-{huge},1e999,nan,inf,{huge},-1,{huge},{huge},{huge},{huge}"
    text = ";".join([entry] * 3 + ["1,2"] * 30)
    d = start_daemon(box, automove_enabled=0, automove_smooth=0, automove_list=text)
    app = App()
    assert app.wait_status(0, 4)
    assert d.running()
    status = app.status()
    assert status[35] == 0 and status[37] <= 20
    assert "Added " in d.stderr_text()


STATE_FILE = "/run/orvanta/automovements_state"
ENABLED, INDEX, COUNT = 35, 36, 37


def update(app, value, value2=None):
    members = {"cmd": "updateconfig", "param": "automovement", "value": value}
    if value2 is not None:
        members["value2"] = value2
    app.send(json.dumps(members).encode())


def test_automovement_group_end_to_end(box):
    """"setstate", "move", "movenext" and "moveprev" from an app: while the
    list runs, a move ends the current entry's wait (600 s here) and runs at
    once; the status packet and the state file follow."""
    entries = [f",,,,{ev},,,600,0," for ev in ("0.1", "0.2", "0.3")]
    d = start_daemon(box, automove_enabled=0, automove_smooth=0, automove_list=";".join(entries))
    app = App()
    cam = CameraClient()
    cam.send(TELEMETRY)
    threading.Thread(target=keep_talking, args=(cam,), daemon=True).start()
    assert app.wait_status(COUNT, 3)

    def ev_sent(*values):
        """The EV commands sent so far, once they are exactly `values`."""
        return wait_for(lambda: [c["param"] for _, c in commands(cam)] == list(values), timeout=10)

    update(app, "setstate", "1")
    assert ev_sent("0.1"), d.stderr_text()
    assert app.wait_status(ENABLED, 1) and open(STATE_FILE).read() == "1"
    steps = [("move", "2", ["0.3"], 2),
             ("movenext", None, ["0.1"], 0),  # from the last entry to the first
             ("moveprev", None, ["0.3"], 2),  # and back
             ("move", "1", ["0.2"], 1)]
    sent = ["0.1"]
    for value, value2, ev, index in steps:
        update(app, value, value2)
        sent += ev
        assert ev_sent(*sent), (value, value2, commands(cam), d.stderr_text())
        assert app.wait_status(INDEX, index), (value, value2)
    assert app.wait_status(ENABLED, 1)

    update(app, "setstate", "0")
    assert app.wait_status(ENABLED, 0) and wait_for(lambda: open(STATE_FILE).read() == "0")
    # Stopped: a move runs once, by itself.
    update(app, "move", "0")
    sent.append("0.1")
    assert ev_sent(*sent), d.stderr_text()
    assert app.wait_status(INDEX, 0)
    update(app, "move", "3")  # past the list: nothing
    assert d.wait_log("config_update: " + json.dumps({"cmd": "updateconfig", "param": "automovement",
                                                      "value": "move", "value2": "3"}))
    assert app.wait_status(INDEX, 0) and [c["param"] for _, c in commands(cam)] == sent
    assert d.running()
