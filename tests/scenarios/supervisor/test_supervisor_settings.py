"""The box's settings under its supervisor: a /run/orvanta that cannot hold
the daemon's copy, and an editor that writes /boot/orvanta.conf in place
with pauses or a stall. The daemon answers the file's settings, app changes
reach the file, and a file is taken only once its writer has closed it: no
program changes on a half-written file, and no key is lost."""
import os
import subprocess
import time

import pytest

from box import wait_for
from config_box import Updater, conf_settings, fill_up, read_conf
from supervisor_box import CONF, conf_text, daemon_log, pid_of, running

RUN_DIR = "/run/orvanta"
COPY = RUN_DIR + "/config.conf"
MOUNT = "/usr/bin/mount"
USER = {"app_type": 9, "device_name": '"Roof box"', "wifi_ssid": '"home-net"', "wifi_psk": '"pass-phrase-1"',
        "rtsp_server_enabled": 1, "stream_rtmp_key": '"stream-key-1"', "zerotier_netid": "8056c2e21c000001"}
STEADY = ("control-daemon", "picam-client", "portwarden", "ws-video-server")
PLAN_CHANGES = ("no longer configured", "has new options", "started osmo-wifi", "started pocket")


def run_dir_full():
    os.makedirs(RUN_DIR, exist_ok=True)
    subprocess.run([MOUNT, "-t", "tmpfs", "-o", "size=64k", "tmpfs", RUN_DIR], check=True)
    fill_up(os.path.join(RUN_DIR, "filler"))


def run_dir_read_only():
    os.makedirs(RUN_DIR, exist_ok=True)
    subprocess.run([MOUNT, "-t", "tmpfs", "-o", "ro", "tmpfs", RUN_DIR], check=True)


def starts(log):
    return log.count("supervisor: started control-daemon")


def start_box(supervisor, settings=USER):
    supervisor(settings)
    assert wait_for(lambda: all(running(n) for n in STEADY), timeout=20), supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    return app, {name: pid_of(name) for name in STEADY[1:]}


def info(app):
    answer = app.answer("info", timeout=2) or {}
    return answer.get("app_type"), answer.get("device_name")


@pytest.mark.parametrize("block, cause", [
    (run_dir_full, "No space left on device"),
    (run_dir_read_only, "Read-only file system"),
], ids=["run-full", "run-read-only"])
def test_without_the_copy_the_daemon_runs_on_the_file_and_keeps_app_changes(supervisor, block, cause):
    block()
    try:
        app, pids = start_box(supervisor)
        assert info(app) == (9, "Roof box")
        wifi = app.answer("wifi")
        assert (wifi["wifi_ssid"], wifi["wifi_psk"]) == ("home-net", "pass-phrase-1"), wifi
        for i in range(20):
            app.send({"param": "osd", "value": "borders", "value2": str(i % 3)})
            time.sleep(0.1)
        app.send({"param": "app_type", "value": "9", "value2": "Pier box"})  # ends the daemon: a new type
        assert wait_for(lambda: "\r\ndevice_name=\"Pier box\"\r\n" in (read_conf() or ""), timeout=15), daemon_log()
        assert wait_for(lambda: app.app.discovery(timeout=0.5) and info(app) == (9, "Pier box"), timeout=15), \
            supervisor.log()
        saved = conf_settings(read_conf())
        assert saved["osd_borders"] == "1", saved
        for key, value in USER.items():
            if key != "device_name":
                assert saved[key] == str(value), (key, saved)
        log = supervisor.log()
        # One start, and one more after the application type change.
        assert starts(log) == 2, log
        assert daemon_log().count("No /run/orvanta/config.conf: loaded /boot/orvanta.conf itself") == 2
        said = [l for l in daemon_log().splitlines() if "Config copy not written" in l]
        assert len(said) == 1 and cause in said[0], said
        assert "Config not saved" not in daemon_log()
        assert sum(cause in l for l in log.splitlines() if "cannot copy" in l) == 1, log
        assert "restarting control-daemon" not in log, log
        assert not os.path.exists(COPY)
    finally:
        subprocess.run([MOUNT.replace("mount", "umount"), "-l", RUN_DIR], check=True)


def write_in_place(text, pause, stall_at=None, in_stall=None):
    """An editor that truncates the file and writes it in three pieces, with
    `pause` seconds before each; with `stall_at`, the pause before the piece
    that begins there is a stall that runs `in_stall`."""
    data = text.encode()
    cuts = sorted({0, len(data) // 3, 2 * len(data) // 3, stall_at or 0, len(data)})
    fd = os.open(CONF, os.O_WRONLY | os.O_TRUNC)
    try:
        for start, end in zip(cuts, cuts[1:]):
            if stall_at is not None and start == stall_at:
                in_stall()
            else:
                time.sleep(pause)
            os.write(fd, data[start:end])
    finally:
        os.close(fd)


@pytest.mark.parametrize("pause", [0.05, 0.3, 1.0])
def test_an_editor_that_pauses_in_its_write_changes_the_box_once_it_closes(supervisor, pause):
    app, pids = start_box(supervisor)
    edited = conf_text({**USER, "device_name": '"Edited box"'})
    write_in_place(edited, pause)
    assert wait_for(lambda: app.app.discovery(timeout=0.5) and info(app) == (9, "Edited box"), timeout=15), \
        supervisor.log()
    log = supervisor.log()
    assert not [line for line in PLAN_CHANGES if line in log], log
    assert "application type 0" not in log, log
    assert {name: pid_of(name) for name in STEADY[1:]} == pids, log
    assert starts(log) == 2 and log.count("/boot/orvanta.conf changed: restarting control-daemon") == 1, log
    assert open(COPY).read() == edited.replace("\r\n", "\n")


def test_an_app_change_during_a_stalled_write_loses_no_key(supervisor):
    """The writer stalls 3 s after the first half; an app change then is
    kept in memory without a save, the daemon answers on, and it starts
    again on the whole file once it is closed."""
    app, pids = start_box(supervisor)
    edited = conf_text({**USER, "device_name": '"Edited box"'})
    daemon = pid_of("control-daemon")

    def app_change():
        app.send({"param": "osd", "value": "borders", "value2": "1"})
        assert wait_for(lambda: "is being written; the change is kept in memory" in daemon_log(), timeout=10), \
            daemon_log()
        time.sleep(3)
        assert pid_of("control-daemon") == daemon, supervisor.log()
        assert info(app) == (9, "Roof box")
    write_in_place(edited, 0, stall_at=len(edited) // 2, in_stall=app_change)
    assert read_conf() == edited
    assert wait_for(lambda: app.app.discovery(timeout=0.5) and info(app) == (9, "Edited box"), timeout=15), \
        supervisor.log()
    # The next app change saves over the whole file: every key of it stays.
    app.send({"param": "osd", "value": "borders", "value2": "2"})
    assert wait_for(lambda: "\r\nosd_borders=2\r\n" in (read_conf() or ""), timeout=15), daemon_log()
    saved = conf_settings(read_conf())
    for key, value in {**USER, "device_name": '"Edited box"'}.items():
        assert saved[key] == str(value), (key, saved)
    log = supervisor.log()
    assert not [line for line in PLAN_CHANGES if line in log], log
    assert {name: pid_of(name) for name in STEADY[1:]} == pids, log
    assert starts(log) == 2, log
