"""Camera data from the fake camera becomes the client's records to the
daemon: exact TelemetryText, StatusRecord and CamStateSegment per variant,
histogram records for 3 s, the recording words, and silence before the
camera's first data."""
import socket
import struct
import time

import pytest

from conftest import start_client
from fakecam import dji_packet, fixture_packets, histogram_packet, status_packet

COMMON_KEYS = (
    "camera_mode=video,sd=12.3G,shots_left=250,rec_time_left=01:02:05,rec_time=00:00:59,voltage=0,"
    "battery_level=87,battery_charging=1,shot_mode=JPG,resolution=1920x1080,framerate=30,"
    "format=1920x1080@30,ae=1,aperture=2.8,shutter=1/800,shutter_set=2.5\",iso=400,iso_set=400,ev=+1.0,"
    "image_mode=manual,color_mode=d-log,wb=cloudy,wb_temp=5600,ratio=16:9,")
TEXT = {
    "pocket": "\x07camera_detected=1,camera_model=DJI Pocket Osmo," + COMMON_KEYS
              + "video_std=NTSC,antiflicker=50 Hz,",
    "action": "\x07camera_detected=1,camera_model=DJI Osmo Action," + COMMON_KEYS
              + "video_std=NTSC,antiflicker=50 Hz,",
    "pocket2": "\x07camera_detected=1,camera_model=DJI Pocket 2," + COMMON_KEYS
               + "sensor=64,video_std=NTSC,antiflicker=50 Hz,histogram=0,pl_state=,pl_id=0,pl_dur=,pl_time=,",
}
STATUS = {
    # lock, pan 900, tilt, roll -10, status A B C, focus (none), E, limits 2 1 4 3, zoom, flags
    "pocket": "0600 00 8403 c800 f6ff 801105 00 00 00 0000 0000 0000 0000 00 00 07 18ff 3400 9eff 3200 0000 0000 00",
    "pocket2": "0600 01 8403 c0f9 f6ff 801105 00 00 00 0000 0000 0000 0000 00 00 07 18ff 4900 9aff 3400 9600 9001 00",
    "action": "0600 00 0000 0000 0000 801105 00 00 00 0000 0000 0000 0000 00 00 000000",
}
CAMSTATE = {"pocket": "8403c800f6ff", "pocket2": "8403c0f9f6ff"}


def drain(sock, seconds):
    """(time, datagram) received within `seconds`."""
    got = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append((time.monotonic(), sock.recv(2000)))
        except socket.timeout:
            pass
    return got


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; also the control message's type


def stamped(sock):
    """Has the kernel stamp each datagram as it arrives, so that spacing is
    measured at the socket, not when this busy process gets to read it."""
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return sock


def receive_until(sock, done, timeout=15.0, talk=None):
    """(arrival time, datagram) of a stamped socket until done(datagrams)
    holds; fails after `timeout` seconds. talk(), when given, runs every
    0.3 s meanwhile: a camera that keeps sending, since a client ends once
    its camera falls silent (after 1 s in action-wifi-client)."""
    got = []
    end = time.monotonic() + timeout
    spoke = 0.0
    while not done([d for _, d in got]):
        assert time.monotonic() < end, [d for _, d in got]
        if talk and time.monotonic() - spoke >= 0.3:
            talk()
            spoke = time.monotonic()
        try:
            data, ancillary, _, _ = sock.recvmsg(2000, 64)
        except socket.timeout:
            continue
        stamp = next(struct.unpack("<qq", c[2][:16]) for c in ancillary
                     if c[:2] == (socket.SOL_SOCKET, SO_TIMESTAMPNS))
        got.append((stamp[0] + stamp[1] / 1e9, data))
    return got


def feed_fixture(cam, packets):
    # The client scans camera data once more than 500 bytes are held.
    cam.send_data(packets * 3)


@pytest.mark.parametrize("variant", ["pocket", "pocket2", "action"])
def test_fixture_gives_exact_records(box, cams, daemon_socket, variant):
    cam = cams(variant)
    client = start_client(box, cam, daemon_socket.getsockname()[1])
    assert cam.wait_client(), client.stderr_text()
    # Handshaking: both endpoints are open, but the daemon hears nothing.
    assert drain(daemon_socket, 1.2) == []

    stamped(daemon_socket)
    stamps = receive_until(daemon_socket, lambda ds: sum(d[:1] == b"\x07" for d in ds) >= 3,
                           talk=lambda: feed_fixture(cam, fixture_packets(variant)))
    got = [d for _, d in stamps]
    texts = [d for d in got if d[:1] == b"\x07"]
    statuses = [d for d in got if d[:2] == b"\x06\x00"]
    # Once a second and five times a second: one pass thread sends both, so
    # five status records follow each text whatever the load, and its
    # 100-ms sleeps keep the texts at least a second apart.
    kinds = "".join("T" if d[:1] == b"\x07" else "S" if d[:2] == b"\x06\x00" else "?" for d in got)
    assert kinds[kinds.index("T"):] == "TSSSSSTSSSSST", kinds
    text_times = [t for t, d in stamps if d[:1] == b"\x07"]
    assert 0.9 <= (text_times[-1] - text_times[0]) / 2 <= 1.8, text_times
    assert texts[-1].decode() == TEXT[variant]
    assert statuses[-1].hex() == STATUS[variant].replace(" ", "")
    others = [d[:2] for d in got if d[:1] != b"\x07" and d[:2] != b"\x06\x00"]
    assert others == []  # no histogram or tracking record without their packets

    if variant in CAMSTATE:
        with open("/dev/shm/shared_camstate", "rb") as f:
            assert f.read().hex() == CAMSTATE[variant]
        assert "Creating new shared cam state\n" in client.stderr_text()


def test_histogram_records_for_three_seconds(box, cams, daemon_socket):
    cam = cams("pocket2")
    start_client(box, cam, daemon_socket.getsockname()[1])
    assert cam.wait_client()
    stamped(daemon_socket)
    talk = lambda: feed_fixture(cam, fixture_packets("pocket2"))  # noqa: E731
    receive_until(daemon_socket, lambda ds: any(d[:2] == b"\x06\x00" for d in ds), talk=talk)
    cam.send_data([histogram_packet()] * 7)

    def shown_and_gone(ds):
        firsts = [i for i, d in enumerate(ds) if d[:2] == b"\x06\x01"]
        return firsts and any(d[:1] == b"\x07" and b"histogram=0," in d for d in ds[firsts[-1]:])

    got = receive_until(daemon_socket, shown_and_gone, timeout=20.0, talk=talk)
    hist = [(t, d) for t, d in got if d[:2] == b"\x06\x01"]
    assert all(d == b"\x06\x01" + bytes(range(64)) for _, d in hist)
    # Beside each status record while shown (a busy machine only stretches
    # the passes between them) ...
    kinds = "".join("H" if d[:2] == b"\x06\x01" else "S" if d[:2] == b"\x06\x00" else
                    "T" if d[:1] == b"\x07" else "?" for _, d in got)
    shown = kinds[kinds.index("H") - 1:kinds.rindex("H") + 1].replace("T", "")
    assert shown == "SH" * len(hist), kinds
    # ... for three seconds: from the first to the last record, less at most
    # the two passes between the block and the first and the last and the
    # end; never longer.
    span = hist[-1][0] - hist[0][0]
    longest = max(b[0] - a[0] for a, b in zip(hist, hist[1:]))
    assert 3.0 - 2 * longest - 0.1 < span < 3.3, (span, longest)
    assert len(hist) <= 17, len(hist)
    # The text says so meanwhile, and no more once they have stopped.
    texts = [d for _, d in got[kinds.index("H"):kinds.rindex("H")] if d[:1] == b"\x07"]
    assert texts and all(b"histogram=1," in d for d in texts), texts
    assert b"histogram=0," in got[-1][1]


def test_recording_words_and_tracking_records(box, cams, daemon_socket):
    display = stamped(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
    display.bind(("127.0.0.1", 5255))
    display.settimeout(0.2)
    pocket_daemon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    pocket_daemon.bind(("127.0.0.1", 0))
    pocket_daemon.settimeout(0.2)
    action_cam, pocket_cam = cams("action"), cams("pocket")
    start_client(box, action_cam, daemon_socket.getsockname()[1])
    start_client(box, pocket_cam, pocket_daemon.getsockname()[1])
    assert action_cam.wait_client() and pocket_cam.wait_client()

    feed_fixture(action_cam, fixture_packets("action"))
    # Five records show that the Action's link is up and reporting ...
    got = [d for _, d in receive_until(stamped(daemon_socket), lambda ds: len(ds) >= 5)]
    assert not any(d[:2] == b"\x06\x02" for d in got)
    # ... and it sends no words (the silent Pocket neither).
    assert drain(display, 1.5) == []

    tracking = dji_packet(36, 0, 0x02, 0, {16: 1, 17: 1, 18: struct.pack("<ffff", 0.5, 0.25, 0.1, 0.2)})
    feed_fixture(pocket_cam, fixture_packets("pocket") + [tracking])
    words = receive_until(display, lambda ds: len(ds) >= 5)
    assert set(d for _, d in words) == {b"rec_active"}, words
    # Twice a second: the status thread's fifth 100-ms pass (a busy machine
    # can only stretch the gaps).
    gaps = [b[0] - a[0] for a, b in zip(words, words[1:])]
    assert 0.4 <= sum(gaps) / len(gaps) <= 1.5, gaps
    # Status byte A 0x40: not recording. Once the word has changed, it stays.
    pocket_cam.send_data([status_packet("pocket", status_a=0x40)] * 9)
    changed = receive_until(display, lambda ds: b"rec_inactive" in ds)
    assert set(d for _, d in changed) <= {b"rec_active", b"rec_inactive"}
    after = receive_until(display, lambda ds: len(ds) >= 3)
    assert set(d for _, d in after) == {b"rec_inactive"}, after
    tracks = receive_until(stamped(pocket_daemon), lambda ds: any(d[:2] == b"\x06\x02" for d in ds))
    assert [d for _, d in tracks if d[:2] == b"\x06\x02"][-1].hex() == \
        "060201" + "ff7f" + "ff3f" + "9919" + "3333"
