"""The three DJI USB clients through the fake gadgetfs: enumeration by the
camera, the clip into the ring, telemetry to the daemon, an app command to
the camera, the bridge program kept running, the camera-silence timeout,
and a reconnect within it."""
import json
import socket
import subprocess
import time

import pytest

from box import datagrams_within, fixture, wait_for
from box import testtool as tool_path
from conftest import start_client
from fakecam import packet_valid
from fakeusbcam import BRIDGE, SPEED_FULL, SPEED_HIGH
from h264 import read_clip, split_access_units

MODELS = {"pocket2": "DJI Pocket 2", "pocket": "DJI Pocket Osmo", "phantom": "Phantom 4"}
PING = bytes.fromhex("550d04330201")


def daemon_datagrams(sock, seconds):
    """What the client sent to the fake daemon within `seconds`, with its source."""
    return datagrams_within(sock, seconds)


def assert_silence_timeout(log):
    """The client's own clock: "delta" lines above 1000 ms, growing to one
    above 5000 ms, then the timeout line."""
    deltas = [int(l.split()[1]) for l in log.splitlines() if l.startswith("delta ")]
    assert len(deltas) >= 2 and deltas[-1] > 5000 and 1000 < deltas[-2] < deltas[-1], log
    assert log.endswith("Camera connection timeout\n"), log


def bridge_starts(box, model):
    return [l for l in box.standin_calls() if l == BRIDGE[model] + " started"]


@pytest.mark.parametrize("model", ["pocket2", "pocket", "phantom"])
def test_clip_telemetry_command_bridge_and_silence(box, cameras, daemon_socket, long_running_bridge, model):
    long_running_bridge(model)
    clip = read_clip(fixture("clip320x240.h264"))
    units = split_access_units(clip)
    out = f"/tmp/ring-{model}.h264"
    with open(out, "wb") as f:
        reader = box.start(tool_path("ringreader"), "--id", "2", "--count", str(len(units)), "--idle-ms", "15000",
                           stdout=f)
    client = start_client(box, model, daemon_socket.getsockname()[1])
    assert reader.wait_log("Init frame buffer for transcoding", timeout=10), reader.stderr_text()
    cam = cameras(model)
    cam.enumerate()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()
    cam.start_telemetry()

    # The clip, unit by unit, lands in the ring byte for byte and decodes.
    cam.send_units(units)
    assert reader.wait(timeout=30) == 0, reader.stderr_text() + client.stderr_text()
    with open(out, "rb") as f:
        assert f.read() == clip
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", out],
                           capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == f"320,240,{len(units)}", probe.stderr

    # Telemetry reaches the daemon while the link is up.
    got = daemon_datagrams(daemon_socket, 2.5)
    texts = [d for d, _ in got if d[:1] == b"\x07"]
    assert texts and f"camera_model={MODELS[model]},".encode() in texts[-1], client.stderr_text()
    status = [d for d, _ in got if d[:2] == b"\x06\x00"]
    assert status and len(status[-1]) == (28 if model == "phantom" else 39)
    client_addr = got[0][1]

    # An app command through the daemon reaches the camera as one DJI packet.
    before = len(cam.dji_packets())
    daemon_socket.sendto(b"!" + json.dumps({"cmd": "record", "param": "start"}).encode(), client_addr)

    def record_packet():
        for p in cam.dji_packets()[before:]:
            if packet_valid(p) and p[9:12] == b"\x02\x02\x01":
                return p
        return None
    p = wait_for(record_packet, timeout=5)
    assert p and p[4:6] == b"\x02\x01" and p[8] == 0x40, [x.hex() for x in cam.dji_packets()[before:]]
    assert client.wait_log("Record start\n")

    # The bridge program started once, and not again while it runs.
    assert wait_for(lambda: bridge_starts(box, model), timeout=8), box.standin_calls()
    time.sleep(6)
    assert len(bridge_starts(box, model)) == 1, box.standin_calls()

    # A silent camera ends the client with 2 after 5 s.
    cam.disconnect()
    silent_at = time.monotonic()
    assert client.wait(timeout=30) == 2
    assert time.monotonic() - silent_at > 4.0
    assert_silence_timeout(client.stderr_text())


def test_a_camera_back_within_5_s_keeps_the_client(box, cameras, daemon_socket):
    client = start_client(box, "pocket2", daemon_socket.getsockname()[1])
    cam = cameras("pocket2")
    cam.enumerate()
    cam.start_telemetry()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()
    cam.disconnect()
    time.sleep(2)
    cam.enumerate()
    cam.start_telemetry()
    pings_before = len(cam.dji_packets())
    time.sleep(7)
    assert client.running(), client.stderr_text()
    # The keep-alive ping resumed: one a second, numbered on.
    pings = [p for p in cam.dji_packets()[pings_before:] if p[:6] == bytes.fromhex("550d04330201")]
    assert len(pings) >= 4 and all(packet_valid(p) for p in pings)
    seqs = [p[6] | p[7] << 8 for p in pings]
    assert seqs == sorted(seqs)


@pytest.mark.parametrize("model,speed", [("pocket2", SPEED_FULL), ("phantom", SPEED_HIGH)])
def test_bridge_client_and_the_keep_alive_ping(box, cameras, daemon_socket, long_running_bridge, model, speed):
    """The Pocket clients ping the camera once a second until a bridge client
    has sent something, and again once it has gone; the Phantom never pings.
    The camera's stream reaches the bridge client, and the client's 512-byte
    block reaches the camera whole, also over a full-speed link."""
    long_running_bridge(model)
    client = start_client(box, model, daemon_socket.getsockname()[1])
    cam = cameras(model)
    cam.enumerate(speed=speed)
    cam.start_telemetry()
    assert client.wait_log("USB connected\n", timeout=10), client.stderr_text()
    pinging = model != "phantom"

    def pings(since):
        return [p for p in cam.dji_packets()[since:] if p[:6] == PING]

    if pinging:
        assert wait_for(lambda: len(pings(0)) >= 2, timeout=10), client.stderr_text()
    bridge = socket.create_connection(("127.0.0.1", 6000), timeout=10)
    try:
        assert client.wait_log("TCP server: Client connected with ip address: 127.0.0.1\n"), client.stderr_text()
        # Connected but silent: the ping goes on.
        mark = len(cam.dji_packets())
        if pinging:
            assert wait_for(lambda: pings(mark), timeout=5), client.stderr_text()
        heard = b""
        while b"\x55\xcc\x49\x57" not in heard:
            heard += bridge.recv(4096)
        block = bytes(range(256)) * 2
        bridge.sendall(block)
        assert wait_for(lambda: block in b"".join(cam.dji_packets()[mark:]), timeout=5), client.stderr_text()
        # A ping decided just before the block may still be on its way.
        time.sleep(2)
        mark = len(cam.dji_packets())
        time.sleep(3)
        assert pings(mark) == []
    finally:
        bridge.close()
    mark = len(cam.dji_packets())
    if pinging:
        assert wait_for(lambda: pings(mark), timeout=5), client.stderr_text()
    else:
        time.sleep(2)
        assert pings(0) == []
    assert client.running(), client.stderr_text()


def test_no_camera_ends_the_client_with_2(box, daemon_socket):
    started = time.monotonic()
    client = start_client(box, "phantom", daemon_socket.getsockname()[1])
    assert client.wait(timeout=30) == 2
    # One second of start-up, then five of waiting for the camera.
    assert time.monotonic() - started > 5.0
    log = client.stderr_text()
    assert log.count("delta ") >= 3, log
    assert_silence_timeout(log)
    # Without a link no bridge program is looked for.
    assert "tetherlink started" not in "\n".join(box.standin_calls())


@pytest.mark.parametrize("board,code,supported", [
    ("Raspberry Pi 3 Model B Rev 1.2", 1, "0"),
    ("Raspberry Pi Zero W Rev 1.1", None, "1"),
])
def test_board_test(box, daemon_socket, board, code, supported):
    box.set_board(board)
    client = start_client(box, "pocket", daemon_socket.getsockname()[1], "-s", "0")
    # A supported board goes on to the options: port 0 ends it with 1 too.
    assert client.wait(timeout=10) == 1
    with open("/run/orvanta/board_supported") as f:
        assert f.read() == supported
    log = client.stderr_text()
    if code:
        assert log.endswith("Board not supported\n"), log
    else:
        assert log.endswith("Destination host or port not set\n"), log
