"""The daemon's relay (reader 1 of the transcoding ring) to an app and a UDP
restream receiver, fed by a writer that stores units of two or three
65,000-byte slots step by step and pauses after one of its steps: held 0.3,
0.7 and 2 s and then 0.8 s every second, the daemon sends no unit after a
newer one and no slot whose bytes the writer did not store there."""
import os
import signal
import socket
import time

import pytest

from box import testtool as tool
from box import wait_for
from relaylib import APP_PORT, VIDEO_PORT, App, Collector, start_daemon
from ringcheck import OrderCheck, udp_drops

BLOCKSIZE = 4000
RCVBUF = 256 << 20  # a lap of the ring sent in one burst fits many times over

PAUSES = {
    "write-index": ["--pause-after", "write-index", "--pause-every", "3"],
    "last-frame": ["--pause-after", "last-frame", "--pause-every", "2"],
    "fields": ["--pause-after", "fields", "--pause-every", "3"],
}


class Checked:
    """A receiver that feeds the video it gets to an OrderCheck instead of
    keeping the datagrams."""
    keep = False

    def __init__(self):
        self.check = OrderCheck()
        super().__init__()
        self.sock.setsockopt(socket.SOL_SOCKET, 33, RCVBUF)

    def on_datagram(self, data, sender):
        super().on_datagram(data, sender)
        video = self.video_of(data, sender)
        if video:
            self.check.feed(video)


class CheckedApp(Checked, App):
    @staticmethod
    def video_of(data, sender):
        return data[12:] if sender[1] == APP_PORT and data[:2] == b"\x52\x01" else None


class CheckedReceiver(Checked, Collector):
    @staticmethod
    def video_of(data, sender):
        return data if sender[1] == VIDEO_PORT else None


def hold(pid, seconds):
    os.kill(pid, signal.SIGSTOP)
    time.sleep(seconds)
    os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize("pausing", PAUSES.values(), ids=PAUSES.keys())
def test_held_relay_sends_units_in_the_writers_order(box, pausing):
    rx = CheckedReceiver()
    d = start_daemon(box, transcoding_enabled=1, stream_udp_enabled=1, stream_udp_blocksize=BLOCKSIZE,
                     stream_udp_clients=f"127.0.0.1:{rx.port}")
    app = CheckedApp()
    assert d.wait_log(f"New client connected from 127.0.0.1:{app.port}"), d.stderr_text()
    checks = {"app": app.check, "receiver": rx.check}
    drops = udp_drops()

    writer = box.start(tool("ringstepper"), "--transcoding", "--unit-slots", "2-3", "--interval-us", "2500",
                       "--pause-ms", "2", *pausing)
    assert wait_for(lambda: min(c.units for c in checks.values()) >= 20, 10), d.stderr_text()
    for seconds in (0.3, 0.7, 2.0):
        hold(d.pid, seconds)
        resumed = time.monotonic()
        assert wait_for(lambda: min(c.units_since(resumed) for c in checks.values()) >= 10, 5), \
            (seconds, {k: c.summary() for k, c in checks.items()})
    for _ in range(4):
        hold(d.pid, 0.8)
        time.sleep(0.2)
    writer.proc.send_signal(signal.SIGTERM)
    assert writer.wait() == 0

    def settled():
        counts = [(c.slots, c.order_faults, c.torn) for c in checks.values()]
        time.sleep(0.3)
        return counts == [(c.slots, c.order_faults, c.torn) for c in checks.values()]
    assert wait_for(settled, 10)

    dropped = udp_drops() - drops
    report = "; ".join(f"{name}: {c.summary()}" for name, c in checks.items()) + f"; {dropped} datagrams dropped"
    for c in checks.values():
        assert c.lost_units > 0, "the holds never lapped the relay: " + report
        assert c.order_faults == 0 and c.torn == 0, report
        # Without a datagram lost on the way, a slot cut short is a tear too.
        if dropped == 0:
            assert c.cut_slots == 0, report
