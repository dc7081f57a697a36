"""The 41-byte status packet against fixtures: board, settings, state files,
free space on small file systems mounted in the sandbox, SRT timestamp."""
import os
import subprocess
import time

import pytest

from daemon_app import Mirror, fresh_status, start_daemon

REAL_MOUNT = "/usr/bin/mount"
REAL_UMOUNT = "/usr/bin/umount"
THERMAL = "/sys/class/thermal"


def mount_tmpfs(path, size):
    subprocess.run([REAL_MOUNT, "-t", "tmpfs", "-o", f"size={size}", "fixture", path], check=True)


def unmount(path):
    subprocess.run([REAL_UMOUNT, path], check=True)


@pytest.fixture
def storage():
    """Small file systems on /mnt (8 MB) and /media (16 MB) over the sandbox's own."""
    mount_tmpfs("/mnt", "8m")
    mount_tmpfs("/media", "16m")
    yield
    unmount("/media")
    unmount("/mnt")


@pytest.fixture
def thermal(box):
    mount_tmpfs(THERMAL, "1m")
    os.makedirs(f"{THERMAL}/thermal_zone0")
    yield f"{THERMAL}/thermal_zone0/temp"
    box.stop_all()  # the daemon keeps the sensor's file open
    unmount(THERMAL)


@pytest.fixture
def write():
    """Writes state files for one test and removes them afterwards."""
    written = []

    def put(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        written.append(path)
    yield put
    for path in written:
        if os.path.exists(path):
            os.unlink(path)


BASE = dict(type=4, app_type=0, flags=0, client_count=0, links=0, source_found=0, outputs=0,
            rtmp_seconds=0, recorder_info=0, rc1_state=0, rc2_state=0, osd=0, cpu_temperature=0,
            version_major=0, version_minor=8, version_patch=19, recording_place=2, free_mb=16,
            srt_seconds=0, rtsp_seconds=0, automove_enabled=0, automove_index=0,
            automove_count=0, automove_nearest=0, data_found=0, video_found=0)

CASES = [
    # id, settings, state files, changed fields
    ("defaults", None, {}, {}),
    ("outputs-and-osd", {"app_type": 15, "recording_enabled": 1, "stream_udp_enabled": 1,
                         "stream_rtmp_enabled": 1, "stream_srt_enabled": 1, "rtsp_server_enabled": 1,
                         "osd_enabled": 1, "osd_borders": 1},
     {}, {"app_type": 15, "outputs": 0x1F, "osd": 3}),
    # Settings that hold another non-zero number still set only their own bit.
    ("settings-not-0", {"recording_enabled": 2, "stream2_rtmp_enabled": 5, "osd_borders": 3,
                        "stream_srt_enabled": -1},
     {}, {"outputs": 0x0D, "osd": 2}),
    ("board-supported", None, {"/run/orvanta/board_supported": "1\n"}, {"flags": 2}),
    ("board-supported-bit-0", None, {"/run/orvanta/board_supported": "3"}, {"flags": 2}),
    ("board-not-supported", None, {"/run/orvanta/board_supported": "0"}, {}),
    ("links", {"wifi_iface": "int", "camera_iface": "ext"},
     {"/run/orvanta/ap.active": "", "/run/orvanta/wifi0.connected": "",
      "/run/orvanta/wlan0.connected": ""}, {"links": 7}),
    ("links-other-interface", {"wifi_iface": "ext", "camera_iface": ""},
     {"/run/orvanta/wifi0.connected": "", "/run/orvanta/.connected": ""}, {}),
    ("number-files", None,
     {"/run/orvanta/rtmp-streamer.info": "125\n", "/run/orvanta/recorder.info": "-7",
      "/run/orvanta/liveserve.info": "42 seconds"},
     {"rtmp_seconds": 125, "recorder_info": -7, "rtsp_seconds": 42}),
    ("srt-future-timestamp", None, {"/tmp/srt-client-connect-timestamp": str(int(time.time()) + 3600)},
     {}),
]


@pytest.mark.parametrize("settings,files,changes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_status_packet_fields(box, storage, write, settings, files, changes):
    for path, text in files.items():
        write(path, text)
    mirror = Mirror()
    start_daemon(box, settings)
    status = fresh_status(mirror)
    assert status == {**BASE, **changes}


def test_srt_seconds_and_cpu_temperature(box, storage, thermal, write):
    write(thermal, "48734\n")
    write("/tmp/srt-client-connect-timestamp", str(int(time.time()) - 30))
    mirror = Mirror()
    start_daemon(box)
    status = fresh_status(mirror)
    assert status["cpu_temperature"] == 48
    assert 29 <= status["srt_seconds"] <= 33


def test_slow_board_reports_no_recording_place(box, storage):
    box.set_board("Raspberry Pi Zero W Rev 1.1")
    mirror = Mirror()
    start_daemon(box)
    status = fresh_status(mirror)
    assert status == {**BASE, "recording_place": 0, "free_mb": 0}
    assert [c for c in box.standin_calls() if c.startswith("mount")] == []
    assert not os.path.exists("/run/orvanta/recorder_place")


def replace(path, text):
    """Puts a new file in place by rename, as writers that keep a file whole do."""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.rename(path + ".new", path)


def test_state_files_changed_while_running(box, storage, thermal, write):
    """Files that appear, change and go while the daemon runs show in the
    next packets, however they are written; so does the temperature."""
    box.set_board("Raspberry Pi 4 Model B Rev 1.4")  # not the slow board an earlier test may have left
    write(thermal, "40000\n")
    mirror = Mirror()
    start_daemon(box, {"wifi_iface": "int", "camera_iface": "ext"})
    assert fresh_status(mirror) == {**BASE, "cpu_temperature": 40}
    files = {"/run/orvanta/board_supported": "1", "/run/orvanta/ap.active": "",
             "/run/orvanta/wifi0.connected": "", "/run/orvanta/wlan0.connected": "",
             "/run/orvanta/rtmp-streamer.info": "10", "/run/orvanta/recorder.info": "11",
             "/run/orvanta/liveserve.info": "12",
             "/tmp/srt-client-connect-timestamp": str(int(time.time()) - 100)}
    for path, text in files.items():
        write(path, text)
    write(thermal, "51000\n")
    changed = {"flags": 2, "links": 7, "rtmp_seconds": 10, "recorder_info": 11, "rtsp_seconds": 12,
               "cpu_temperature": 51}
    status = fresh_status(mirror, lambda s: s["cpu_temperature"] == 51 and s["srt_seconds"] != 0, timeout=5)
    assert status is not None
    assert 99 <= status.pop("srt_seconds") <= 104
    expected = {**BASE, **changed}
    del expected["srt_seconds"]
    assert status == expected
    # Replaced whole, in place, and removed: each shows at the next passes.
    replace("/run/orvanta/rtmp-streamer.info", "20")
    with open("/run/orvanta/recorder.info", "r+") as f:
        f.write("22")  # same size, same file
    os.unlink("/run/orvanta/ap.active")
    os.unlink("/tmp/srt-client-connect-timestamp")
    status = fresh_status(mirror, lambda s: s["recorder_info"] == 22 and s["rtmp_seconds"] == 20
                          and s["links"] == 6 and s["srt_seconds"] == 0, timeout=5)
    assert status is not None
    for path in files:
        if os.path.exists(path):
            os.unlink(path)
    assert fresh_status(mirror, lambda s: s == {**BASE, "cpu_temperature": 51}, timeout=5) is not None
