"""The Pocket RC mapping thread in the USB Pocket clients: a channel moved by
the rcwriter tool becomes a function output in control-daemon, and the client
sends gimbal speed packets to the fake USB camera through its USB send step;
a stick movement ends a gimbal hold that an app set."""
import json
import os
import socket
import time

import pytest

from box import wait_for
from conftest import start_client
from fakecam import gimbal_axes, packet_valid
from rcwriter import RcWriter, rc_channels

PAN = 2
GIMBAL_SPEED, GIMBAL_ANGLE = (0x04, 0x0C), (0x04, 0x0A)
DAEMON_DATA_PORT = 5000


def udp_ports(pid):
    """The local UDP ports of a process's sockets."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open(f"/proc/{pid}/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes:
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


def app_command(client, command):
    """A CameraCommand as the daemon forwards it, to the client's UDP ports
    (the DaemonLink takes any port of its destination host)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for port in udp_ports(client.pid):
            s.sendto(b"!" + json.dumps(command).encode(), ("127.0.0.1", port))


def kind_of(p):
    return (p[9], p[10]) if packet_valid(p) else None


@pytest.mark.parametrize("model", ["pocket2", "pocket"])
def test_stick_moves_the_gimbal_and_ends_a_hold(box, cameras, model):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/config.conf", "w") as f:
        f.write(f"rc1_channels={rc_channels(PAN)}\ngimbal_movement_type=0\n")
    daemon = box.start("daemon/control-daemon")
    assert daemon.wait_log("GPIO subsystem init done", timeout=10), daemon.stderr_text()
    client = start_client(box, model, DAEMON_DATA_PORT)
    cam = cameras(model)
    cam.enumerate()
    cam.start_telemetry()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()
    assert daemon.wait_log("Data found\n"), daemon.stderr_text()
    rc = RcWriter(box)
    rc.set(1, 1, 1500)
    assert daemon.wait_log("RC1 found"), daemon.stderr_text()

    # A hold away from the reported pan: the Pocket 2's hold thread sends it
    # every 10 ms, the Pocket Osmo's decoder with each attitude report.
    app_command(client, {"cmd": "position", "param": "hold", "value": "700", "value2": "0", "value3": "0"})
    assert client.wait_log("Gimbal set hold position 700 0 0\n"), client.stderr_text()
    assert wait_for(lambda: len([p for p in cam.dji_packets() if kind_of(p) == GIMBAL_ANGLE]) >= 3), \
        client.stderr_text()

    start = len(cam.dji_packets())
    rc.set(1, 1, 2000)  # pan full right

    def speeds(since):
        return [(i, p) for i, p in enumerate(cam.dji_packets()) if i >= since and kind_of(p) == GIMBAL_SPEED]
    # The movement mode reaches the client from the daemon once a second.
    assert wait_for(lambda: len(speeds(start)) >= 5, timeout=20), client.stderr_text()
    moving = [p for _, p in speeds(start)]
    assert all(gimbal_axes(p) == (1000, 0, 0) and len(p) == 20 and p[17] == 0x90 for p in moving), \
        [p.hex() for p in moving]
    # The stick ended the hold: a hold packet already on its way may follow the
    # first speed packet, none follows the second.
    second = speeds(start)[1][0]
    assert not [p for p in cam.dji_packets()[second + 1:] if kind_of(p) == GIMBAL_ANGLE]

    released = len(cam.dji_packets())
    rc.set(1, 1, 1500)
    assert wait_for(lambda: [gimbal_axes(p) for _, p in speeds(released)][-3:] == [(0, 0, 0)] * 3), \
        [p.hex() for _, p in speeds(released)]
    time.sleep(0.5)
    after = [p for _, p in speeds(released)]
    zeros = [p for p in after if gimbal_axes(p) == (0, 0, 0)]
    assert len(zeros) == 3 and after[-3:] == zeros, [p.hex() for p in after]
    assert not [p for p in cam.dji_packets()[released:] if kind_of(p) == GIMBAL_ANGLE]

    # One send step for every thread: each packet whole, numbered in order.
    sent = cam.dji_packets()
    assert all(packet_valid(p) for p in sent), [p.hex() for p in sent if not packet_valid(p)]
    seqs = [p[6] | p[7] << 8 for p in sent]
    assert all(a < b for a, b in zip(seqs, seqs[1:])), seqs
