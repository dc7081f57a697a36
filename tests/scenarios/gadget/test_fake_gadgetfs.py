"""A USB client stand-in (gadgetecho) runs on the fake gadgetfs through the
preloaded interposer; the host side enumerates it, pushes bulk data, reads what
it wrote back, unplugs it and plugs it in again, at both speeds."""
import errno
import os
import socket
import subprocess

import pytest

from box import testtool as tool_path
from box import wait_for
from usbhost import ACK, STALL, UsbHost, fake_gadget_env

USBHOST = os.path.join(os.environ.get("ORV_SOURCE", ""), "tests", "tools", "fakegadgetfs", "usbhost")


def start_gadget(box, *args, done="Init done"):
    p = box.start(tool_path("gadgetecho"), *args, env=fake_gadget_env())
    assert p.wait_log(done, timeout=15), p.stderr_text()
    return p, UsbHost()


def endpoints_closed(host):
    s = host.state()
    return "ep6in open=0" in s and "ep2out open=0" in s


@pytest.mark.parametrize("speed,packet", [("high", 512), ("full", 64)])
def test_enumerate_echo_unplug_and_back(box, speed, packet):
    p, host = start_gadget(box)
    info = host.enumerate(speed)
    assert (info["vendor"], info["product"], info["configuration"]) == (0x18D1, 0x2D00, 2)
    assert info["strings"] == {25: "Orvanta", 45: "Orvanta USB", 101: "00000000", 250: "The loopback"}
    assert info["config"][22:24] == packet.to_bytes(2, "little")  # bulk IN wMaxPacketSize
    assert p.wait_log("USB connected\n"), p.stderr_text()

    data = os.urandom(50000)
    assert host.bulk_out(data) == 0
    assert host.read_in(len(data), timeout_ms=10000) == data

    assert host.disconnect() == 0
    assert p.wait_log("USB disconnected\n"), p.stderr_text()
    assert wait_for(lambda: endpoints_closed(host), timeout=10), host.state()

    info = host.enumerate(speed)
    more = os.urandom(3000)
    assert host.bulk_out(more) == 0
    assert host.read_in(len(more), timeout_ms=10000) == more
    assert p.running()
    log = p.stderr_text()
    assert log.count("USB connected\n") == 2, log


def test_osmo_revision_identity(box):
    p, host = start_gadget(box, "--osmo", done="Gadget init done")
    info = host.enumerate("high")
    assert (info["vendor"], info["product"]) == (0x18D1, 0x2D01)
    assert info["strings"] == {25: "Android", 45: "Android", 101: "00000000", 250: "ec21013c"}
    # Its read thread starts a second late; what came meanwhile is still read.
    data = os.urandom(4000)
    assert host.bulk_out(data) == 0
    assert host.read_in(len(data), timeout_ms=10000) == data
    assert host.control(0x01, 11, 0, 0, 0)[0] == ACK   # SET_INTERFACE 0: clear halt on both
    assert host.state().count("clear_halts=1") == 2, host.state()
    assert host.control(0xC0, 51, 0, 0, 2)[0] == STALL  # the accessory handshake is not this device's


def test_failed_bulk_read_ends_the_accessory_client_with_3(box):
    p, host = start_gadget(box, "--no-echo")
    host.enumerate("high")
    assert host.bulk_out(b"\x55" * 100) == 0
    assert wait_for(lambda: host.out_pending() == 0, timeout=10)
    assert host.fail_read(errno.EIO) == 0
    assert p.wait(timeout=10) == 3
    assert "read failed\n" in p.stderr_text()


def test_host_command_script(box):
    p, _ = start_gadget(box)
    script = "enumerate full\nsend 0102030405\nread\nstate\ndisconnect\n"
    out = subprocess.run([USBHOST, "-"], input=script, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("vendor=18d1 product=2d00 configuration=2"), out.stdout
    assert lines[1] == "ok"
    assert lines[2] == "0102030405"
    assert "speed=2 connected=1" in out.stdout
    assert lines[-1] == "ok"


def test_bridge_client_shares_the_link(box):
    p, host = start_gadget(box, "--bridge", "--no-echo")
    assert p.wait_log("TCP server: Waiting TCP client connection...", timeout=10), p.stderr_text()
    host.enumerate("high")
    phone = socket.create_connection(("127.0.0.1", 6000), timeout=10)
    assert p.wait_log("TCP server: Client connected with ip address: 127.0.0.1\n"), p.stderr_text()

    camera = os.urandom(40000)
    assert host.bulk_out(camera) == 0
    got = b""
    while len(got) < len(camera):
        chunk = phone.recv(65536)
        assert chunk, "bridge closed"
        got += chunk
    assert got == camera

    to_camera = os.urandom(1000)
    phone.sendall(to_camera)
    writes = []
    while sum(map(len, writes)) < len(to_camera):
        w = host.bulk_in(timeout_ms=10000)
        assert w is not None, writes
        writes.append(w)
    assert b"".join(writes) == to_camera
    assert max(map(len, writes)) <= 512
    phone.close()
