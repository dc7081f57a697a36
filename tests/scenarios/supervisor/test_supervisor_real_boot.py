"""App changes under the supervisor on a /boot that each save really
unmounts and mounts again (an ext2 image on a loop device): the daemon's
own saves restart nothing, whether /run/orvanta holds the daemon's copy, is
full, or is made read-only while the box runs, and every change reaches the
file; an edit by hand after them restarts the daemon once, on the edit."""
import os
import random
import subprocess
import time

import pytest

from box import wait_for
from config_box import Updater, conf_settings, fill_up, read_conf
from real_boot import MOUNT, UMOUNT, mount_points
from supervisor_box import daemon_log, pid_of, running, write_conf

RUN_DIR = "/run/orvanta"
COPY = RUN_DIR + "/config.conf"
USER = {"app_type": 9, "device_name": '"Roof box"', "wifi_ssid": '"home-net"', "wifi_psk": '"pass-phrase-1"',
        "rtsp_server_enabled": 1, "stream_rtmp_key": '"stream-key-1"'}
STEADY = ("control-daemon", "picam-client", "portwarden", "ws-video-server")


def starts(log):
    return log.count("supervisor: started control-daemon")


def start_box(supervisor, env):
    supervisor(USER, env=env)
    assert wait_for(lambda: all(running(n) for n in STEADY), timeout=20), supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    return app, {name: pid_of(name) for name in STEADY}


def info(app):
    answer = app.answer("info", timeout=2) or {}
    return answer.get("app_type"), answer.get("device_name")


def has_borders(value):
    return lambda: f"\r\nosd_borders={value}\r\n" in (read_conf() or "")


def run_dir_full():
    os.makedirs(RUN_DIR, exist_ok=True)
    subprocess.run([MOUNT, "-t", "tmpfs", "-o", "size=64k", "tmpfs", RUN_DIR], check=True)
    fill_up(os.path.join(RUN_DIR, "filler"))


def run_dir_read_only():
    subprocess.run([MOUNT, "--bind", RUN_DIR, RUN_DIR], check=True)
    subprocess.run([MOUNT, "-o", "remount,bind,ro", RUN_DIR], check=True)


# How /run/orvanta is made unusable (before the start, or once the box
# runs), and what the daemon says of the file at its start after the edit.
@pytest.mark.parametrize("before, after, loaded", [
    (None, None, None),
    (run_dir_full, None, "No /run/orvanta/config.conf: loaded /boot/orvanta.conf itself"),
    (None, run_dir_read_only, "/run/orvanta/config.conf differs from /boot/orvanta.conf: loaded /boot/orvanta.conf "
                              "itself"),
], ids=["run-writable", "run-full", "run-made-read-only"])
def test_app_changes_on_a_boot_that_is_really_unmounted(real_boot, supervisor, before, after, loaded):
    if before:
        before()
    try:
        app, pids = start_box(supervisor, real_boot.env)
        if after:
            after()
        for i in range(10):
            sent = time.monotonic()
            app.send({"param": "osd", "value": "borders", "value2": str(10 + i)})
            assert wait_for(has_borders(10 + i), timeout=5), (i, daemon_log())
            time.sleep(max(0.0, sent + 1.5 - time.monotonic()))
        assert real_boot.remounts() >= 5, daemon_log()
        log = supervisor.log()
        assert starts(log) == 1 and "restarting control-daemon" not in log, log
        assert {name: pid_of(name) for name in STEADY} == pids, log
        assert info(app) == (9, "Roof box")
        saved = conf_settings(read_conf())
        for key, value in USER.items():
            assert saved[key] == str(value), (key, saved)

        # An edit by hand: the daemon is started again once, on the file,
        # whatever became of its copy, and keeps the next app change.
        edited = {**USER, "device_name": '"Edited box"'}
        write_conf(edited)
        assert wait_for(lambda: app.app.discovery(timeout=0.5) and info(app) == (9, "Edited box"), timeout=15), \
            supervisor.log()
        if loaded:
            assert daemon_log().count(loaded) == 1 + (before is not None), daemon_log()
        app.send({"param": "osd", "value": "borders", "value2": "30"})
        assert wait_for(has_borders(30), timeout=10), daemon_log()
        time.sleep(2)
        assert conf_settings(read_conf())["device_name"] == '"Edited box"'
        log = supervisor.log()
        assert starts(log) == 2 and log.count("/boot/orvanta.conf changed: restarting control-daemon") == 1, log
        assert "Config not saved" not in daemon_log(), daemon_log()
        assert info(app) == (9, "Edited box")
        if not before and not after:
            assert open(COPY).read() == read_conf().replace("\r\n", "\n")
    finally:
        while RUN_DIR in mount_points():
            subprocess.run([UMOUNT, "-l", RUN_DIR], check=True)


@pytest.mark.parametrize("before", [None, run_dir_full], ids=["run-writable", "run-full"])
def test_a_setting_turned_on_and_off_fast_restarts_nothing(real_boot, supervisor, before):
    """Saves whose texts repeat, each hiding the file between its umount and
    its mount."""
    if before:
        before()
    try:
        check_toggles(real_boot, supervisor, saved_in_copy=before is None)
    finally:
        while RUN_DIR in mount_points():
            subprocess.run([UMOUNT, "-l", RUN_DIR], check=True)


def check_toggles(real_boot, supervisor, saved_in_copy):
    app, pids = start_box(supervisor, real_boot.env)
    pace = random.Random(50)
    for i in range(40):
        app.send({"param": "osd", "value": "borders", "value2": str(i % 2)})
        time.sleep(pace.uniform(0.15, 0.35))
    assert wait_for(lambda: daemon_log().count("Saving config") == 40 and has_borders(1)() and
                    (not saved_in_copy or "\nosd_borders=1\n" in open(COPY).read()), timeout=30), daemon_log()
    time.sleep(2)  # past the last save's remount
    assert has_borders(1)(), read_conf()
    assert real_boot.remounts() >= 20
    log = supervisor.log()
    assert starts(log) == 1 and "restarting control-daemon" not in log, log
    assert {name: pid_of(name) for name in STEADY} == pids, log
    assert info(app) == (9, "Roof box")
