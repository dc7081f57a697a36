"""The daemon runs the Pi camera itself (raspivid stand-in) and sends its H.264
byte stream to the media apps as kind-3 packets."""
import os
import subprocess
import time

import pytest

from box import wait_for
from h264 import probe_stream as probe
from relaylib import App, start_daemon


def raspivid_calls(box):
    return [c for c in box.standin_calls() if c.startswith("raspivid")]



def test_camera_stream_reaches_media_apps_only(box, tmp_path):
    d = start_daemon(box, internal_camera_enabled=1, internal_camera_params="-w 320 -h 240 -fps 15")
    media, quiet = App(), App(no_media=True)
    assert wait_for(lambda: media.kind_bytes[3] > 60000, 20), d.stderr_text()
    log = d.stderr_text()
    assert 0 <= log.index("int cam thread start\n") < log.index("Internal cam thread started\n")
    assert "raspivid -t 0 -w 320 -h 240 -fps 15 --flush --inline --spstimings -o -\n" in log
    assert raspivid_calls(box) == ["raspivid -t 0 -w 320 -h 240 -fps 15 --flush --inline --spstimings -o -"]

    pieces = media.payloads(3)
    assert all(0 < len(p) <= 60000 for p in pieces)
    path = tmp_path / "internal.h264"
    path.write_bytes(b"".join(pieces))
    assert probe(str(path)) == "h264,320,240"
    assert quiet.packets(3) == [] and quiet.status() is not None


def test_camera_that_ends_is_started_again(box):
    box.standin_answer("raspivid", rc=1)  # no camera: raspivid ends at once
    d = start_daemon(box, internal_camera_enabled=1, internal_camera_params="-w 320 -h 240")
    assert wait_for(lambda: d.stderr_text().count("int cam thread ended\n") >= 2, 10), d.stderr_text()
    os.unlink("/tmp/standin-fixtures/raspivid.rc")
    app = App()
    assert wait_for(lambda: app.kind_bytes[3] > 0, 15), d.stderr_text()
    # A running camera stopped from outside comes back.
    subprocess.run(["killall", "-q", "raspivid"])
    assert wait_for(lambda: d.stderr_text().count("int cam thread ended\n") >= 3, 10)
    app.clear()
    assert wait_for(lambda: app.kind_bytes[3] > 0, 15), d.stderr_text()


@pytest.mark.parametrize("params, runs, logged", [
    # Everything after the blanks is an argument of raspivid, never a shell command.
    ("-w 320 -h 240; touch /tmp/pwned", True, None),
    ("-w 320 $(touch /tmp/pwned) `touch /tmp/pwned` | touch /tmp/pwned", True, None),
    # Options that would write a file are refused, and nothing runs.
    ("-w 320 -o /tmp/pwned", False, "Internal camera option -o refused"),
    ("-w 320 --raw /tmp/pwned", False, "Internal camera option --raw refused"),
    ("-w 320 -pts /tmp/pwned", False, "Internal camera option -pts refused"),
    ("-w 320 -x /tmp/pwned", False, "Internal camera option -x refused"),
    ("-w 320 --vectors /tmp/pwned", False, "Internal camera option --vectors refused"),
    ("-w 320 -o", False, "Internal camera option -o refused"),
])
def test_params_run_nothing_else(box, params, runs, logged):
    d = start_daemon(box, internal_camera_enabled=1, internal_camera_params=params)
    if runs:
        assert wait_for(lambda: raspivid_calls(box), 10), d.stderr_text()
        expected = "raspivid -t 0 " + " ".join(params.split()) + " --flush --inline --spstimings -o -"
        time.sleep(1)
        # The watcher starts raspivid again when it ends, always with the same argv.
        calls = raspivid_calls(box)
        assert calls and set(calls) == {expected}, calls
    else:
        assert wait_for(lambda: d.stderr_text().count("Internal cam thread started") >= 2, 10)
        assert raspivid_calls(box) == [] and logged in d.stderr_text()
    assert not os.path.exists("/tmp/pwned")


def test_new_params_from_an_app_restart_the_camera_with_them(box, tmp_path):
    d = start_daemon(box, internal_camera_enabled=1, internal_camera_params="-w 320 -h 240 -fps 15")
    app = App()
    assert wait_for(lambda: app.kind_bytes[3] > 0, 20), d.stderr_text()
    app.send(b'{"cmd":"updateconfig","param":"internal_camera","value":"1","value2":"-w 160 -h 120 -fps 10"}')
    want = "raspivid -t 0 -w 160 -h 120 -fps 10 --flush --inline --spstimings -o -"
    assert wait_for(lambda: want in raspivid_calls(box), 15), d.stderr_text()
    assert "int cam thread ended\n" in d.stderr_text()
    assert wait_for(lambda: d.stderr_text().count("Internal cam thread started") == 2, 5)
    app.clear()
    assert wait_for(lambda: app.kind_bytes[3] > 60000, 30)
    path = tmp_path / "after.h264"
    path.write_bytes(b"".join(app.payloads(3)))
    assert probe(str(path)) == "h264,160,120"
