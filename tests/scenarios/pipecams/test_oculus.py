"""oculus-client with the adb stand-in replaying a clip as the headset's
screen recording and a fake daemon on its DaemonLink."""
import json
import os
import subprocess
import time

import pytest

from box import STANDIN_LOG, read_ring, testtool as tool_path, wait_for
from h264 import sliced_stream_faults
from pipecamlib import UdpPeer, set_rc_outputs, status_records, texts

CLIENT = "cams/oculus-client"  # the installed program
CONF = "/boot/oculus.conf"


def write_conf(resolution="", bitrate=""):
    with open(CONF, "w") as f:
        f.write(f"# Oculus config file\r\n\r\nresolution={resolution}\r\nbitrate={bitrate}\r\n")


def start_client(box, daemon, env=None):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(CLIENT, "-v", "-d", "127.0.0.1", "-s", str(daemon.port), env=env)


def adb_calls():
    with open(STANDIN_LOG) as f:
        return [l for l in f.read().splitlines() if l.startswith("adb ")]


@pytest.mark.parametrize("resolution,bitrate,flags", [
    ("1280x720", "4000000", " --bit-rate=4000000 --size=1280x720"),
    ("", "", ""),
], ids=["both-set", "both-empty"])
def test_screen_recording_reaches_the_ring(box, resolution, bitrate, flags):
    write_conf(resolution, bitrate)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert wait_for(lambda: [r for r in status_records(daemon) if r[2] == 1], timeout=30), client.stderr_text()
    assert adb_calls() == ["adb exec-out while true; do screenrecord --time-limit 180 --output-format=h264"
                           f"{flags} -; done"]
    out = "/tmp/oculus-ring.h264"
    with open(out, "wb") as f:
        r = subprocess.run([tool_path("ringreader"), "--id", "5", "--count", "30", "--idle-ms", "15000"],
                           stdout=f, stderr=subprocess.DEVNULL, timeout=60)
    assert r.returncode == 0
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", out],
                           capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == "640,360"
    assert wait_for(lambda: f"resolution={resolution},bitrate={bitrate}," in texts(daemon), timeout=5)
    assert all(len(r) == 55 and r[3:] == bytes(52) for r in status_records(daemon))


def test_pictures_of_several_slices_reach_the_ring_whole(box):
    """A headset encoder that codes each picture in seven slices, without
    AUDs: the ring holds an SPS and a PPS only before key frames, whose
    slices follow each other, and the stream decodes without a complaint."""
    clip = "/tmp/sliced.h264"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x480:rate=25", "-frames:v", "50", "-c:v", "libx264", "-preset", "ultrafast",
                    "-x264-params", "keyint=10:scenecut=0:slices=7:bframes=0", "-f", "h264", clip],
                   check=True, timeout=60)
    write_conf()
    client = start_client(box, UdpPeer(), env={"ADB_SCREEN_CLIP": clip})
    stream = read_ring(800)
    assert stream is not None, client.stderr_text()[-600:]
    assert sliced_stream_faults(stream, 7) == []


@pytest.mark.parametrize("resolution,bitrate", [
    ("1280x720; reboot", "4000000"),
    ("1280x720", "1$(reboot)"),
    ("1x720", ""),
    ("", "4M"),
])
def test_hostile_size_or_bitrate_runs_nothing(box, resolution, bitrate):
    write_conf(resolution, bitrate)
    daemon = UdpPeer()
    client = start_client(box, daemon)
    assert client.wait_log("Screen recording not started: resolution or bitrate setting is not valid\n",
                           timeout=15), client.stderr_text()
    time.sleep(2.5)
    assert adb_calls() == []
    assert client.stderr_text().count("Screen recording not started") == 1
    assert all(r[2] == 0 for r in status_records(daemon))


def test_update_saves_the_file_and_ends_and_rc_moves_stay_local(box):
    write_conf("", "")
    set_rc_outputs({2: 0, 3: 0, 6: 0, 15: 0, 16: 0, 17: 0})
    daemon = UdpPeer()
    helper = UdpPeer(port=5010)
    client = start_client(box, daemon)
    assert wait_for(lambda: status_records(daemon), timeout=10)

    daemon.send(b'!{"cmd":"getcameraconfig"}')
    assert wait_for(lambda: "cfg_resolution=,cfg_bitrate=," in texts(daemon), timeout=5)
    daemon.send(b'!{"cmd":"record","param":"start"}')
    assert daemon.wait(lambda d: d == b'{"cmd":"updateconfig","param":"rec","value":"1","value2":"","value3":""}')

    # The PTZ thread logs but sends nothing anywhere.
    set_rc_outputs({2: 1, 6: 1, 15: 1})
    assert client.wait_log("Gimbal set center position\n", timeout=5)
    assert client.wait_log("Set optical zoom 1\n", timeout=5)
    time.sleep(0.5)
    set_rc_outputs({2: 0, 6: 0, 15: 0})
    assert helper.datagrams() == []
    assert not [d for d in daemon.datagrams() if b"move" in d or b"center" in d]

    open(STANDIN_LOG, "w").close()
    daemon.send(b"!" + json.dumps({"cmd": "updatecameraconfig", "param": "video", "value": "1280x720",
                                   "value2": "4000000"}).encode())
    assert client.wait(timeout=10) == 1
    with open(CONF, "rb") as f:
        assert f.read() == b"# Oculus config file\r\n\r\nresolution=1280x720\r\nbitrate=4000000\r\n"
    log = client.stderr_text()
    assert log.index("Camera config saved\n") > log.index("Saving config\n")
    with open(STANDIN_LOG) as f:
        assert [l for l in f.read().splitlines() if not l.startswith("adb ")] == \
            ["mount -o rw,remount /boot", "umount /boot", "mount /boot"]
