"""The sandbox keeps every program away from the host: its own /boot, /run,
/etc changes, process table and network."""
import os
import socket
import subprocess

from box import STANDIN_LOG


def test_private_mounts_are_empty_and_writable():
    for d in ("/boot", "/run", "/tmp", "/dev/shm", "/mnt", "/media"):
        with open(os.path.join(d, "probe"), "w") as f:
            f.write("x")
        assert os.path.getsize(os.path.join(d, "probe")) == 1
    # /boot is a fresh tmpfs: nothing of the host's boot partition is there.
    assert sorted(os.listdir("/boot")) == ["probe"]


def mount_types():
    """mount point -> file system type, of the box's mount table (the last mount wins)."""
    types = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            types[fields[4]] = fields[fields.index("-") + 1]
    return types


def test_what_a_dhcp_client_writes_stays_in_the_box():
    # A real dhcpcd keeps its leases under /var/lib/dhcpcd, and its hooks
    # rewrite /etc/resolv.conf: both must reach the box's own copies only.
    types = mount_types()
    assert types.get("/etc") == "overlay"
    if os.path.isdir("/var/lib/dhcpcd"):
        assert types.get("/var/lib/dhcpcd") == "tmpfs"
    with open("/etc/orvanta-sandbox-probe", "w") as f:
        f.write("x")
    try:
        assert os.path.exists("/run/.etc/upper/orvanta-sandbox-probe")
    finally:
        os.unlink("/etc/orvanta-sandbox-probe")


def test_dev_is_the_box_own():
    # What a program makes in /dev (the gadget's mount point, a drive node)
    # stays in the box; the host's consoles and loop devices are not there.
    os.mkdir("/dev/gadget")
    open("/dev/sda1", "w").close()
    names = os.listdir("/dev")
    assert "kmsg" not in names and "loop0" not in names and "tty1" not in names
    # The common nodes and terminals work.
    with open("/dev/null", "w") as f:
        f.write("x")
    with open("/dev/urandom", "rb") as f:
        assert len(f.read(16)) == 16
    master, slave = os.openpty()
    os.write(master, b"ping\n")
    assert os.read(slave, 10) == b"ping\n"
    os.close(master)
    os.close(slave)


def test_board_model_is_the_sandbox_one(box):
    box.set_board("Raspberry Pi Zero W Rev 1.1")
    with open("/sys/firmware/devicetree/base/model", "rb") as f:
        assert f.read() == b"Raspberry Pi Zero W Rev 1.1\0"


def test_only_the_sandbox_processes_are_visible():
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    # pid 1 is the sandbox's own shell; the host's init and services are absent.
    assert 1 in pids
    assert len(pids) < 20
    out = subprocess.run(["ps", "-e", "-o", "comm="], capture_output=True, text=True).stdout.split()
    assert "systemd" not in out and "sshd" not in out


def test_network_has_only_loopback():
    links = os.listdir("/sys/class/net")
    assert links == ["lo"]
    # Loopback works; anything else has no route.
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("127.0.0.1", 0))
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.sendto(b"ping", a.getsockname())
    assert a.recv(10) == b"ping"
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        c.sendto(b"x", ("192.0.2.1", 9))
        reached = True
    except OSError:
        reached = False
    assert not reached


def test_platform_commands_are_stand_ins(box):
    box.standin_answer("vcgencmd", out="supported=1 detected=1\n")
    r = subprocess.run(["vcgencmd", "get_camera"], capture_output=True, text=True)
    assert r.stdout == "supported=1 detected=1\n"
    subprocess.run(["reboot"], check=True)
    subprocess.run(["mount", "-o", "remount,rw", "/boot"], check=True)
    assert box.standin_calls() == ["vcgencmd get_camera", "reboot", "mount -o remount,rw /boot"]


def test_outside_scripts_sit_beside_the_programs(box):
    for rel in ("cams/reapclients", "daemon/portflip", "cams/phonetap"):
        assert os.access(os.path.join(box.tree, rel), os.X_OK), rel
    subprocess.run(["./reapclients"], cwd=os.path.join(box.tree, "cams"), check=True)
    assert box.standin_calls() == ["reapclients"]
