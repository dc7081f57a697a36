"""The recording storage check of every status pass: mount commands per
recording place (run only for a device node that exists and is not mounted
on its target yet), free space, the published place and its log lines."""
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


def mount_state(mnt, media, sources=("fixture", "fixture")):
    """Mounts a tmpfs of the given size on /mnt and /media, named by
    `sources` (as the device it came from would be); None leaves the
    directory unmounted (a plain directory of the root file system); 'full'
    mounts one that has no free block left."""
    for path, size, source in (("/mnt", mnt, sources[0]), ("/media", media, sources[1])):
        subprocess.run([REAL_UMOUNT, path], check=True)
        if size is None:
            continue
        subprocess.run([REAL_MOUNT, "-t", "tmpfs", "-o", f"size={'1m' if size == 'full' else size}",
                        source, path], check=True)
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
def own_dev(box):
    """A /dev of the sandbox's own with the nodes programs need; the function
    it yields adds device nodes (a plain file is enough: the daemon only looks
    for them, and the mount stand-in mounts nothing)."""
    host = "/run/host-dev"
    os.makedirs(host, exist_ok=True)
    subprocess.run([REAL_MOUNT, "--rbind", "/dev", host], check=True)
    subprocess.run([REAL_MOUNT, "-t", "tmpfs", "-o", "mode=0755", "devfixture", "/dev"], check=True)
    for node in ("null", "zero", "urandom", "random", "full"):
        open(f"/dev/{node}", "w").close()
        subprocess.run([REAL_MOUNT, "--bind", f"{host}/{node}", f"/dev/{node}"], check=True)
    os.makedirs("/dev/shm")
    subprocess.run([REAL_MOUNT, "--rbind", f"{host}/shm", "/dev/shm"], check=True)

    def add(*names):
        for name in names:
            open(f"/dev/{name}", "w").close()
    yield add
    box.stop_all()  # the daemon holds /dev/null
    subprocess.run([REAL_UMOUNT, "-R", "-l", "/dev"], check=True)
    subprocess.run([REAL_UMOUNT, "-R", "-l", host], check=True)
    assert not os.path.exists("/dev/sda")


def test_usb_drive_present(box, restore_mounts, own_dev):
    own_dev("sda", "sda1")
    mount_state("16m", "8m")
    mirror = Mirror()
    start_daemon(box, {"recording_place": 2})
    status = fresh_status(mirror)
    assert (status["recording_place"], status["free_mb"]) == (2, 8)
    assert place_file() == "/media"
    # Only the partition whose node exists is tried, on every pass.
    assert wait_for(lambda: len(mount_calls(box)) >= 2, 3)
    assert set(mount_calls(box)) == {USB_MOUNTS[1]}


# Per-pass mount commands in automatic mode: nodes present, and the sources
# of what is mounted on /mnt and /media.
MOUNT_CASES = [
    ("no-nodes", [], ("fixture", "fixture"), []),
    ("all-nodes-none-mounted", ["mmcblk0p3", "sda", "sda0", "sda1", "sda2", "sda3"], ("fixture", "fixture"),
     [SD_MOUNT] + USB_MOUNTS),
    ("sd-mounted-two-partitions", ["mmcblk0p3", "sda", "sda1", "sda3"], ("/dev/mmcblk0p3", "fixture"),
     [USB_MOUNTS[1], USB_MOUNTS[3]]),
    ("both-mounted", ["mmcblk0p3", "sda", "sda1"], ("/dev/mmcblk0p3", "/dev/sda1"), []),
    ("sd-mounted-elsewhere-only", ["mmcblk0p3"], ("fixture", "/dev/mmcblk0p3"), [SD_MOUNT]),
]


@pytest.mark.parametrize("nodes,sources,per_pass", [c[1:] for c in MOUNT_CASES],
                         ids=[c[0] for c in MOUNT_CASES])
def test_mount_runs_only_when_it_can_mount(box, restore_mounts, own_dev, nodes, sources, per_pass):
    own_dev(*nodes)
    mount_state("8m", "16m", sources)
    mirror = Mirror()
    start_daemon(box, {"recording_place": 0})
    assert fresh_status(mirror)["recording_place"] == 2
    # A few more passes: at least two rounds of the commands (or none).
    for _ in range(3):
        assert fresh_status(mirror) is not None
    calls = mount_calls(box)
    if per_pass:
        passes = len(calls) // len(per_pass)
        assert passes >= 2 and calls[:passes * len(per_pass)] == per_pass * passes
    else:
        assert calls == []


def test_drive_plugged_in_later_is_mounted(box, restore_mounts, own_dev):
    mount_state("8m", "16m")
    mirror = Mirror()
    start_daemon(box, {"recording_place": 0})
    fresh_status(mirror)
    assert mount_calls(box) == []
    own_dev("sda", "sda1")
    assert wait_for(lambda: USB_MOUNTS[1] in mount_calls(box), 3)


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
    # No device node of the box exists here: no mount command can do anything.
    assert mount_calls(box) == []


def test_storage_check_runs_on_every_pass(box, restore_mounts, own_dev):
    own_dev("mmcblk0p3")
    mount_state("8m", "16m")
    mirror = Mirror()
    start_daemon(box, {"recording_place": 1})
    assert fresh_status(mirror)["free_mb"] == 8
    # Storage that fills up is reported within a pass or two.
    fill("/mnt")
    assert fresh_status(mirror, lambda s: s["recording_place"] == 0xFF, timeout=3) is not None
    assert wait_for(lambda: len(mount_calls(box)) >= 5, 3)
