"""The recording storage check of every status pass: mount commands per
recording place, free space, the published place and its log lines."""
import os
import subprocess

import pytest

from box import STANDIN_LOG, wait_for
from daemon_app import Mirror, fresh_status, start_daemon

REAL_MOUNT = "/usr/bin/mount"
REAL_UMOUNT = "/usr/bin/umount"
PLACE_FILE = "/run/orvanta/recorder_place"
SD_MOUNT = "mount /dev/mmcblk0p3 /mnt -o noatime"
USB_MOUNTS = [f"mount /dev/sda{i} /media -o noatime" for i in range(4)]


def mount_state(mnt, media):
    """Mounts a tmpfs of the given size on /mnt and /media; None leaves the
    directory unmounted (a plain directory of the root file system); 'full'
    mounts one that has no free block left."""
    for path, size in (("/mnt", mnt), ("/media", media)):
        subprocess.run([REAL_UMOUNT, path], check=True)
        if size is None:
            continue
        subprocess.run([REAL_MOUNT, "-t", "tmpfs", "-o", f"size={'1m' if size == 'full' else size}",
                        "fixture", path], check=True)
        if size == "full":
            fill(path)


def fill(path):
    with open(os.path.join(path, "fill"), "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 65536)
        except OSError:
            pass


@pytest.fixture
def restore_mounts():
    yield
    # Back to what the sandbox had: a tmpfs on each.
    for path in ("/mnt", "/media"):
        while subprocess.run([REAL_UMOUNT, path], stderr=subprocess.DEVNULL).returncode == 0:
            pass
        subprocess.run([REAL_MOUNT, "-t", "tmpfs", "sandbox", path], check=True)


@pytest.fixture
def usb_drive(box):
    """A /dev of the sandbox's own that has a /dev/sda node (a plain file is
    enough: the daemon only looks for it) beside the nodes programs need."""
    host = "/run/host-dev"
    os.makedirs(host, exist_ok=True)
    subprocess.run([REAL_MOUNT, "--rbind", "/dev", host], check=True)
    subprocess.run([REAL_MOUNT, "-t", "tmpfs", "-o", "mode=0755", "devfixture", "/dev"], check=True)
    for node in ("null", "zero", "urandom", "random", "full"):
        open(f"/dev/{node}", "w").close()
        subprocess.run([REAL_MOUNT, "--bind", f"{host}/{node}", f"/dev/{node}"], check=True)
    os.makedirs("/dev/shm")
    subprocess.run([REAL_MOUNT, "--rbind", f"{host}/shm", "/dev/shm"], check=True)
    open("/dev/sda", "w").close()
    yield
    box.stop_all()  # the daemon holds /dev/null
    subprocess.run([REAL_UMOUNT, "-R", "-l", "/dev"], check=True)
    subprocess.run([REAL_UMOUNT, "-R", "-l", host], check=True)
    assert not os.path.exists("/dev/sda")


def test_usb_drive_present(box, restore_mounts, usb_drive):
    mount_state("16m", "8m")
    mirror = Mirror()
    start_daemon(box, {"recording_place": 2})
    status = fresh_status(mirror)
    assert (status["recording_place"], status["free_mb"]) == (2, 8)
    assert place_file() == "/media"
    calls = mount_calls(box)
    assert len(calls) >= 4 and calls[:4] == USB_MOUNTS


def place_file():
    try:
        with open(PLACE_FILE) as f:
            return f.read()
    except FileNotFoundError:
        return None


def mount_calls(box):
    """Mount commands logged so far; a line still being written is left out."""
    with open(STANDIN_LOG) as f:
        lines = f.read().split("\n")[:-1]
    return [c for c in lines if c.startswith("mount")]


CASES = [
    # id, recording_place, /mnt, /media, (place, free MB), recorder_place, log line
    ("sd-card", 1, "8m", "16m", (1, 8), "/mnt", None),
    ("sd-card-not-mounted", 1, None, "16m", (0xFF, 0), None,
     "No free space on /mnt or no drive mounted"),
    ("sd-card-full", 1, "full", "16m", (0xFF, 0), None, "No free space on /mnt or no drive mounted"),
    ("usb-without-drive", 2, "8m", "16m", (2, 0), "/media", None),
    ("usb-without-drive-unmounted", 2, "8m", None, (2, 0), None, None),
    ("auto-usb-larger", 0, "8m", "16m", (2, 16), "/media", None),
    ("auto-sd-larger", 0, "16m", "8m", (1, 16), "/mnt", None),
    ("auto-tie-takes-usb", 7, "8m", "8m", (2, 8), "/media", None),
    ("auto-only-sd-mounted", 0, "8m", None, (1, 8), "/mnt", None),
    ("auto-nothing-mounted", 0, None, None, (0xFF, 0), None, "No free space on any storage"),
]
EXPECTED_MOUNTS = {1: [SD_MOUNT], 2: [], 0: [SD_MOUNT] + USB_MOUNTS, 7: [SD_MOUNT] + USB_MOUNTS}


@pytest.mark.parametrize("setting,mnt,media,reported,published,log",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_recording_storage(box, restore_mounts, setting, mnt, media, reported, published, log):
    assert not os.path.exists("/dev/sda")
    mount_state(mnt, media)
    mirror = Mirror()
    d = start_daemon(box, {"recording_place": setting})
    status = fresh_status(mirror)
    assert (status["recording_place"], status["free_mb"]) == reported
    assert place_file() == published
    if log:
        assert d.wait_log(log + "\n", 2)
    else:
        assert "No free space" not in d.stderr_text()
    # Every pass runs the same mount commands in the same order.
    calls = mount_calls(box)
    per_pass = EXPECTED_MOUNTS[setting]
    if per_pass:
        passes = len(calls) // len(per_pass)
        assert passes >= 1 and calls[:passes * len(per_pass)] == per_pass * passes
    else:
        assert calls == []


def test_storage_check_runs_on_every_pass(box, restore_mounts):
    mount_state("8m", "16m")
    mirror = Mirror()
    start_daemon(box, {"recording_place": 1})
    assert fresh_status(mirror)["free_mb"] == 8
    # Storage that fills up is reported within a pass or two.
    fill("/mnt")
    assert fresh_status(mirror, lambda s: s["recording_place"] == 0xFF, timeout=3) is not None
    assert wait_for(lambda: len(mount_calls(box)) >= 5, 3)
