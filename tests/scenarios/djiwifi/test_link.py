"""The camera link: handshake while the camera is silent, ping with the
camera's echo value once it sends data, and the end of the client when the
camera stays or falls silent."""
import struct
import time

from conftest import start_client
from fakecam import camera_datagram, packet_valid, status_packet

POCKET_HANDSHAKE = bytes.fromhex(
    "30 80 27 90 00 00 00 07 38 81 64 00 64 00 C0 05 14 00 00 0A 00 00 01 90"
    "01 C0 05 14 00 00 64 00 14 00 64 00 C0 05 14 00 00 64 00 01 01 04 0A 02")
HANDSHAKE = {
    "pocket": POCKET_HANDSHAKE,
    "pocket2": POCKET_HANDSHAKE,
    "action": POCKET_HANDSHAKE[:2] + b"\x30\x32" + POCKET_HANDSHAKE[4:7] + b"\xb2\x80\x91" + POCKET_HANDSHAKE[10:],
}


def test_silent_camera_gets_handshakes_pocket_gives_up_action_goes_on(box, cams):
    pocket_cam, action_cam = cams("pocket"), cams("action")
    pocket = start_client(box, pocket_cam)
    action = start_client(box, action_cam)
    assert pocket.wait(timeout=15) == 2
    assert "Telemetry receiving timeout\n" in pocket.stderr_text()
    assert "Camera connection" not in pocket.stderr_text()
    # The Action goes on past the point where the Pocket gave up.
    action_cam.wait_received(lambda ds: len(ds) >= 8, timeout=10)
    assert action.running(), action.stderr_text()

    for cam in (pocket_cam, action_cam):
        got = cam.datagrams()
        assert all(d == HANDSHAKE[cam.variant] for _, d in got), got[:2]
        # One a second on average. Single gaps prove little: the test's own
        # receive thread, late on a loaded machine, takes two at once.
        gaps = [b[0] - a[0] for a, b in zip(got, got[1:])]
        assert 0.6 < sum(gaps) / len(gaps) < 1.8 and max(gaps) < 4.0, gaps
    # About 5 s of handshakes after the link is up, one per second.
    assert 4 <= len(pocket_cam.datagrams()) <= 8
    assert len(action_cam.datagrams()) >= 8


def test_ping_echoes_camera_value_then_silence_ends_the_client(box, cams):
    clients = {}
    for variant in ("pocket", "action"):
        cam = cams(variant)
        clients[variant] = (cam, start_client(box, cam))
    sizes = {"pocket": 47, "action": 49}
    last_sent = {}
    for variant, (cam, prog) in clients.items():
        assert cam.wait_client(), prog.stderr_text()
    # The Action gives up after 1 s of silence, its keep-alive period: on a
    # loaded machine a single datagram may be lost track of before the first
    # ping. Each camera talks until it has its first ping, then falls silent.
    t_heard = {}
    end = time.monotonic() + 20
    while len(t_heard) < len(clients) and time.monotonic() < end:
        for variant, (cam, prog) in clients.items():
            if variant in t_heard:
                continue
            if any(len(d) == sizes[variant] for _, d in cam.datagrams()):
                t_heard[variant] = last_sent[variant]
                continue
            cam.send_data([status_packet(variant)], echo=0x3456)
            last_sent[variant] = time.monotonic()
        time.sleep(0.3)
    assert len(t_heard) == len(clients), {v: p.stderr_text() for v, (_, p) in clients.items()}

    for variant, (cam, prog) in clients.items():
        size = sizes[variant]
        got = cam.wait_received(lambda ds: any(len(d) == size for d in ds), timeout=1)
        # Up to the first ping: a loaded machine may let a second one in before we look.
        got = got[:[len(d) for d in got].index(size) + 1]
        handshakes = [d for d in got if len(d) == 48]
        ping = got[-1]
        assert len(got) == len(handshakes) + 1, [len(d) for d in got]
        assert len(ping) == size
        assert struct.unpack_from("<HH", ping, 8) == (0x3456, 0x3456)
        packet = ping[34:]
        assert packet_valid(packet), packet.hex()
        # Every handshake took a sequence number before the ping.
        assert struct.unpack_from("<H", packet, 6)[0] == len(handshakes)
        fixed = {"pocket": "2f8027900000041c", "action": "31803032000004b7"}[variant]
        assert ping[:8].hex() == fixed
        assert ping[32] == size - 34

    # Silent after being heard: the Action gives up after 1 s, the Pocket after 5 s.
    action_cam, action = clients["action"]
    pocket_cam, pocket = clients["pocket"]
    assert action.wait(timeout=8) == 1
    t_action = time.monotonic() - t_heard["action"]
    assert pocket.wait(timeout=15) == 1
    t_pocket = time.monotonic() - t_heard["pocket"]
    for prog in (action, pocket):
        log = prog.stderr_text()
        assert "Camera connection found\n" in log and log.endswith("Camera connection lost\n"), log
    assert 0.8 < t_action < 6.0
    assert 4.0 < t_pocket < 12.0
