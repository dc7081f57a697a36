"""Other writers of /boot/orvanta.conf beside the daemon, on a /boot that
each save really unmounts and mounts again: a script that saves through
orvanta.conf.tmp, a writer that holds the file open at the start or while
the box runs, and an edit by hand in the middle of a save whose remount
takes 6 s. The daemon is never stopped in its own save, keeps answering
while the file is held, and ends up on the writer's settings."""
import os
import subprocess
import time

from box import wait_for
from config_box import Updater, conf_settings, read_conf
from real_boot import MOUNT, UMOUNT, real_mount_path
from supervisor_box import CONF, KEEP_FILE, conf_text, daemon_log, pid_of, running, write_conf

USER = {"app_type": 9, "device_name": '"Roof box"', "wifi_ssid": '"home-net"', "rtsp_server_enabled": 1}
EDITED = {**USER, "device_name": '"Edited box"'}
STEADY = ("control-daemon", "picam-client", "portwarden", "ws-video-server")
OUTSIDE_DAEMON = ("picam-client", "portwarden", "ws-video-server", "osmo-wifi-client", "osmo-wifi-video")


def starts(log):
    return log.count("supervisor: started control-daemon")


def info(app):
    answer = app.answer("info", timeout=2) or {}
    return answer.get("app_type"), answer.get("device_name")


def answers(app, wanted, timeout=15):
    return wait_for(lambda: app.app.discovery(timeout=0.5) and info(app) == wanted, timeout=timeout)


def start_box(supervisor, env):
    supervisor(USER, env=env)
    assert wait_for(lambda: all(running(n) for n in STEADY), timeout=20), supervisor.log()
    app = Updater()
    assert answers(app, (9, "Roof box")), supervisor.log()
    return app


class HeldWriter:
    """`cat > /boot/orvanta.conf`, waiting for the end of what it is given:
    the file stays truncated and open for writing till .finish()."""

    def __init__(self):
        self.proc = subprocess.Popen(["sh", "-c", f"exec cat > {CONF}"], stdin=subprocess.PIPE)
        assert wait_for(lambda: os.path.exists(CONF) and os.path.getsize(CONF) == 0, timeout=5)

    def finish(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()
        assert self.proc.wait(timeout=5) == 0


def test_a_script_that_saves_through_the_daemons_temporary_name_is_followed(real_boot, supervisor):
    app = start_box(supervisor, real_boot.env)
    subprocess.run(["sh", "-c", f"printf '%s' '{conf_text(EDITED)}' > {CONF}.tmp && mv {CONF}.tmp {CONF}"],
                   check=True)
    assert answers(app, (9, "Edited box")), supervisor.log()
    # The next app change is saved over the script's file, which it keeps.
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "\r\nosd_borders=1\r\n" in (read_conf() or ""), timeout=10), daemon_log()
    time.sleep(2)
    assert conf_settings(read_conf())["device_name"] == '"Edited box"'
    assert info(app) == (9, "Edited box")
    log = supervisor.log()
    assert starts(log) == 2 and log.count("/boot/orvanta.conf changed: restarting control-daemon") == 1, log


def test_a_writer_that_holds_the_file_at_the_start_keeps_nothing_down(real_boot, supervisor):
    write_conf(USER)
    writer = HeldWriter()
    try:
        supervisor(KEEP_FILE, env=real_boot.env)
        app = Updater()
        # The daemon runs, without the file, and answers; nothing else starts yet.
        assert answers(app, (0, "")), (supervisor.log(), daemon_log())
        log = supervisor.log()
        said = [line for line in log.splitlines() if "is open for writing" in line]
        assert len(said) == 1 and f"by cat (pid {writer.proc.pid})" in said[0], log
        time.sleep(2)
        assert supervisor.log().count("is open for writing") == 1
        assert not [n for n in OUTSIDE_DAEMON if running(n)], supervisor.log()
        writer.finish(conf_text(EDITED))
    finally:
        if writer.proc.poll() is None:
            writer.proc.kill()
    assert answers(app, (9, "Edited box")), supervisor.log()
    assert wait_for(lambda: all(running(n) for n in STEADY), timeout=15), supervisor.log()
    log = supervisor.log()
    assert starts(log) == 2 and "can be read now: restarting control-daemon" in log, log
    assert "osmo-wifi" not in log, log


def test_a_writer_that_holds_the_file_while_the_box_runs_keeps_nothing_down(real_boot, supervisor):
    app = start_box(supervisor, real_boot.env)
    daemon = pid_of("control-daemon")
    writer = HeldWriter()
    try:
        app.send({"param": "osd", "value": "borders", "value2": "1"})
        assert wait_for(lambda: "is being written; the change is kept in memory" in daemon_log(), timeout=10), \
            daemon_log()
        # The daemon answers throughout, with what it runs on and the app's change.
        end = time.monotonic() + 4
        while time.monotonic() < end:
            assert info(app) == (9, "Roof box"), supervisor.log()
            assert (app.answer("display", timeout=2) or {}).get("osd_borders") == 1
            time.sleep(0.5)
        assert pid_of("control-daemon") == daemon, supervisor.log()
        assert os.path.getsize(CONF) == 0
        writer.finish(conf_text(EDITED))
    finally:
        if writer.proc.poll() is None:
            writer.proc.kill()
    # The completed edit wins.
    assert answers(app, (9, "Edited box")), supervisor.log()
    assert read_conf() == conf_text(EDITED)
    log = supervisor.log()
    assert starts(log) == 2 and log.count("/boot/orvanta.conf changed: restarting control-daemon") == 1, log


SLOW = """#!/bin/sh
# The real %(name)s, 3 s late for /boot; what it did goes to the log.
if [ "$*" = /boot ]; then
  sleep 3
  %(real)s "$@"; rc=$?
  echo "%(name)s /boot $rc" >> /tmp/slow-remount.log
  exit $rc
fi
exec %(real)s "$@"
"""


def test_a_hand_edit_during_a_slow_remount_waits_for_the_save(real_boot, supervisor):
    """umount /boot and mount /boot take 3 s each; the edit comes in the
    first. The save runs to its end (a daemon stopped in it would take its
    umount or mount along, whose line would be missing), and then the
    daemon starts on the edit."""
    env = real_mount_path({name: SLOW % {"name": name, "real": real}
                           for name, real in (("mount", MOUNT), ("umount", UMOUNT))})
    app = start_box(supervisor, env)
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert wait_for(lambda: "Saving config" in daemon_log(), timeout=10), daemon_log()
    time.sleep(1)
    write_conf(EDITED)
    assert wait_for(lambda: os.path.exists("/tmp/slow-remount.log") and
                    open("/tmp/slow-remount.log").read() == "umount /boot 0\nmount /boot 0\n", timeout=15), \
        supervisor.log()
    assert real_boot.remounts() == 1
    assert answers(app, (9, "Edited box")), supervisor.log()
    assert read_conf() == conf_text(EDITED)
    log = supervisor.log()
    assert starts(log) == 2 and log.count("/boot/orvanta.conf changed: restarting control-daemon") == 1, log


# How editors and tools save, each as a shell step; $1 is the new text.
SAVE_PATTERNS = {
    "in place (cat >)": f"printf '%s' \"$1\" > {CONF}",
    "cp": f"printf '%s' \"$1\" > /tmp/new.conf && cp /tmp/new.conf {CONF}",
    "sed -i": f"sed -i 's/^device_name=.*$/'\"$(printf '%s' \"$1\" | grep '^device_name=')\"'/' {CONF}",
    "rename from another directory": f"mkdir -p /boot/edit && printf '%s' \"$1\" > /boot/edit/new && "
                                     f"mv /boot/edit/new {CONF}",
    "delete and recreate": f"rm {CONF} && sleep 0.3 && printf '%s' \"$1\" > {CONF}",
    "vim, backupcopy=no": f"mv {CONF} {CONF}~ && printf '%s' \"$1\" > {CONF} && rm {CONF}~",
    "vim, backupcopy=yes": f"cp {CONF} {CONF}~ && printf '%s' \"$1\" > {CONF} && rm {CONF}~",
}


def test_each_save_pattern_is_taken_once(real_boot, supervisor):
    app = start_box(supervisor, real_boot.env)
    for n, (name, step) in enumerate(SAVE_PATTERNS.items(), 1):
        text = conf_text({**USER, "device_name": f'"Box {n}"'})
        subprocess.run(["sh", "-c", step, "save", text], check=True)
        assert answers(app, (9, f"Box {n}")), (name, supervisor.log())
        time.sleep(1)
        log = supervisor.log()
        assert starts(log) == 1 + n, (name, log)
        assert read_conf() == text, name
    log = supervisor.log()
    assert "application type 0" not in log and "osmo-wifi" not in log, log
    assert "no longer configured" not in log and "has new options" not in log, log
