"""A configuration save that cannot finish: /boot full, /boot read-only, the
daemon killed in the middle of writing, a file that the daemon did not load
or write (one that appeared after a start without a copy, before the save
or during its remount, or one edited after the start), a file that someone
is writing. The old file stays whole, and a failure the daemon sees is
logged. A whole save writes the copy before the file. /boot is the
sandbox's own tmpfs; the real mount (not the stand-in on PATH) changes it."""
import fcntl
import os
import select
import shutil
import signal
import stat
import subprocess

import pytest

from box import STANDIN_LOG, wait_for
from config_box import (CONF, SAVE, Updater, calls, conf_settings, fill_up, fresh_box, late_boot_mount,
                        read_conf, saved_file)
from daemon_app import start_daemon

MOUNT = "/usr/bin/mount"
TEMP = CONF + ".tmp"
COPY = "/run/orvanta/config.conf"
F_SETPIPE_SZ = 1031
OLD = {"osd_borders": "1"}
NEW = {"param": "osd", "value": "borders", "value2": "2"}


def remount(options):
    subprocess.run([MOUNT, "-o", "remount," + options, "/boot"], check=True)


def start_with_old_file(box):
    """The daemon, with a whole file and its copy from its own earlier save
    (a save never replaces a file that the daemon did not write or load)."""
    d = fresh_box(box)
    app = Updater()
    app.send({**NEW, "value2": OLD["osd_borders"]})
    assert app.settle(), d.stderr_text()
    assert read_conf() == saved_file(OLD)
    open(STANDIN_LOG, "w").close()
    with open(COPY) as f:
        copy = f.read()
    return d, copy


def test_the_saved_file_is_root_s_alone(box):
    """The file holds pass phrases: a save leaves it mode 0600, also over a
    temporary file that a cut-off save left readable by all."""
    d, _ = start_with_old_file(box)
    assert stat.S_IMODE(os.stat(CONF).st_mode) == 0o600
    with open(TEMP, "w") as f:
        f.write("left by a save cut off\n")
    os.chmod(TEMP, 0o644)
    app = Updater()
    app.send(NEW)
    assert app.settle(), d.stderr_text()
    assert read_conf() == saved_file({"osd_borders": NEW["value2"]})
    assert stat.S_IMODE(os.stat(CONF).st_mode) == 0o600
    assert not os.path.exists(TEMP)


def test_boot_full(box):
    d, copy = start_with_old_file(box)
    remount("size=256k")
    try:
        fill_up("/boot/filler")
        app = Updater()
        app.send(NEW)
        assert app.settle(), d.stderr_text()
        assert "Config save failed: No space left on device\n" in d.stderr_text()
        assert read_conf() == saved_file(OLD)
        assert not os.path.exists(TEMP)  # no half file keeps the space
        assert open(COPY).read() == copy
        assert calls(box) == SAVE
        assert d.running()
    finally:
        if os.path.exists("/boot/filler"):
            os.unlink("/boot/filler")
        remount("size=50%")


def test_boot_read_only(box):
    d, copy = start_with_old_file(box)
    remount("ro")  # the daemon's own remount runs the stand-in: /boot stays read-only
    try:
        app = Updater()
        app.send(NEW)
        assert app.settle(), d.stderr_text()
        assert "Config save failed: cannot open %s: Read-only file system\n" % TEMP in d.stderr_text()
        assert read_conf() == saved_file(OLD)
        assert open(COPY).read() == copy
        assert d.running()
    finally:
        remount("rw")
    # The next save, on a writable /boot, goes through.
    app.send(NEW)
    assert app.settle()
    assert read_conf() == saved_file({"osd_borders": "2"})


def test_killed_in_the_middle_of_writing(box):
    """The temporary file is a FIFO whose pipe holds one page: the daemon's
    write of the file stops after 4096 bytes, and the daemon dies there."""
    d, copy = start_with_old_file(box)
    os.mkfifo(TEMP)
    reader = os.open(TEMP, os.O_RDONLY | os.O_NONBLOCK)
    try:
        fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
        app = Updater()
        app.send(NEW)
        assert select.select([reader], [], [], 10)[0], d.stderr_text()
        assert wait_for(lambda: "Saving config" in d.stderr_text())
        head = os.read(reader, 100)
        assert head.startswith(b"# Orvanta VX config file\r\n")
        os.kill(d.pid, signal.SIGKILL)
        d.wait()
    finally:
        os.close(reader)
        os.unlink(TEMP)
    settings = conf_settings(read_conf())
    assert read_conf() == saved_file(OLD) and settings["osd_borders"] == "1"
    # The copy is written whole before the file; the supervisor copies the
    # file again before the daemon's next start.
    assert open(COPY).read() == saved_file({"osd_borders": "2"}).replace("\r\n", "\n") != copy


def start_without_copy(box, env=None):
    """The daemon started while /boot held no file: it loaded no copy."""
    for path in (CONF, COPY):
        if os.path.exists(path):
            os.unlink(path)
    d = start_daemon(box, env=env)
    assert "Loading config file... failed\n" in d.stderr_text()
    open(STANDIN_LOG, "w").close()
    return d


USER = 'app_type=4\r\ndevice_name="Roof box"\r\nwifi_psk="pass-phrase-1"\r\n'


def write_user_file():
    with open(CONF, "w", newline="") as f:
        f.write(USER)


def appears_before_the_save(box):
    d = start_without_copy(box)
    write_user_file()
    return d


def appears_during_the_remount(box):
    return start_without_copy(box, env=late_boot_mount(USER))


def edited_after_the_start(box):
    d, _ = start_with_old_file(box)
    write_user_file()
    return d


@pytest.mark.parametrize("start, refusal, steps", [
    (appears_before_the_save, "appeared after the start", []),
    (appears_during_the_remount, "appeared after the start", SAVE),
    (edited_after_the_start, "changed since it was loaded", []),
], ids=["appears-before-the-save", "appears-during-the-remount", "edited-after-the-start"])
def test_a_file_the_daemon_did_not_load_or_write_is_never_saved_over(box, start, refusal, steps):
    """The supervisor restarts the daemon with the copy of the user's file;
    an app change that comes first must not replace that file."""
    d = start(box)
    Updater().send(NEW)
    assert d.wait(10) == 1, d.stderr_text()
    line = f"Config not saved: /boot/orvanta.conf {refusal}, ending to load it\n"
    assert d.stderr_text().count(line) == 1, d.stderr_text()
    assert read_conf() == USER
    assert calls(box) == steps


def test_without_copy_and_without_file_the_first_save_makes_the_file(box):
    d = start_without_copy(box)
    app = Updater()
    for value in ("2", "1"):
        app.send({**NEW, "value2": value})
        assert app.settle(), d.stderr_text()
        assert read_conf() == saved_file({"osd_borders": value})
        assert d.running()
    assert calls(box) == SAVE + SAVE


@pytest.mark.parametrize("written", [USER[:25], USER], ids=["half-written", "written-not-closed"])
def test_a_file_being_written_is_neither_saved_over_nor_built_on(box, written):
    """An editor has truncated the file and written part or all of it, and
    not closed it yet: the save keeps the writer's file, and the daemon runs
    on with the change in memory."""
    d, copy = start_with_old_file(box)
    since = len(d.stderr_text())
    writer = os.open(CONF, os.O_WRONLY | os.O_TRUNC)
    line = ("Config not saved: /boot/orvanta.conf is being written; the change is kept in memory, and the "
            "file's settings are loaded once its writer closes it\n")
    try:
        os.write(writer, written.encode())
        app = Updater()
        app.send(NEW)
        assert app.settle(), d.stderr_text()
        assert d.wait_log(line)
        assert (app.answer("display") or {}).get("osd_borders") == 2
        os.write(writer, USER[len(written):].encode())
    finally:
        os.close(writer)
    assert d.running()
    assert d.stderr_text()[since:].count(line) == 1, d.stderr_text()
    assert "Saving config" not in d.stderr_text()[since:]
    assert read_conf() == USER
    assert open(COPY).read() == copy
    assert not [c for c in calls(box) if c in SAVE], calls(box)


def snapshot_at_umount(where="/tmp/at-umount"):
    """PATH for an `umount` that keeps the file and the copy as they are when
    a save, its file just renamed into place, unmounts /boot."""
    os.makedirs(where, exist_ok=True)
    path = os.path.join(where, "umount")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nif [ "$*" = /boot ]; then\n  cp %s %s/file; cp %s %s/copy\nfi\nexec %s "$@"\n'
                % (CONF, where, COPY, where, shutil.which("umount")))
    os.chmod(path, 0o755)
    return where, {"PATH": where + ":" + os.environ["PATH"]}


def test_the_copy_is_written_before_the_file(box):
    """At no moment does the file hold a save that the copy does not: a
    daemon started after any step loads what was saved last."""
    where, env = snapshot_at_umount()
    for path in (CONF, COPY):
        if os.path.exists(path):
            os.unlink(path)
    d = start_daemon(box, env=env)
    app = Updater()
    for value in ("2", "1"):
        app.send({**NEW, "value2": value})
        assert app.settle(), d.stderr_text()
        file = open(os.path.join(where, "file"), newline="").read()
        assert file == saved_file({"osd_borders": value})
        assert open(os.path.join(where, "copy"), newline="").read() == file.replace("\r\n", "\n")
    assert d.running()
