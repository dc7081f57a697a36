"""eth0 on DHCP with the real dhcpcd, on a veth pair inside the box: the
daemon's start never waits for a lease, a client goes on trying on eth0 and
takes the cable and DHCP server that come later, and a dhcpcd that already
runs is only asked to rebind."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from box import REAL_IP, scaled, wait_for
from config_box import Updater
from daemon_app import DAEMON, App, start_daemon, write_config

DHCPCD = "/usr/sbin/dhcpcd"
DNSMASQ = "/usr/sbin/dnsmasq"
REAL_DIR = "/tmp/real-dhcpcd"  # first on the daemon's PATH: the real dhcpcd, the other stand-ins stay
REAL_ENV = {"PATH": REAL_DIR + ":" + os.environ["PATH"]}
PEER = "eth0peer"
SERVER = "192.168.213.1"


def ip(*args):
    subprocess.run([REAL_IP, *args], check=True)


def dhcpcd_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() == "dhcpcd":
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def eth0_lease():
    """eth0's address from the server's range (not a link-local one it gives itself), or None."""
    out = subprocess.run([REAL_IP, "-4", "-o", "addr", "show", "dev", "eth0"],
                         capture_output=True, text=True).stdout
    for part in out.split("inet ")[1:]:
        if part.startswith("192.168.213."):
            return part.split("/")[0]
    return None


def end_every_dhcpcd():
    """Ends them all and drops what they leave: a pid file left behind would
    name a pid that a later process may take."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in dhcpcd_pids():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        wait_for(lambda: not dhcpcd_pids(), timeout=5)
    for d in ("/run/dhcpcd", "/var/lib/dhcpcd"):
        if os.path.isdir(d):
            shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def wired(box):
    """eth0 with its peer end down (no cable), the real dhcpcd for the daemon;
    every dhcpcd and dnsmasq of the test ended and the pair removed after it."""
    end_every_dhcpcd()
    os.makedirs(REAL_DIR, exist_ok=True)
    if not os.path.exists(f"{REAL_DIR}/dhcpcd"):
        os.symlink(DHCPCD, f"{REAL_DIR}/dhcpcd")
    ip("link", "add", "eth0", "type", "veth", "peer", "name", PEER)
    ip("addr", "add", f"{SERVER}/24", "dev", PEER)
    ip("link", "set", "eth0", "up")
    servers = []
    yield servers
    box.stop_all()
    for s in servers:
        s.kill()
        s.wait()
    end_every_dhcpcd()
    subprocess.run([REAL_IP, "link", "del", "eth0"], check=False)


def start_server(servers):
    servers.append(subprocess.Popen(
        [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", f"--interface={PEER}",
         "--bind-interfaces", "--dhcp-range=192.168.213.50,192.168.213.60,1h",
         "--dhcp-leasefile=/tmp/dnsmasq.leases", "--pid-file="]))


def start_daemon_answered(box):
    """Starts the daemon on DHCP with the real dhcpcd; seconds until an app's
    discovery is answered (None when not within 10 s)."""
    write_config({"eth_static_ip_enabled": 0})
    app = App(timeout=0.1)
    start = time.monotonic()
    box.start(DAEMON, env=REAL_ENV)
    try:
        while time.monotonic() - start < 10:
            if app.discovery(timeout=0.1):
                return time.monotonic() - start
        return None
    finally:
        app.close()


def plug_cable_with_server(servers):
    """The cable comes (again) with a DHCP server behind it: eth0's lease, or None."""
    ip("link", "set", PEER, "down")
    start_server(servers)
    ip("link", "set", PEER, "up")
    wait_for(lambda: eth0_lease() is not None, timeout=scaled(40), interval=0.2)
    return eth0_lease()


@pytest.mark.parametrize("cable", [False, True], ids=["no-carrier", "carrier-no-server"])
def test_start_is_not_held_and_a_later_cable_gets_an_address(box, wired, cable):
    if cable:
        ip("link", "set", PEER, "up")
    answered = start_daemon_answered(box)
    assert answered is not None and answered < scaled(2.0), answered
    # A client stays on eth0 after the lease it did not get.
    assert wait_for(lambda: os.path.exists("/run/dhcpcd/eth0.pid"), timeout=5)
    time.sleep(1)
    assert dhcpcd_pids()
    assert plug_cable_with_server(wired)


def test_an_apps_switch_to_dhcp_holds_no_answer(box, wired):
    start_daemon(box, {"eth_static_ip_enabled": 1, "eth_static_ip": "192.168.213.9",
                       "eth_static_mask": "255.255.255.0"}, env=REAL_ENV)
    app = Updater()
    start = time.monotonic()
    app.send({"param": "ethernet", "value": "0", "value2": "", "value3": ""})
    # The app server's thread runs the update: a request after it is answered at once.
    assert app.settle(timeout=10)
    assert time.monotonic() - start < scaled(2.0)
    assert wait_for(lambda: os.path.exists("/run/dhcpcd/eth0.pid"), timeout=5)
    assert plug_cable_with_server(wired)


def test_a_running_dhcpcd_is_asked_to_rebind(box, wired):
    # As the service on a Pi: one dhcpcd for every interface (eth0 only here; the box's own
    # interfaces are never announced by a udev of its own, hence nodev).
    with open("/tmp/dhcpcd-manager.conf", "w") as f:
        f.write("nodev\nallowinterfaces eth0\n" + open("/etc/dhcpcd.conf").read())
    subprocess.run([DHCPCD, "-q", "-b", "-f", "/tmp/dhcpcd-manager.conf"], check=True)
    assert wait_for(lambda: os.path.exists("/run/dhcpcd/pid"), timeout=5)
    manager = int(open("/run/dhcpcd/pid").read())
    answered = start_daemon_answered(box)
    assert answered is not None and answered < scaled(2.0), answered
    time.sleep(1)
    # No dhcpcd of eth0's own: the running one was told, and still runs.
    assert not os.path.exists("/run/dhcpcd/eth0.pid")
    os.kill(manager, 0)
    assert plug_cable_with_server(wired)
