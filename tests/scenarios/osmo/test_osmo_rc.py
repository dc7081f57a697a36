"""The Osmo RC thread in both Osmo clients: function outputs written into the
RC segment become exact packets at the fake camera (a switch, a
three-position switch, a slider and the pan stick), once a fake daemon has
told the client its movement mode."""
import json
import socket
import struct
import threading
import time

import pytest

from box import wait_for
from fakecam import packet_valid
from fakeosmo import FakeOsmoCamera, split_packets, status_packet
from fakeusbcam import FakeUsbCamera, start_usb_client
from rcwriter import RcSegment

GIMBAL_CENTER, ISO_SWITCH, EV_SLIDER, PAN = 6, 26, 41, 2
BUTTON, ISO, EV, SPEED = (0x01, 0x01), (0x02, 0x2A), (0x02, 0x2E), (0x04, 0x0C)
SELFIE = bytes.fromhex("00000000 10910000 0081")
CENTER = bytes.fromhex("00000000 01910000 0090")


class WiredRig:
    """osmo-usb-client with a fake wired Osmo on the fake gadgetfs."""

    def __init__(self, box, daemon_port):
        self.client = start_usb_client(box, "cams/osmo-usb-client", daemon_port)
        self.cam = FakeUsbCamera("osmo")
        self.cam.enumerate()
        self.cam.start_telemetry()
        assert self.client.wait_log("USB connected\n", timeout=10), self.client.stderr_text()

    def packets(self):
        return self.cam.dji_packets()

    def close(self):
        self.cam.close()


class WifiRig:
    """osmo-wifi-client with a fake Osmo on TCP."""

    def __init__(self, box, daemon_port):
        self.cam = FakeOsmoCamera()
        self.client = box.start("cams/osmo-wifi-client", "--host", "127.0.0.1", "--dst-port", str(daemon_port))
        assert self.cam.wait_client(), self.client.stderr_text()
        # Telemetry is active from the first good packet; the client ends
        # after 3 s of silence.
        self.talking = True
        threading.Thread(target=self._report, daemon=True).start()

    def _report(self):
        while self.talking:
            try:
                self.cam.send(status_packet())
            except OSError:
                return
            time.sleep(0.5)

    def packets(self):
        return split_packets(self.cam.bytes_received())

    def close(self):
        self.talking = False
        self.cam.close()


def of(rig, kind, since):
    return [p for p in rig.packets()[since:] if (p[9], p[10]) == kind]


def speeds(rig, since):
    """(pan, roll, tilt) of every gimbal speed packet since index `since`."""
    return [struct.unpack_from("<hhh", p, 11) for p in of(rig, SPEED, since)]


@pytest.fixture(params=["wired", "wifi"])
def rig(request, box):
    daemon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    daemon.bind(("127.0.0.1", 0))
    daemon.settimeout(10)
    r = (WiredRig if request.param == "wired" else WifiRig)(box, daemon.getsockname()[1])
    r.kind = request.param
    # The first record tells the fake daemon where the client listens.
    _, addr = daemon.recvfrom(2000)
    daemon.sendto(b"!" + json.dumps({"cmd": "set", "name": "movement", "value": "rel"}).encode(), addr)
    r.segment = RcSegment()
    yield r
    r.close()
    daemon.close()


def set_output(rig, function, value, raw=1500):
    rig.segment.write_raw_by_function(function, raw)
    rig.segment.write_output(function, value)


def quiet_then(rig, seconds=0.5):
    """Index into the camera's packets after a settling pause."""
    time.sleep(seconds)
    return len(rig.packets())


def test_switch_three_position_slider_and_stick(rig):
    # The thread is running and the movement mode is known: a held stick
    # proves both before the edges are tried.
    start = quiet_then(rig, 1.5)
    set_output(rig, PAN, 0.5)
    step = 3 if rig.kind == "wifi" else 1  # packets per cycle
    pan = 1000 if rig.kind == "wifi" else 500  # twice the wired scale on Wi-Fi
    assert wait_for(lambda: len(speeds(rig, start)) >= 5 * step), rig.client.stderr_text()
    set_output(rig, PAN, 0.0)
    neutral = 9 if rig.kind == "wifi" else 3
    assert wait_for(lambda: speeds(rig, start)[-neutral:] == [(0, 0, 0)] * neutral)
    moving = speeds(rig, start)[:-neutral]
    assert moving and set(moving) == {(pan, 0, 0)} and len(moving) % step == 0, moving
    after = quiet_then(rig)
    assert of(rig, SPEED, after) == [], "nothing after the three neutral commands"

    # Switch: the centre button sends the selfie position, then the normal one.
    since = quiet_then(rig, 0)
    set_output(rig, GIMBAL_CENTER, 1.0)
    assert wait_for(lambda: len(of(rig, BUTTON, since)) == 2), rig.client.stderr_text()
    assert [p[11:-2] for p in of(rig, BUTTON, since)] == [SELFIE, CENTER]
    set_output(rig, GIMBAL_CENTER, 0.0)
    assert len(of(rig, BUTTON, quiet_then(rig))) == 0

    # Three-position switch: one ISO step per side, none at the centre.
    since = quiet_then(rig, 0)
    set_output(rig, ISO_SWITCH, 1.0)
    assert wait_for(lambda: len(of(rig, ISO, since)) == 1), rig.client.stderr_text()
    set_output(rig, ISO_SWITCH, 0.0)
    set_output(rig, ISO_SWITCH, -1.0)
    assert wait_for(lambda: len(of(rig, ISO, since)) == 2)
    time.sleep(0.3)
    assert len(of(rig, ISO, since)) == 2

    # Slider: at its lowest nothing (the index starts there), at the top +3.0.
    since = quiet_then(rig, 0)
    set_output(rig, EV_SLIDER, -1.0)
    time.sleep(0.3)
    assert of(rig, EV, since) == []
    set_output(rig, EV_SLIDER, 1.0)
    assert wait_for(lambda: of(rig, EV, since)), rig.client.stderr_text()
    assert [p[11] for p in of(rig, EV, since)] == [0x19]

    packets = rig.packets()[start:]
    assert all(packet_valid(p) for p in packets)
    seqs = [p[6] | p[7] << 8 for p in packets]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), "one numbering for every sender"
