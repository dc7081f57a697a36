"""The phone-app bridge: a fake phone on the bridge port and the fake camera;
the redirect rule, datagrams relayed both ways byte for byte while the client
keeps its video and telemetry, and the client's keep-alive handed to the
phone while it is heard."""
import os
import threading
import time

from box import fixture, wait_for
from conftest import start_client
from fakecam import fixture_packets, status_packet
from fakephone import FakePhone
from h264 import read_clip, split_access_units
from test_video import ring_slots

PING, ACK = 47, 34  # the Pocket's ping and video acknowledgement sizes
PHONE = bytes.fromhex("3c80279000000427") + bytes(range(52))
STRANGER = b"\x3c\x80" + b"stranger" * 7


def iptables_calls(box):
    return [c for c in box.standin_calls() if c.startswith("iptables")]


def reaches_camera(cam, phone, data):
    """Sends `data` from the phone until the camera has it: the bridge is up."""
    def sent():
        phone.send(data)
        return any(d == data for _, d in cam.datagrams())
    return wait_for(sent, timeout=15, interval=0.2)


def test_redirect_rule_once_per_start_and_only_for_a_valid_interface(box, cams):
    phone = FakePhone()
    try:
        rule = ("PREROUTING -t nat -i wlan1 -p udp -d 127.0.0.1 --dport {} -j REDIRECT --to-ports 9004")
        # (ap.iface contents or None, whether the rule is there, calls expected)
        cases = [
            ("wlan1\n", False, ["-C", "-I"]),
            ("wlan1  \r\n", True, ["-C"]),
            ("wl$(boot)", False, []),
            (None, False, []),
        ]
        for text, present, calls in cases:
            if text is None:
                os.unlink("/run/orvanta/ap.iface")
            else:
                os.makedirs("/run/orvanta", exist_ok=True)
                with open("/run/orvanta/ap.iface", "w") as f:
                    f.write(text)
            box.standin_answer("iptables", rc=0 if present else 1, sub="-C")
            open(os.environ.get("STANDIN_LOG", "/tmp/standin.log"), "w").close()
            cam = cams("action")  # the Action waits for a silent camera
            client = start_client(box, cam)
            assert reaches_camera(cam, phone, PHONE), (text, client.stderr_text())
            want = [f"iptables {c} " + rule.format(cam.port) for c in calls]
            assert iptables_calls(box) == want, text
            box.stop_all()
    finally:
        phone.close()


class Heartbeat:
    """The camera's status every 0.3 s, so that the link stays up."""

    def __init__(self, cam):
        self.cam = cam
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            self.cam.send_data([status_packet("pocket")])
            time.sleep(0.3)

    def stop(self):
        self.running = False
        self.thread.join()


def test_phone_and_client_share_the_camera(box, cams, daemon_socket):
    units = split_access_units(read_clip(fixture("clip320x240.h264")))[:12]
    cam = cams("pocket")
    client = start_client(box, cam, daemon_socket.getsockname()[1])
    assert cam.wait_client(), client.stderr_text()
    cam.send_data(fixture_packets("pocket") * 3)
    assert cam.wait_received(lambda ds: len(ds[-1]) == PING), "the client pings before the phone comes"
    beat = Heartbeat(cam)
    phone, stranger = FakePhone(), FakePhone()
    try:
        phone.keep_sending(PHONE, 0.1)
        assert client.wait_log("DJI MIMO connection found\n", timeout=10), client.stderr_text()
        assert cam.wait_received(lambda ds: PHONE in ds)
        time.sleep(0.1)
        t_connected = time.monotonic()

        stranger.send(STRANGER)
        sent = []
        cam.send_units(units, fps=30, on_unit=lambda i, ds: sent.extend(ds))
        # Every camera datagram reaches the phone byte for byte, from the bridge port.
        assert phone.wait_received(lambda ds: set(sent) <= set(ds), timeout=30), len(phone.datagrams())
        assert phone.sources() == {("127.0.0.1", 9004)}
        # ...while the client still stores the video and reports to the daemon.
        assert wait_for(lambda: [p for _, _, p in ring_slots(len(units) - 1)] == units[:-1], timeout=20)
        daemon_socket.settimeout(10)
        assert daemon_socket.recv(2000)
        time.sleep(1.5)  # at least one keep-alive step while the phone is heard
        quiet = [d for t, d in cam.datagrams(t_connected) if d != PHONE]
        assert [len(d) for d in quiet if len(d) in (PING, ACK)] == []
        assert quiet == []
        assert stranger.datagrams() == [] and STRANGER not in [d for _, d in cam.datagrams()]

        t_last = phone.stop_sending()
        assert client.wait_log("DJI MIMO connection lost\n", timeout=15), client.stderr_text()
        t_lost = time.monotonic()
        # Not before a second of silence: a loaded machine only makes it later.
        assert t_lost - t_last > 0.9
        # The client's own keep-alive resumes; the phone is sent nothing more.
        assert cam.wait_received(lambda ds: len(ds[-1]) == PING and cam.datagrams(t_lost))
        heard = len(phone.datagrams())
        time.sleep(1.0)
        assert len(phone.datagrams()) == heard
        assert client.running()
    finally:
        beat.stop()
        phone.close()
        stranger.close()
