"""What the daemon does with app payloads: gimbal records, screenshots, camera
commands and its own JSON commands."""
import json
import os
import struct
import time

from box import wait_for
from relaylib import APP_PORT, DATA_PORT, App, CameraClient, start_daemon

TELEMETRY = b"\x07camera_detected=1,"


def heard_client(app):
    cam = CameraClient()
    cam.send(TELEMETRY)
    assert wait_for(lambda: app.payloads(0, 7))
    return cam


def forwarded(cam):
    return [d for _, d in cam.received() if not d.startswith(b'!{"cmd":"set","name":"movement"')]


def test_records_and_camera_commands_reach_the_client_unchanged(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    cam = heard_client(app)
    zoom = bytes([5, 1]) + struct.pack("<h", -1234)
    command = b'!{"cmd":"shot","param":""}'
    longest = b'!' + b' ' * 9999
    app.send(zoom)
    app.send(command)
    app.send(b'!' + b' ' * 10000)
    app.send(longest)
    assert wait_for(lambda: len(forwarded(cam)) == 3)
    assert forwarded(cam) == [zoom, command, longest]
    assert all(src == ("127.0.0.1", DATA_PORT) for _, _, src in cam.snapshot())
    assert "10001 bytes dropped" in d.stderr_text()


def test_gimbal_targets_and_truncated_records_are_not_forwarded(box):
    start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    cam = heard_client(app)
    for payload in (bytes([5, 0, 0xFF, 0x7F, 0x01, 0x80, 0, 0]), bytes([5]), bytes([5, 0, 1])):
        app.send(payload)
    app.send(b'!{"cmd":"record","param":"start"}')  # a marker that arrives after them
    assert wait_for(lambda: forwarded(cam))
    assert forwarded(cam) == [b'!{"cmd":"record","param":"start"}']


def screenshot_replies(app):
    return app.payloads(0, 10)


def settle(app):
    """Returns once the daemon has handled everything the app sent before."""
    n = len(app.payloads(0, 1))
    app.send(b"\x00")
    assert wait_for(lambda: len(app.payloads(0, 1)) > n)


def test_screenshot_replies(box):
    start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    app.send(b"\x09")  # no file
    settle(app)
    png = os.urandom(1000)
    for content in (b"", bytes(50000), png):
        with open("/run/orvanta/screenshot.png", "wb") as f:
            f.write(content)
        app.send(b"\x09")
        settle(app)
    assert screenshot_replies(app) == [b"\x0a" + struct.pack("<H", 1000) + png]


def json_answers(app, cmd):
    out = []
    for p in app.payloads(0, ord("{")):
        try:
            obj = json.loads(p)
        except ValueError:
            continue
        if obj.get("cmd") == cmd:
            out.append(p)
    return out


def test_wlan_scan_through_the_stand_in(box):
    d = start_daemon(box, camera_iface="ext")
    box.standin_answer("iwlist", out='wlan0     Scan completed :\n'
                       '          Cell 01 - Address: 00:11:22:33:44:55\n'
                       '                    ESSID:"Home"\n'
                       '          Cell 02 - Address: 00:11:22:33:44:56\n'
                       '                    ESSID:"Cafe 2"\n')
    app = App()
    assert app.wait_status(0, 4)
    app.send(b'{"cmd":"wlan","param":"scan","value":"cam"}')
    assert wait_for(lambda: json_answers(app, "wlanscan"))
    assert json_answers(app, "wlanscan") == [b'{"cmd":"wlanscan","param":"cam","value":"Home,Cafe 2"}']
    assert d.wait_log("Wlan scan request for interface wlan0")
    assert [c for c in box.standin_calls() if "wlan0" in c] == ["ifconfig wlan0 up", "iwlist wlan0 scan"]

    def scans():
        return [c for c in box.standin_calls() if c.startswith(("ifconfig", "iwlist"))]
    calls = scans()
    app.send(b'{"cmd":"wlan","param":"scan","value":"wlan0"}')
    assert d.wait_log("Interface wlan0 not found")
    settle(app)
    assert len(json_answers(app, "wlanscan")) == 1
    assert scans() == calls


def test_a_running_scan_holds_no_other_app_and_a_repeated_scan_shares_its_answer(box, monkeypatch):
    # An iwlist that scans until the test lets it finish.
    release = "/tmp/scan-release"
    os.mkfifo(release)
    os.makedirs("/tmp/slowbin", exist_ok=True)
    with open("/tmp/slowbin/iwlist", "w") as f:
        f.write(f'#!/bin/sh\necho "iwlist $*" >> "$STANDIN_LOG"\ncat {release}\n')
    os.chmod("/tmp/slowbin/iwlist", 0o755)
    monkeypatch.setenv("PATH", "/tmp/slowbin:" + os.environ["PATH"])
    start_daemon(box)
    first, second = App(), App()
    assert first.wait_status(0, 4) and second.wait_status(0, 4)
    request = b'{"cmd":"wlan","param":"scan","value":"int"}'
    first.send(request)
    assert wait_for(lambda: "iwlist wifi0 scan" in box.standin_calls())
    settle(second)  # discovery is answered while the scan runs
    second.send(request)
    second.send(b'{"cmd":"rc","param":"get-channels"}')
    assert wait_for(lambda: [p for p in second.payloads(0) if p.startswith(b'{"cmd":"rc1"')])
    with open(release, "w") as f:
        f.write('        ESSID:"Net"\n')
    answer = b'{"cmd":"wlanscan","param":"int","value":"Net"}'
    assert wait_for(lambda: json_answers(first, "wlanscan") and json_answers(second, "wlanscan"))
    time.sleep(0.3)
    assert json_answers(first, "wlanscan") == [answer]
    assert json_answers(second, "wlanscan") == [answer]
    assert box.standin_calls().count("iwlist wifi0 scan") == 1


def test_json_from_the_camera_client_is_relayed_then_answered_from_5252(box):
    start_daemon(box)
    box.standin_answer("iwlist", out='        ESSID:"Net"\n')
    app = App()
    assert app.wait_status(0, 4)
    cam = CameraClient()
    request = b'{"cmd":"wlan","param":"scan","value":"int"}'
    cam.send(request)
    assert wait_for(lambda: request in app.payloads(0))
    answer = b'{"cmd":"wlanscan","param":"int","value":"Net"}'

    def answers():
        return [g[12:] for _, g, src in cam.snapshot() if src[1] == APP_PORT and g[12:] == answer]
    assert wait_for(answers)
    assert json_answers(app, "wlanscan") == []


def test_malformed_json_and_unknown_commands_change_nothing(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    for text in (b'{"cmd":"reboot"', b'{"cmd":"restart",}', b'{"cmd":5}', b'{"param":"restart"}',
                 b'{"cmd":"shutdown"}', b'{"cmd":"wlan","param":"scan"}'):
        app.send(text)
    assert wait_for(lambda: d.stderr_text().count("parse_packet json") == 6)
    time.sleep(0.5)
    assert d.running()
    assert [c for c in box.standin_calls() if c.split()[0] in ("sync", "reboot", "iwlist", "ifconfig")] == []


def test_reboot_runs_sync_then_reboot(box):
    start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    app.send(b'{"cmd":"reboot"}')
    assert wait_for(lambda: "reboot" in box.standin_calls())
    calls = box.standin_calls()
    assert calls.index("sync") < calls.index("reboot")


def test_restart_exits_with_2(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    app.send(b'{"cmd":"restart","param":""}')
    assert d.wait(timeout=5) == 2


def test_updates_that_carry_secrets_are_not_logged(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    secrets = {
        "pass-one": b'{"cmd":"updateconfig","param":"wlan","value":"int","value2":"Home","value3":"pass-one"}',
        "key-two": b'{"cmd":"updateconfig","param":"streaming","value":"rtmp","value2":"1","value3":"rtmp://x",'
                   b'"value4":"key-two"}',
        # Cut short: its group cannot be told, so it is not logged either.
        "pass-three": b'{"cmd":"updateconfig","param":"wlan","value":"int","value2":"Home","value3":"pass-three"',
    }
    for payload in secrets.values():
        app.send(payload)
    app.send(b'{"cmd":"updateconfig","param":"osd","value":"borders","value2":"1"}')
    assert d.wait_log('parse_packet json {"cmd":"updateconfig","param":"osd","value":"borders"')
    settle(app)
    assert [s for s in secrets if s in d.stderr_text()] == []


def rc_answers(app):
    """Every rc1/rc2 answer, parsed: it must be valid JSON."""
    out = []
    for p in app.payloads(0, ord("{")):
        if p.startswith(b'{"cmd":"rc'):
            out.append(json.loads(p))
    return out


def test_config_requests_and_rc_commands(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    app.send(b'{"cmd":"config_request","param":"general"}')
    assert d.wait_log("UDP server: Config request for general\n")
    app.send(b'{"cmd":"config_request"}')  # no section: nothing asked
    settle(app)
    assert d.stderr_text().count("Config request for") == 1

    app.send(b'{"cmd":"rc","param":"get-channels"}')
    assert wait_for(lambda: len(rc_answers(app)) == 2)
    before = rc_answers(app)
    assert [(a["cmd"], type(a["ch"])) for a in before] == [("rc1", list), ("rc2", list)]

    # The log counts RC inputs from 1; only the two that exist are set.
    app.send(b'{"cmd":"rc","param":"set-config","value":"1","value2":"[1,2]"}')
    assert d.wait_log("Set RC2 config: [1,2]\n")
    app.send(b'{"cmd":"rc","param":"set-config","value":"2","value2":"[3,4]"}')
    assert d.wait_log("Set RC3 config: [3,4]\n")
    app.send(b'{"cmd":"rc","param":"get-channels"}')
    assert wait_for(lambda: len(rc_answers(app)) == 4)
    assert rc_answers(app)[2]["ch"] == before[0]["ch"]
    assert "[3,4]" not in json.dumps(rc_answers(app)[2:])

    # The largest index an app can name is still counted from 1 in the log.
    for param, line in (("set-config", "Set RC2147483648 config: [5]\n"),
                        ("calibrate-minmax", "RC2147483648 begin calibration min/max\n"),
                        ("set-center", "RC2147483648 calibration center\n")):
        app.send(json.dumps({"cmd": "rc", "param": param, "value": "2147483647", "value2": "[5]"}).encode())
        assert d.wait_log(line), d.stderr_text()
    assert d.running()
