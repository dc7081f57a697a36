"""A /boot of its own, as on a Pi: a small ext2 image on a loop device,
named in a private /etc/fstab, so that the daemon's "umount /boot" and
"mount /boot" really unmount and mount it. The box's logging stand-ins for
mount and umount are passed over: the real ones come first on PATH."""
import os
import shutil
import stat
import struct
import subprocess

MOUNT = "/usr/bin/mount"
UMOUNT = "/usr/bin/umount"
IMAGE = "/tmp/boot.img"
FSTAB = "/tmp/boot-fstab"
REAL_MOUNT_DIR = "/tmp/real-mount"
LOOP_NODES = 256


def mount_points():
    """The mount points of the box, in the order they were mounted."""
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f]


def boot_type():
    """The file system type of what is mounted on /boot, the topmost mount."""
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == "/boot":
                found = fields[fields.index("-") + 1]
    return found


def image_mounts():
    """How many times the image was mounted: ext2 counts it in its
    superblock (mount ids are used again, this count is not)."""
    with open(IMAGE, "rb") as f:
        f.seek(1024 + 52)
        return struct.unpack("<H", f.read(2))[0]


def _loop_nodes():
    """The box's own /dev holds no loop nodes: mount -o loop needs them."""
    if not os.path.exists("/dev/loop-control"):
        os.mknod("/dev/loop-control", 0o600 | stat.S_IFCHR, os.makedev(10, 237))
    for n in range(LOOP_NODES):
        path = f"/dev/loop{n}"
        if not os.path.exists(path):
            os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, n))


def real_mount_path(wrappers=None):
    """A PATH whose mount and umount are the real ones (or the given
    wrappers of them), ahead of the stand-ins."""
    os.makedirs(REAL_MOUNT_DIR, exist_ok=True)
    for name, real in (("mount", MOUNT), ("umount", UMOUNT)):
        path = os.path.join(REAL_MOUNT_DIR, name)
        if os.path.lexists(path):
            os.unlink(path)
        if wrappers and name in wrappers:
            with open(path, "w") as f:
                f.write(wrappers[name])
            os.chmod(path, 0o755)
        else:
            os.symlink(real, path)
    return {"PATH": REAL_MOUNT_DIR + ":" + os.environ["PATH"]}


class RealBoot:
    def __init__(self):
        _loop_nodes()
        with open(IMAGE, "wb") as f:
            f.truncate(4 << 20)
        subprocess.run(["mkfs.ext2", "-q", "-F", IMAGE], check=True)
        with open(FSTAB, "w") as f:
            f.write(f"{IMAGE} /boot ext2 loop,rw 0 0\n")
        subprocess.run([MOUNT, "--bind", FSTAB, "/etc/fstab"], check=True)
        subprocess.run([MOUNT, "/boot"], check=True)
        assert boot_type() == "ext2", boot_type()
        self.first = image_mounts()

    def remounts(self):
        """How many times /boot was unmounted and mounted again since the
        start; 0 unless the image is mounted on /boot now."""
        return image_mounts() - self.first if boot_type() == "ext2" else 0

    def close(self):
        while boot_type() == "ext2":
            subprocess.run([UMOUNT, "-l", "/boot"], check=True)
        subprocess.run([UMOUNT, "/etc/fstab"], check=False)
        os.unlink(IMAGE)
        shutil.rmtree(REAL_MOUNT_DIR, ignore_errors=True)
