"""picam-client's commands: settings answer and updates, recording switch and
photos with raspistill and epeg (stand-ins)."""
import os
import time

from box import lines_in_order, wait_for
from picamlib import FakeDaemon, raspivid_calls, read_config, start_client, write_config

BASE = dict(video_width=320, video_height=240, video_fps=15)


def test_answer_and_updates_round_trip(box):
    write_config(**BASE, wb="sun", mjpeg_addr="127.0.0.1:6000")
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    a = daemon.answer()
    assert a, c.stderr_text()
    assert list(a)[:8] == ["resolution", "fps", "iso", "wb", "exposure", "bitrate", "ev", "camera_detected"]
    assert list(a)[-1] == "mjpg_transport" and len(a) == 32
    assert (a["resolution"], a["fps"], a["wb"], a["camera_detected"], a["cams_d"], a["cams_s"]) == \
        ("320x240", "15", "sun", "1", "1", "1")
    assert a["mjpg_addr"] == "127.0.0.1:6000"
    assert wait_for(lambda: raspivid_calls(box), 5)

    # A video setting is saved and restarts raspivid with it.
    daemon.command("updatecameraconfig", param="resolution", value="640", value2="480")
    assert c.wait_log("Set video resolution 640x480\n")
    assert wait_for(lambda: any(" -w 640 -h 480 " in r for r in raspivid_calls(box)), 10), c.stderr_text()
    assert read_config()["video_width"] == "640"
    assert box.standin_calls().count("umount /boot") == 1
    assert daemon.answer()["resolution"] == "640x480"

    # The sensor size is saved, and raspivid keeps running.
    daemon.command("updatecameraconfig", param="sensor_resolution", value="2592", value2="1944")
    assert c.wait_log("Set camera sensor resolution 2592x1944\n")
    assert wait_for(lambda: read_config().get("sensor_width") == "2592", 5)
    starts = len(raspivid_calls(box))
    time.sleep(2)
    assert len(raspivid_calls(box)) == starts
    assert daemon.answer()["sensor_res"] == "2592x1944"

    # A text with a line break would add a line to the file: refused, file as it was.
    before = open("/boot/dyplex.conf").read()
    daemon.command("updatecameraconfig", param="wb", value="cloud\r\nhflip=1")
    assert c.wait_log("Camera setting wb refused")
    assert open("/boot/dyplex.conf").read() == before


def test_record_switch_goes_to_the_daemon(box):
    write_config(**BASE)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    since = time.monotonic()
    daemon.command("record", param="start")
    daemon.command("record", param="stop")
    want = [b'{"cmd":"updateconfig","param":"rec","value":"%s","value2":"","value3":""}' % v for v in (b"1", b"0")]
    assert wait_for(lambda: [d for d in daemon.snapshot(since) if d.startswith(b"{")] == want), c.stderr_text()
    assert lines_in_order(c.stderr_text(), "Record start", "Record stop"), c.stderr_text()


def test_shot_stops_video_takes_the_photo_and_video_comes_back(box):
    write_config(**BASE, sensor_width=800, sensor_height=600)
    os.makedirs("/media/usb0", exist_ok=True)
    with open("/run/orvanta/recorder_place", "w") as f:
        f.write("/media/usb0")
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    assert wait_for(lambda: any(s[2] == 1 for s in daemon.statuses()), 15), c.stderr_text()

    since = time.monotonic()
    daemon.command("shot")
    assert c.wait_log("Raspistill thread finished\n", timeout=20), c.stderr_text()
    files = sorted(os.listdir("/media/usb0/DCIM"), key=len)
    assert len(files) == 2 and files[1] == files[0][:-4] + "-preview.jpg", files
    shot, preview = ("/media/usb0/DCIM/" + f for f in files)
    calls = box.standin_calls()
    still = [x for x in calls if x.startswith("raspistill ")]
    assert still == [f"raspistill -t 500 --nopreview --burst -cs 0 -w 800 -h 600 -o {shot}"]
    assert f"epeg -m 100 {shot} {preview}" in calls
    assert calls.index(still[0]) > calls.index(raspivid_calls(box)[0])
    assert os.stat("/media/usb0/DCIM").st_mode & 0o777 == 0o700
    assert open(preview, "rb").read(2) == b"\xff\xd8"
    log = c.stderr_text()
    assert "Camera shot\n" in log and f"File {shot} found\n" in log

    # The status record showed the photo being taken; raspivid runs again.
    assert any(s[4] == 2 for s in daemon.statuses(since))
    after = time.monotonic()
    assert wait_for(lambda: len(raspivid_calls(box)) >= 2 and any(s[2] == 1 and s[4] == 0
                                                                  for s in daemon.statuses(after)), 15)
    assert wait_for(lambda: any(f"shot_file={shot},preview_file={preview}" in t for t in daemon.texts()), 5)

    # A second photo keeps the first.
    daemon.command("shot")
    assert wait_for(lambda: c.stderr_text().count("Raspistill thread finished\n") == 2, 20)
    assert len(os.listdir("/media/usb0/DCIM")) == 4


def test_shot_without_storage_or_file_is_reported_failed(box):
    write_config(**BASE)
    daemon = FakeDaemon()
    c = start_client(box, daemon)
    daemon.command("shot")
    assert c.wait_log("no photo taken", timeout=15), c.stderr_text()
    assert wait_for(lambda: any("shot_file=failed,preview_file=failed" in t for t in daemon.texts()), 5)
    assert not [x for x in box.standin_calls() if x.startswith("raspistill")]

    os.makedirs("/media/usb0", exist_ok=True)
    with open("/run/orvanta/recorder_place", "w") as f:
        f.write("/media/usb0")
    box.standin_answer("raspistill", rc=1)
    daemon.command("shot")
    assert c.wait_log(" not found\n", timeout=15), c.stderr_text()
    assert not [x for x in box.standin_calls() if x.startswith("epeg")]


def test_command_line(box):
    h = box.start("cams/picam-client", "--help")
    assert h.wait(timeout=10) == 1
    assert h.stderr_text().endswith(
        "Dyplex receiver\nUsage:\n--dst-host=<destination_host>\n--dst-port=<destination_port>\n"
        "--vdst-host=<destination_host>\n--vdst-port=<destination_port>\n-v | --verbose\n"
        "-? | --help - show this help\n")
    z = box.start("cams/picam-client", "-s", "0")
    assert z.wait(timeout=10) == 1
    assert "Destination host or port not set\n" in z.stderr_text()
    assert not [x for x in box.standin_calls() if x.startswith("raspivid")]
