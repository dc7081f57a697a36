"""RC processing in control-daemon, driven by the rcwriter tool in place of the
outside `rc` program: record commands to the camera client, the RC menu keys
to the apps, receiver loss in the status packet, the channel report and a
calibration pass."""
import json
import struct
import threading
import time

from box import wait_for
from rcwriter import RcSegment, RcWriter
from relaylib import App, CameraClient, start_daemon

TELEMETRY = b"\x07camera_detected=1,"


def keep_talking(cam):
    """The camera client stays known to the daemon (2 s peer timeout)."""
    while cam.running:
        time.sleep(0.5)
        try:
            cam.send(TELEMETRY)
        except OSError:
            return


RECORD_LEVEL, MENU, PAN, TILT, RECORD_TOGGLE, FOCUS = 9, 1, 2, 3, 45, 12


def settings(*mapping):
    """rc1_channels text: channel n+1 gets function f, range 1000-1500-2000."""
    return json.dumps([{"ch": n + 1, "min": 1000, "c": 1500, "max": 2000, "d": 10, "l": 100, "f": f}
                       for n, f in enumerate(mapping)], separators=(",", ":"))


def rc_daemon(box, **extra):
    d = start_daemon(box, rc1_channels=settings(RECORD_LEVEL, MENU, PAN, TILT, RECORD_TOGGLE, FOCUS), **extra)
    app = App()
    assert app.wait_status(0, 4)
    cam = CameraClient()
    cam.send(TELEMETRY)
    assert wait_for(lambda: app.payloads(0, 7))
    threading.Thread(target=keep_talking, args=(cam,), daemon=True).start()
    rc = RcWriter(box)
    for ch in range(1, 6):
        rc.set(1, ch, 1500)
    assert d.wait_log("RC1 found"), d.stderr_text()
    return d, app, cam, rc


def records(cam):
    return [p for _, p in cam.received() if b'"record"' in p]


def menu_events(app):
    return [p[1] for p in app.payloads(0, 8) if len(p) == 2]


def test_record_level_and_toggle_send_each_command_once(box):
    d, app, cam, rc = rc_daemon(box)
    seg = RcSegment()
    start = b'!{"cmd":"record","param":"start"}'
    stop = b'!{"cmd":"record","param":"stop"}'
    rc.set(1, 1, 2000)  # level switch up
    assert wait_for(lambda: records(cam) == [start])
    time.sleep(0.3)  # held: nothing more
    rc.set(1, 1, 1000)  # straight to the other side: recording again
    assert wait_for(lambda: len(records(cam)) == 2)
    rc.set(1, 1, 1500)
    assert wait_for(lambda: len(records(cam)) == 3)
    for press in (1, 2):
        rc.set(1, 5, 2000)
        assert wait_for(lambda: seg.output(RECORD_TOGGLE) > 0)  # the daemon saw the press
        rc.set(1, 5, 1500)
        assert wait_for(lambda: seg.output(RECORD_TOGGLE) == 0.0)  # and the release
        assert wait_for(lambda: len(records(cam)) == 3 + press), [r[20:] for r in records(cam)]
    time.sleep(0.3)
    assert records(cam) == [start, start, stop, start, stop]


def test_menu_switch_turns_the_sticks_into_keys(box):
    d, app, cam, rc = rc_daemon(box)
    seg = RcSegment()
    rc.set(1, 2, 2000)
    assert wait_for(lambda: menu_events(app) == [2]), d.stderr_text()
    rc.set(1, 3, 1900)  # pan right
    assert wait_for(lambda: menu_events(app) == [2, 4])
    time.sleep(0.3)
    assert menu_events(app) == [2, 4], "held: once"
    assert seg.output(PAN) == 0.0, "the menu keeps the stick from the gimbal"
    rc.set(1, 3, 1500)
    assert wait_for(lambda: seg.channel(1, 3)["val"] == 0.0)
    rc.set(1, 4, 1100)  # tilt down
    assert wait_for(lambda: menu_events(app) == [2, 4, 6])
    rc.set(1, 3, 1900)  # right again
    assert wait_for(lambda: menu_events(app) == [2, 4, 6, 4]), (menu_events(app), d.stderr_text())
    rc.set(1, 3, 1500)
    rc.set(1, 4, 1500)
    rc.set(1, 2, 1500)
    assert wait_for(lambda: seg.output(MENU) == 0.0)
    rc.set(1, 2, 2000)  # second flip into the positive side: off
    assert wait_for(lambda: menu_events(app)[-1] == 1)
    rc.set(1, 3, 2000)
    assert wait_for(lambda: seg.output(PAN) == 1.0)
    log = d.stderr_text()
    for line in ("RC menu enabled", "RC menu RIGHT", "RC menu DOWN", "RC menu disabled"):
        assert line in log


def test_silent_receiver_is_lost_and_found_in_the_status_packet(box):
    d, app, cam, rc = rc_daemon(box)
    seg = RcSegment()
    rc.set(1, 3, 2000)
    assert app.wait_status(15, 1)
    assert wait_for(lambda: seg.channel(1, 3)["val"] == 1.0)
    rc.silent(1)
    silent_at = time.monotonic()
    # Lost after 300 ms of silence and a pass (generous for a busy machine).
    assert d.wait_log("RC1 lost", timeout=5)
    assert time.monotonic() - silent_at < 1.5
    assert app.wait_status(15, 0)
    assert d.stderr_text().count("RC1 lost") == 1
    ch = seg.channel(1, 3)
    assert (ch["raw"], ch["val"], ch["f"]) == (0, 0.0, PAN)
    rc.alive(1)
    rc.set(1, 3, 2000)
    assert app.wait_status(15, 1)
    assert d.stderr_text().count("RC1 found") == 2


def channel_answers(app, since):
    return [json.loads(p) for t, _, p in app.packets(0) if t >= since and p.startswith(b'{"cmd":"rc')]


def get_channels(app):
    since = time.monotonic()
    app.send(b'{"cmd":"rc","param":"get-channels"}')
    assert wait_for(lambda: len(channel_answers(app, since)) == 2)
    return [(t, p) for t, _, p in app.packets(0) if t >= since and p.startswith(b'{"cmd":"rc')]


def test_get_channels_answers_byte_for_byte(box):
    d, app, cam, rc = rc_daemon(box)
    rc.set(1, 3, 1745)
    rc.set(2, 16, 1234)
    assert d.wait_log("RC2 found")
    time.sleep(0.1)
    answers = [p for _, p in get_channels(app)]
    defaults = '{"raw":0,"min":0,"max":0,"c":0,"i":0,"val":0.000,"d":0,"e":0,"l":0,"f":0}'
    rc1 = ['{"raw":1500,"min":1000,"max":2000,"c":1500,"i":0,"val":0.000,"d":10,"e":0,"l":100,"f":%d}' % f
           for f in (RECORD_LEVEL, MENU)]
    rc1.append('{"raw":1745,"min":1000,"max":2000,"c":1500,"i":0,"val":0.480,"d":10,"e":0,"l":100,"f":2}')
    rc1.append('{"raw":1500,"min":1000,"max":2000,"c":1500,"i":0,"val":0.000,"d":10,"e":0,"l":100,"f":3}')
    rc1.append('{"raw":1500,"min":1000,"max":2000,"c":1500,"i":0,"val":0.000,"d":10,"e":0,"l":100,"f":45}')
    rc1.append('{"raw":0,"min":1000,"max":2000,"c":1500,"i":0,"val":0.000,"d":10,"e":0,"l":100,"f":12}')
    rc1 += [defaults] * 10
    # A channel that has had a signal has its scale stored back as 100.
    rc2 = [defaults] * 15 + [defaults.replace('"raw":0', '"raw":1234').replace('"l":0', '"l":100')]
    assert answers == [('{"cmd":"rc1","state":1,"ch":[' + ",".join(rc1) + "]}").encode(),
                       ('{"cmd":"rc2","state":1,"ch":[' + ",".join(rc2) + "]}").encode()]


def test_calibration_pass_with_a_dropout(box):
    d, app, cam, rc = rc_daemon(box)
    seg = RcSegment()
    rc.set(1, 6, 1400)
    app.send(b'{"cmd":"rc","param":"calibrate-minmax","value":"0"}')
    assert app.wait_status(15, 2)
    ch = seg.channel(1, 6)
    assert (ch["min"], ch["max"], ch["c"]) == (1400, 1400, 1400)
    for raw in (1100, 0, 1900, 0, 1300):  # 0: the receiver dropped the channel
        rc.set(1, 6, raw)
        assert wait_for(lambda: seg.raw_by_function(FOCUS) == raw)  # a pass saw it
    ch = seg.channel(1, 6)
    assert (ch["min"], ch["max"], ch["c"]) == (1100, 1900, 1500)
    app.send(b'{"cmd":"rc","param":"finish-minmax","value":"0"}')
    assert app.wait_status(15, 1)
    assert d.wait_log("Saving config")

    def saved():
        with open("/run/orvanta/config.conf") as f:
            for line in f:
                if line.startswith("rc1_channels="):
                    return json.loads(line.split("=", 1)[1])
    assert wait_for(lambda: saved() and saved()[5]["min"] == 1100)
    assert saved()[5] == {"ch": 6, "min": 1100, "max": 1900, "c": 1500, "i": 0, "e": 0, "d": 10, "l": 100, "f": FOCUS}
    assert saved()[0]["f"] == RECORD_LEVEL
    # Every other channel was calibrated from its steady stick: min = max = centre.
    assert (saved()[2]["min"], saved()[2]["max"]) == (1500, 1500)
    rc.set(1, 6, 1705)  # (1705 - 1500 - 10) / (1900 - 1500 - 10)
    assert wait_for(lambda: abs(seg.channel(1, 6)["val"] - 0.5) < 1e-9)


def test_receiver_time_far_ahead_then_silence_is_lost(box):
    """`rc` leaves a time 60 s ahead of the daemon's clock and stops: the
    receiver is lost like any silent one, and its stick stops driving."""
    d, app, cam, rc = rc_daemon(box)
    seg = RcSegment()
    rc.set(1, 3, 2000)
    assert wait_for(lambda: seg.output(PAN) == 1.0)
    rc.silent(1)
    ahead = (int(time.time() * 1000) + 60000) & 0xFFFFFFFF
    struct.pack_into("<I", seg.mm, 4, ahead)  # RC1's update time
    assert d.wait_log("RC1 lost", timeout=5), d.stderr_text()
    assert wait_for(lambda: seg.output(PAN) == 0.0)
    assert app.wait_status(15, 0)


SMOOTH_FILES = ["/run/orvanta/smooth_ptd_%s_values" % name for name in ("app", "rc", "total")]


def smooth_files():
    out = []
    for path in SMOOTH_FILES:
        try:
            with open(path) as f:
                out.append(f.read())
        except OSError:
            out.append(None)
    return out


def test_smooth_value_files_follow_the_sticks_and_the_app(box):
    """The smoothed app, RC and total gimbal values, each rewritten as
    "%f,%f,%f" when it changes; all three are written at start."""
    d, app, cam, rc = rc_daemon(box)
    zero = "0.000000,0.000000,0.000000"
    assert wait_for(lambda: smooth_files() == [zero] * 3), smooth_files()
    rc.set(1, 3, 2000)  # pan stick full right
    assert wait_for(lambda: smooth_files() == [zero, "1.000000,0.000000,0.000000", "1.000000,0.000000,0.000000"]), \
        smooth_files()
    app.send(bytes([5, 0]) + struct.pack("<hhh", 16383, -32767, 0))  # app gimbal speeds
    # The totals are the sums before the outputs' clamp.
    want = ["0.499985,-1.000000,0.000000", "1.000000,0.000000,0.000000", "1.499985,-1.000000,0.000000"]
    assert wait_for(lambda: smooth_files() == want), smooth_files()
    rc.set(1, 3, 1500)
    app.send(bytes([5, 0]))
    assert wait_for(lambda: smooth_files() == [zero] * 3), smooth_files()
    assert d.running()
