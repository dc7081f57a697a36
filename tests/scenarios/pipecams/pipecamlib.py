"""Peers of the pipe-fed camera clients: a fake daemon on the DaemonLink, a
fake ONVIF helper on 127.0.0.1:5010, the RTSP camera, and the RC segment's
function outputs."""
import os
import signal
import socket
import subprocess

from box import wait_for
from rcwriter import set_rc_outputs  # noqa: F401  (the tests import it from here)
from udpreceiver import UdpReceiver

LIB = os.path.join(os.path.dirname(__file__), "..", "lib")

_peers = []


class UdpPeer(UdpReceiver):
    """A UDP socket whose datagrams are collected by a thread, with their senders."""

    def __init__(self, host="127.0.0.1", port=0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        super().__init__(sock, bufsize=65536)
        _peers.append(self)

    def datagrams(self):
        return [d for _, d, _ in self.entries()]

    def timed(self):
        return [(t, d) for t, d, _ in self.entries()]

    def sender(self):
        with self.cond:
            return self.last_sender

    def wait(self, pred, timeout=10):
        return wait_for(lambda: [d for d in self.datagrams() if pred(d)], timeout=timeout)

    def send(self, data, to=None):
        to = to or self.sender()
        self.sock.sendto(data, to)

    def stop(self):
        self.close()


def texts(peer):
    """The TelemetryTexts a peer received, without their 0x07."""
    return [d[1:].decode("utf-8", "replace") for d in peer.datagrams() if d[:1] == b"\x07"]


def status_records(peer):
    return [d for d in peer.datagrams() if d[:2] == b"\x06\x00"]


def start_rtsp_camera(port, user=None, password=None):
    args = ["/usr/bin/python3", os.path.join(LIB, "rtsp_camera.py"), str(port)]
    if user is not None:
        args += [user, password]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True, text=True)
    _peers.append(proc)
    line = proc.stdout.readline()
    assert line.strip() == "ready", line
    return proc


def stop_all():
    while _peers:
        p = _peers.pop()
        if isinstance(p, subprocess.Popen):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait(timeout=5)
        else:
            p.stop()
