"""orvanta-supervisor across configuration saves: a file hidden for a moment
by the save's remount changes nothing, a change is followed by the file's
content whatever its modification time, the daemon's copy of the file is
private, secrets stay out of the log, every program's lines carry its name,
a file that appears after the start (or during the daemon's first save) is
never overwritten with zeros, and an edit by hand reaches the daemon."""
import os
import re
import stat
import time

from box import wait_for
from config_box import Updater, late_boot_mount, read_conf
from supervisor_box import CONF, conf_text, daemon_log, pid_of, running, write_conf

COPY = "/run/orvanta/config.conf"
CAMERA = ("--camera-host=127.0.0.1", "--camera-port=9104")
HIDING = "/tmp/hiding-mount"
# umount hides the file, mount shows it again a moment later, as a vfat
# /boot does while the daemon saves.
UMOUNT = """#!/bin/sh
[ "$*" = /boot ] && mv /boot/orvanta.conf /boot/.orvanta.conf.away
exit 0
"""
MOUNT = """#!/bin/sh
if [ "$*" = /boot ]; then sleep 0.3; mv /boot/.orvanta.conf.away /boot/orvanta.conf; fi
exit 0
"""


def hiding_mount():
    os.makedirs(HIDING, exist_ok=True)
    for name, text in (("umount", UMOUNT), ("mount", MOUNT)):
        path = os.path.join(HIDING, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return {"PATH": HIDING + ":" + os.environ["PATH"]}


def test_a_save_that_hides_the_file_stops_and_starts_nothing(supervisor):
    supervisor({"app_type": 4, "rtsp_server_enabled": 1}, *CAMERA, env=hiding_mount())
    steady = ("control-daemon", "portwarden", "ws-video-server")
    assert wait_for(lambda: all(running(n) for n in steady + ("pocket-wifi-client",)), timeout=15), \
        supervisor.log()
    pids = {name: pid_of(name) for name in steady}
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    for i in range(40):
        app.send({"param": "osd", "value": "borders", "value2": str(i % 2)})
        time.sleep(0.25)
    # Every save done: the file and its copy for the daemon (written first) hold the last value.
    assert wait_for(lambda: daemon_log().count("Saving config") == 40 and
                    "\nosd_borders=1\n" in open(COPY).read() and
                    "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=60), daemon_log()
    log = supervisor.log
    # The supervisor leaves the file alone while the daemon saves; a hidden
    # file it met all the same was seen back each time.
    assert wait_for(lambda: log().count("cannot read /boot/orvanta.conf") ==
                    log().count("/boot/orvanta.conf is back"), timeout=5), log()
    for line in ("no longer configured", "has new options", "started osmo-wifi", "stopping every"):
        assert line not in log(), log()
    assert {name: pid_of(name) for name in steady} == pids, log()
    # The last save may still hide the file: the count of "Saving config" and
    # the value were already reached by the save before it.
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=10), read_conf()


def test_two_changes_within_one_mtime_second_are_both_followed(supervisor):
    supervisor({"app_type": 4, "rtsp_server_enabled": 0}, *CAMERA)
    assert wait_for(lambda: running("control-daemon") and running("pocket-wifi-client"), timeout=15), \
        supervisor.log()
    mtime = os.stat(CONF).st_mtime_ns
    # vfat keeps times to 2 s: both saves below look like the first file to a clock.
    for enabled, wanted in ((1, True), (0, False)):
        write_conf({"app_type": 4, "rtsp_server_enabled": enabled})
        os.utime(CONF, ns=(mtime, mtime))
        assert wait_for(lambda: bool(running("portwarden")) == wanted, timeout=10), (enabled, supervisor.log())
    assert running("pocket-wifi-client")


def test_the_configuration_copy_is_private(supervisor):
    supervisor({"app_type": 4, "stream_rtmp_key": "stream-key-1"}, *CAMERA)
    assert wait_for(lambda: running("control-daemon"), timeout=15), supervisor.log()
    assert stat.S_IMODE(os.stat(COPY).st_mode) == 0o600
    # The daemon (up, its copy loaded) writes the copy anew at each save.
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    os.unlink(COPY)
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: os.path.exists(COPY), timeout=10), daemon_log()
    assert stat.S_IMODE(os.stat(COPY).st_mode) == 0o600
    copy = open(COPY, newline="").read()
    assert "\nosd_borders=1\n" in copy and "\r" not in copy
    assert "\nstream_rtmp_key=\"stream-key-1\"\n" in copy
    assert not [f for f in os.listdir("/run/orvanta") if f.startswith("config.conf.")]


def test_an_srt_pass_phrase_never_reaches_the_log(supervisor):
    settings = {"app_type": 4, "stream_srt_enabled": 1}
    cases = (
        # srt-live-transmit takes it for an option and ends with its usage.
        ("--srt://user:hunter2@127.0.0.1:9000?latency=200",
         "srt-live-transmit: The following options are passed without a key: file://con, "),
        # It names the URL it sends to as it starts.
        ("srt://127.0.0.1:9000?latency=200&passphrase=hunter2hunter2",
         "srt-live-transmit: Media path: 'file://con' --> '***'"),
    )
    supervisor({**settings, "stream_srt_url": cases[0][0]}, *CAMERA, log_dir=False)
    since = 0
    for i, (url, said) in enumerate(cases):
        if i:
            since = len(supervisor.log())
            write_conf({**settings, "stream_srt_url": url})
        # tsforward may be waiting out its back-off: the new URL is taken at its next start.
        assert wait_for(lambda: said in supervisor.log()[since:], timeout=20), supervisor.log()
        assert "hunter2" not in supervisor.log(), supervisor.log()
        assert "srt-live-transmit file://con ***" in supervisor.log()


def test_each_line_of_a_program_is_tagged_with_its_name(supervisor):
    client = os.path.join(os.environ["ORV_TREE"], "cams", "pocket-wifi-client")
    kept = client + ".kept"
    os.rename(client, kept)
    log = supervisor.log
    try:
        # A client that writes one line in pieces, and a last line without its end.
        with open(client, "w") as f:
            f.write("#!/bin/sh\nprintf 'first half, ' >&2; sleep 0.3; printf 'second half\\n' >&2\n"
                    "echo on standard output; printf 'no line end'; sleep 5\n")
        os.chmod(client, 0o755)
        supervisor({"app_type": 4}, *CAMERA, log_dir=False)
        assert wait_for(lambda: "pocket-wifi-client: no line end\n" in log(), timeout=20), log()
    finally:
        os.replace(kept, client)
    assert wait_for(lambda: "\ncontrol-daemon: GPIO subsystem init done\n" in log(), timeout=15), log()
    assert "\nws-video-server: WebSockets Video Server\n" in log()
    text = log()
    assert "\npocket-wifi-client: first half, second half\n" in text
    assert "\npocket-wifi-client: on standard output\n" in text
    tag = re.compile(r"^(supervisor|control-daemon|pocket-wifi-client|ws-video-server|transcoder): ")
    assert not [line for line in text.splitlines() if not tag.match(line)], text


def test_a_missing_file_or_an_unusable_setting_is_said_in_one_line(supervisor):
    cases = (
        (None, ["supervisor: no /boot/orvanta.conf: application type 0, every setting zero"]),
        ("app_type=abc\r\nrtsp_server_enabled=1\r\n",
         ["supervisor: app_type=abc is not a number: read as 0, application type 0"]),
        ("rtsp_server_enabled=1\r\n", ["supervisor: /boot/orvanta.conf has no app_type: application type 0"]),
        ("app_type=0\r\ncamera_iface=wlan1\r\nrtsp_server_enabled=yes\r\n",
         ["supervisor: camera_iface=wlan1 is not int, ext or empty: the camera client gets no --iface",
          "supervisor: rtsp_server_enabled=yes is not a number: read as 0 (off)"]),
    )
    for text, lines in cases:
        supervisor(text, *CAMERA)
        # Application type 0: the Osmo's two programs.
        assert wait_for(lambda: running("osmo-wifi-video") and running("osmo-wifi-client"), timeout=15), \
            (text, supervisor.log())
        for line in lines:
            assert supervisor.log().count(line + "\n") == 1, (text, supervisor.log())
        assert not supervisor.stop()


def test_a_file_that_appears_after_the_start_keeps_its_settings_through_an_app_change(supervisor):
    """/boot mounted late or the file written a moment after the supervisor
    starts: the daemon that ran without it must not save its zero record
    over the user's settings."""
    user = {"app_type": 4, "device_name": '"Roof box"', "wifi_ssid": '"home-net"', "wifi_psk": '"pass-phrase-1"',
            "rtsp_server_enabled": 1, "stream_rtmp_key": '"stream-key-1"'}
    supervisor(None, *CAMERA)
    assert wait_for(lambda: running("control-daemon") and running("osmo-wifi-client"), timeout=15), \
        supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    time.sleep(1)
    write_conf(user)
    # The box follows the file; the app change goes to the daemon that answers then.
    assert wait_for(lambda: running("pocket-wifi-client") and running("portwarden"), timeout=15), supervisor.log()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in open(CONF, newline="").read(), timeout=15), daemon_log()
    saved = open(CONF, newline="").read()
    for key, value in user.items():
        assert f"\r\n{key}={value}\r\n" in saved, (key, saved)
    info, wifi = app.answer("info"), app.answer("wifi")
    assert (info["app_type"], info["device_name"]) == (4, "Roof box"), info
    assert (wifi["wifi_ssid"], wifi["wifi_psk"]) == ("home-net", "pass-phrase-1"), wifi
    assert running("pocket-wifi-client") and not running("osmo-wifi-client"), supervisor.log()
    assert supervisor.log().count("supervisor: /boot/orvanta.conf can be read now: restarting control-daemon") == 1


def test_the_file_that_the_daemon_makes_itself_restarts_nothing(supervisor):
    """No file at all: the daemon's first save makes it from the zero record;
    that daemon runs on what the file holds and goes on running."""
    supervisor(None, *CAMERA)
    assert wait_for(lambda: running("control-daemon") and running("osmo-wifi-client"), timeout=15), \
        supervisor.log()
    daemon = pid_of("control-daemon")
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    for value in ("1", "0"):
        app.send({"param": "osd", "value": "borders", "value2": value})
        assert wait_for(lambda: os.path.exists(CONF) and f"\r\nosd_borders={value}\r\n" in
                        open(CONF, newline="").read(), timeout=15), daemon_log()
        time.sleep(1)
    assert pid_of("control-daemon") == daemon, supervisor.log()
    assert "restarting control-daemon" not in supervisor.log()
    assert open(COPY).read() == open(CONF).read()


def test_a_one_letter_stream_key_is_masked_as_a_value_and_leaves_words_alone(supervisor):
    supervisor({"app_type": 4, "stream_rtmp_enabled": 1, "stream_rtmp_url": '"rtmp://127.0.0.1/live"',
                "stream_rtmp_key": '"e"'}, *CAMERA, log_dir=False)
    log = supervisor.log
    assert wait_for(lambda: "\nflvcaster: Running stream: " in log() and
                    "\ncontrol-daemon: Loading config file... done\n" in log(), timeout=20), log()
    text = log()
    assert "\nflvcaster: RTMP streamer for Orvanta VX\n" in text
    assert "--location=rtmp://127.0.0.1/live/**** " in text
    assert "supervisor: started flvcaster" in text and "--key=*** " in text
    assert "/live/e" not in text and "=e " not in text


def test_a_file_that_appears_during_the_first_save_is_kept(supervisor):
    """/boot shows the user's file only once the daemon's save has remounted
    it: the save keeps that file, and the daemon is started again on it."""
    user = conf_text({"app_type": 4, "device_name": '"Roof box"', "rtsp_server_enabled": 1})
    supervisor(None, *CAMERA, env=late_boot_mount(user))
    assert wait_for(lambda: running("control-daemon") and running("osmo-wifi-client"), timeout=15), \
        supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "appeared after the start" in daemon_log(), timeout=10), daemon_log()
    assert open(CONF, newline="").read() == user
    # Started again on the user's file, which the next save keeps.
    assert wait_for(lambda: running("pocket-wifi-client") and
                    (app.answer("info", timeout=2) or {}).get("device_name") == "Roof box", timeout=15), \
        supervisor.log()
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=15), daemon_log()
    assert '\r\ndevice_name="Roof box"\r\n' in read_conf()


def test_an_edit_of_the_file_reaches_the_daemon_and_outlives_its_next_save(supervisor):
    supervisor({"app_type": 9, "device_name": '"first"'}, *CAMERA)
    steady = ("control-daemon", "picam-client")
    assert wait_for(lambda: all(running(n) for n in steady), timeout=15), supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)

    def answers():
        info = app.answer("info", timeout=2) or {}
        return info.get("app_type"), info.get("device_name")
    assert answers() == (9, "first")

    # An app change alone: the daemon's own save restarts nothing.
    pids = {name: pid_of(name) for name in steady}
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=15), daemon_log()
    time.sleep(4)  # longer than a save may keep the file and the copy apart, and a restart's back-off
    assert {name: pid_of(name) for name in steady} == pids, supervisor.log()
    assert "restarting control-daemon" not in supervisor.log()

    # An edit by hand reaches the daemon within seconds, whole.
    write_conf({"app_type": 13, "device_name": '"second"'})
    assert wait_for(lambda: answers() == (13, "second"), timeout=10), supervisor.log()
    assert open(COPY).read() == conf_text({"app_type": 13, "device_name": '"second"'}).replace("\r", "")
    # The daemon's next save keeps the edit.
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=15), daemon_log()
    saved = read_conf()
    assert "\r\napp_type=13\r\n" in saved and '\r\ndevice_name="second"\r\n' in saved, saved
    assert supervisor.log().count("supervisor: /boot/orvanta.conf changed: restarting control-daemon") == 1
