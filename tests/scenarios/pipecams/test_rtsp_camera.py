"""rtsp-camera-client against a real RTSP server on loopback, a fake daemon
on its DaemonLink and the ONVIF helper (the camprobe stand-in, or a fake on
127.0.0.1:5010)."""
import json
import os
import stat
import struct
import subprocess
import time

import pytest

from box import STANDIN_LOG, lines_in_order, testtool as tool_path, wait_for
from pipecamlib import UdpPeer, set_rc_outputs, start_rtsp_camera, status_records, texts

CLIENT = "cams/rtsp-camera-client"  # the installed program
CONF = "/boot/rtsp.conf"
STANDINS = os.path.join(os.path.dirname(__file__), "..", "..", "standins")
RTSP_PORT = 8554
# Every character that would end a value or start a command in a shell or in
# gst-launch's grammar; no blank before the ';' (the file's comment rule).
HOSTILE_PASSWORD = 'p"w;$(touch /tmp/pwned) `id` \\x'


def write_conf(**values):
    keys = ["rtsp_url", "rtsp_username", "rtsp_password", "onvif_enabled", "onvif_addr",
            "onvif_username", "onvif_password"]
    with open(CONF, "w") as f:
        f.write("# RTSP config file\r\n\r\n")
        for k in keys:
            f.write(f"{k}={values.get(k, 0 if k == 'onvif_enabled' else '')}\r\n")


def start_client(box, daemon):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(CLIENT, "-v", "-d", "127.0.0.1", "-s", str(daemon.port))


def active_status(daemon):
    return [r for r in status_records(daemon) if len(r) == 55 and r[2] == 1]


def decode_ring(count=400):
    """Reads units from the ring and lets ffprobe find the picture size."""
    out = "/tmp/rtsp-ring.h264"
    with open(out, "wb") as f:
        r = subprocess.run([tool_path("ringreader"), "--id", "5", "--count", str(count), "--idle-ms", "15000"],
                           stdout=f, stderr=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 0
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", out],
                           capture_output=True, text=True, timeout=60)
    return probe.stdout.strip()


@pytest.mark.parametrize("given,works", [(HOSTILE_PASSWORD, True), ("wrong", False)],
                         ids=["right-password", "wrong-password"])
def test_camera_with_password_streams_into_the_ring(box, given, works):
    start_rtsp_camera(RTSP_PORT, "viewer", HOSTILE_PASSWORD)
    write_conf(rtsp_url=f"rtsp://127.0.0.1:{RTSP_PORT}/cam", rtsp_username="viewer", rtsp_password=given)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    if works:
        assert wait_for(lambda: active_status(daemon), timeout=30), client.stderr_text()
        assert decode_ring() == "320,240"
        with open("/run/orvanta/video_width") as w:
            assert w.read() == "320"
    else:
        assert client.wait_log("Failed to read RTSP input\n", timeout=30), client.stderr_text()
        assert not active_status(daemon)
    log = client.stderr_text()
    assert "Starting gst-launch-1.0 -q -e rtspsrc location=\"rtsp://127.0.0.1:8554/cam\" " \
           "user-id=\"viewer\" user-pw=\"********\" ! rtph264depay" in log, log
    assert given not in log
    assert not os.path.exists("/tmp/pwned")
    # The status thread names the URL every two seconds.
    assert wait_for(lambda: f"rtsp_url=rtsp://127.0.0.1:{RTSP_PORT}/cam," in texts(daemon), timeout=5)


@pytest.mark.parametrize("conf,line", [
    ({}, "Empty RTSP URL\n"),
    # gst-launch-1.0 would read the backslash and the closing quote as an
    # escaped quote and take the next value's text into this one.
    ({"rtsp_url": "rtsp://127.0.0.1:8554/cam", "rtsp_username": "admin\\", "rtsp_password": "\" ! filesink"},
     "RTSP URL, user or password ends with a backslash, not starting the pipeline\n"),
], ids=["empty-url", "trailing-backslash"])
def test_unusable_source_is_reported_every_second_and_starts_nothing(box, conf, line):
    write_conf(**conf)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert wait_for(lambda: client.stderr_text().count(line) >= 3, timeout=15), client.stderr_text()
    assert "Starting" not in client.stderr_text()
    assert wait_for(lambda: status_records(daemon), timeout=5)
    assert all(r == b"\x06\x00" + bytes(53) for r in status_records(daemon))


def test_onvif_url_comes_from_camprobe(box):
    start_rtsp_camera(RTSP_PORT)
    write_conf(onvif_enabled=1, onvif_addr="127.0.0.1", onvif_username="admin", onvif_password="s3cret")
    url = f"rtsp://127.0.0.1:{RTSP_PORT}/cam"
    box.start(os.path.abspath(os.path.join(STANDINS, "camprobe")), env={"CAMPROBE_RTSP_URL": url})
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert wait_for(lambda: active_status(daemon), timeout=30), client.stderr_text()

    # State files for the helper; the credentials readable by their owner only.
    for name, text, mode in [("onvif_enabled", "", None), ("onvif_addr", "127.0.0.1", None),
                             ("onvif_user", "admin", 0o600), ("onvif_pass", "s3cret", 0o600)]:
        path = "/run/orvanta/" + name
        with open(path) as f:
            assert f.read() == text
        if mode:
            assert stat.S_IMODE(os.stat(path).st_mode) == mode
    with open(STANDIN_LOG) as f:
        assert 'camprobe recv {"cmd":"onvif_get_rtsp_url"}' in f.read()
    assert f"onvif_rtsp_url={url}," in texts(daemon)
    assert wait_for(lambda: "rtsp_url=ONVIF: 127.0.0.1," in texts(daemon), timeout=5)
    log = client.stderr_text()
    assert f'location="{url}" user-id="admin" user-pw="********"' in log, log
    assert "s3cret" not in log


def test_helper_answers_reach_the_apps_and_only_a_plain_url_is_taken(box):
    write_conf(onvif_enabled=1, onvif_addr="127.0.0.1", onvif_username="admin", onvif_password="pw")
    helper = UdpPeer(port=5010)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert helper.wait(lambda d: d == b'{"cmd":"onvif_get_rtsp_url"}', timeout=15)
    # A stranger's answer is dropped.
    stranger = UdpPeer(host="127.0.0.2")
    for answer in [b"onvif_rtsp_url=rtsp://127.0.0.1:9/a?x=1", b"onvif_rtsp_url=rtsp://x/ $(id)"]:
        helper.send(answer)
    stranger.send(b"onvif_rtsp_url=rtsp://127.0.0.2/evil", helper.sender())
    assert wait_for(lambda: "onvif_rtsp_url=rtsp://x/ $(id)," in texts(daemon), timeout=5)
    assert "onvif_rtsp_url=rtsp://127.0.0.1:9/a?x=1," in texts(daemon)
    assert not any("evil" in t for t in texts(daemon))
    # The URL with '=' in its query loses the sign; the one with a blank is refused.
    assert client.wait_log('location="rtsp://127.0.0.1:9/a?x1"', timeout=15), client.stderr_text()
    assert "ONVIF helper sent an unusable RTSP URL\n" in client.stderr_text()
    assert "evil" not in client.stderr_text()


def start_with_fake_helper(box):
    """An ONVIF client with centred RC outputs, a fake helper and a fake daemon
    that has heard from it."""
    write_conf(onvif_enabled=1, onvif_addr="127.0.0.1")
    set_rc_outputs({2: 0, 3: 0, 6: 0, 15: 0, 16: 0, 17: 0})
    helper = UdpPeer(port=5010)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert client.wait_log("Shared raw RC mem opened\n", timeout=10), client.stderr_text()
    assert wait_for(lambda: status_records(daemon), timeout=10)
    return helper, daemon, client


def test_rc_functions_become_moves_and_a_zoom_record_keeps_zooming(box):
    helper, daemon, client = start_with_fake_helper(box)

    def moves():
        return [json.loads(d) for d in helper.datagrams() if d.startswith(b'{"cmd":"move"')]

    helper.clear()
    set_rc_outputs({2: 0.5, 3: -0.25})
    assert wait_for(lambda: len(moves()) >= 10, timeout=10)
    last = [d for d in helper.datagrams() if d.startswith(b'{"cmd":"move"')][-1]
    assert last == b'{"cmd":"move","value1":0.500,"value2":-0.250,"value3":0.000}'
    times = [t for t, d in helper.timed() if d.startswith(b'{"cmd":"move"')]
    assert (times[-1] - times[0]) / (len(times) - 1) < 0.2  # about every 50 ms

    set_rc_outputs({2: 0, 3: 0})
    assert wait_for(lambda: moves() and moves()[-1]["value1"] == 0, timeout=5)
    time.sleep(0.5)
    stopped = [m for m in moves() if m["value1"] == 0 and m["value2"] == 0 and m["value3"] == 0]
    assert len(stopped) == 1

    helper.clear()
    set_rc_outputs({6: 1})
    assert helper.wait(lambda d: d == b'{"cmd":"position","value1":"center"}', timeout=5)
    time.sleep(0.3)
    assert helper.datagrams().count(b'{"cmd":"position","value1":"center"}') == 1
    set_rc_outputs({6: 0})

    # The daemon's binary zoom record: zoom moves go on with the sticks centred.
    helper.clear()
    daemon.send(b"\x05\x02" + struct.pack("<h", 300))
    assert client.wait_log("Set optical zoom 300\n", timeout=5)
    assert wait_for(lambda: len([m for m in moves() if m["value3"] == 0.02]) >= 5, timeout=5)
    daemon.send(b"\x05\x02" + struct.pack("<h", 0))
    assert wait_for(lambda: moves() and moves()[-1]["value3"] == 0, timeout=5)

    set_rc_outputs({17: -1})
    assert wait_for(lambda: moves() and moves()[-1]["value3"] == -0.02, timeout=5)
    assert client.wait_log("Set optical zoom -1\n", timeout=5)
    set_rc_outputs({17: 0})


def test_short_zoom_record_counts_missing_bytes_as_zero(box):
    helper, daemon, client = start_with_fake_helper(box)

    def last_zoom():
        moves = [json.loads(d) for d in helper.datagrams() if d.startswith(b'{"cmd":"move"')]
        return moves[-1]["value3"] if moves else None

    for record, log, zoom in [(b"\x05\x02", "Set optical zoom 0\n", 0),
                              (b"\x05\x02\x07", "Set optical zoom 7\n", 0.02)]:
        daemon.send(b"\x05\x02" + struct.pack("<h", -300))
        assert wait_for(lambda: last_zoom() == -0.02, timeout=5), client.stderr_text()
        daemon.send(record)
        assert client.wait_log(log, timeout=5), (record, client.stderr_text())
        assert wait_for(lambda: last_zoom() == zoom, timeout=5), record


def send_command(daemon, **members):
    daemon.send(b"!" + json.dumps(members).encode())


def test_configuration_answer_masks_passwords_and_an_update_saves_and_ends(box):
    write_conf(rtsp_url="rtsp://cam/a", rtsp_username="u1", rtsp_password="old;pw",
               onvif_addr="10.0.0.9", onvif_username="ou", onvif_password="opw")
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert wait_for(lambda: status_records(daemon), timeout=10)
    send_command(daemon, cmd="getcameraconfig")
    answer = ("cfg_rtsp_url=rtsp://cam/a,cfg_rtsp_username=u1,cfg_rtsp_password=********,cfg_onvif_enabled=0,"
              "cfg_onvif_addr=10.0.0.9,cfg_onvif_username=ou,cfg_onvif_password=********,")
    assert wait_for(lambda: answer in texts(daemon), timeout=5), texts(daemon)

    for rec, value in [("start", "1"), ("stop", "0")]:
        send_command(daemon, cmd="record", param=rec)
        want = ('{"cmd":"updateconfig","param":"rec","value":"%s","value2":"","value3":""}' % value).encode()
        assert daemon.wait(lambda d, w=want: d == w, timeout=5)
    assert lines_in_order(client.stderr_text(), "Record start", "Record stop"), client.stderr_text()

    # The app sends back the mask it was shown: the stored password stays.
    open(STANDIN_LOG, "w").close()
    send_command(daemon, cmd="updatecameraconfig", param="rtsp", value="rtsp://cam/b", value2="u2",
                 value3="********")
    assert client.wait(timeout=10) == 1
    with open(CONF, "rb") as f:
        assert f.read() == (b"# RTSP config file\r\n\r\nrtsp_url=rtsp://cam/b\r\nrtsp_username=u2\r\n"
                            b"rtsp_password=old;pw\r\nonvif_enabled=0\r\nonvif_addr=10.0.0.9\r\n"
                            b"onvif_username=ou\r\nonvif_password=opw\r\n")
    assert stat.S_IMODE(os.stat(CONF).st_mode) == 0o600
    log = client.stderr_text()
    assert lines_in_order(log, "Saving config", "Camera config saved") and "old;pw" not in log, log
    with open(STANDIN_LOG) as f:
        assert f.read() == "mount -o rw,remount /boot\numount /boot\nmount /boot\n"


def test_onvif_update_clears_the_state_files_and_stops_the_helper(box):
    write_conf(onvif_enabled=1, onvif_addr="127.0.0.1", onvif_username="a", onvif_password="b")
    helper = box.start(os.path.abspath(os.path.join(STANDINS, "camprobe")),
                       env={"CAMPROBE_RTSP_URL": "rtsp://127.0.0.1:9/none"})
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert wait_for(lambda: status_records(daemon), timeout=10)
    assert wait_for(lambda: os.path.exists("/run/orvanta/onvif_pass"), timeout=5)
    send_command(daemon, cmd="onvif_scan")
    assert wait_for(lambda: "onvif_devices=127.0.0.1," in texts(daemon), timeout=5)
    assert "Scan ONVIF devices\n" in client.stderr_text()

    # A line break would add a line to the file: refused, nothing saved.
    send_command(daemon, cmd="updatecameraconfig", param="onvif", value="1.2.3.4\nrtsp_url=x", value2="a",
                 value3="b", value4="1")
    assert client.wait_log("Camera config refused: a value holds a line break\n", timeout=5)
    assert client.running()

    send_command(daemon, cmd="updatecameraconfig", param="onvif", value="192.168.1.64", value2="admin",
                 value3="n3w", value4="1")
    assert client.wait(timeout=10) == 1
    assert helper.wait(timeout=10) is not None
    for name in ("onvif_enabled", "onvif_addr", "onvif_user", "onvif_pass"):
        assert not os.path.exists("/run/orvanta/" + name)
    with open(CONF, newline="") as f:
        text = f.read()
    assert "onvif_enabled=1\r\nonvif_addr=192.168.1.64\r\nonvif_username=admin\r\nonvif_password=n3w\r\n" in text
    log = client.stderr_text()
    assert "New ONVIF camera: address 192.168.1.64, user admin, ENABLED\n" in log
    assert "n3w" not in log
