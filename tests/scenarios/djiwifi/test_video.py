"""Video from the fake camera through the client into the ring: units
reassembled (or pieces stored) byte for byte, acknowledgements per variant,
corrupt units dropped, the picture size published."""
import struct
import subprocess

import pytest

from box import fixture, wait_for
from box import testtool as tool_path
from conftest import start_client
import time

from fakecam import camera_datagram, unit_start_header, video_datagrams
from h264 import read_clip, split_access_units

RING = "/dev/shm/orvanta_framebuffer"
SLOT_STRIDE = 18 + 300000


def ring_slots(count):
    """(frame number, chunk index, payload) of the first `count` slots."""
    out = []
    with open(RING, "rb") as f:
        for i in range(count):
            f.seek(24 + i * SLOT_STRIDE)
            length, frame, chunk = struct.unpack("<IHB", f.read(7))
            f.seek(24 + i * SLOT_STRIDE + 18)
            out.append((frame, chunk, f.read(length)))
    return out


def ack_bytes(variant, echo):
    e = struct.pack("<HH", echo, echo)
    if variant == "action":
        return bytes.fromhex("228030320000 04a4") + e + bytes(4) + e + bytes(4) + bytes.fromhex("80918091") + bytes(6)
    return (bytes.fromhex("22802790000004 11") + e + bytes(4) + bytes.fromhex("38813881") + bytes(4)
            + bytes.fromhex("38814081") + bytes(6))


def start_reader(box, count, out):
    f = open(out, "wb")
    reader = box.start(tool_path("ringreader"), "--id", "2", "--count", str(count), "--idle-ms", "8000", stdout=f)
    assert reader.wait_log("Init frame buffer for transcoding", timeout=10), reader.stderr_text()
    return reader


CASES = {
    # A 1920x1080 key frame is larger than 100000 bytes: a normal unit.
    "pocket": ("clip1920x1080.h264", "1920,1080"),
    "action": ("clip1280x720.h264", "1280,720"),
    "pocket2": ("clip320x240.h264", "320,240"),
}


@pytest.mark.parametrize("variant", ["pocket", "action", "pocket2"])
def test_clip_at_30_fps_lands_in_the_ring(box, cams, variant):
    clip_name, size = CASES[variant]
    clip = read_clip(fixture(clip_name))
    units = split_access_units(clip)
    cam = cams(variant)
    sent = []  # (unit index, datagrams)
    pieces = sum(len(video_datagrams(variant, u, 0)) for u in units)
    stored = pieces if variant == "pocket2" else len(units)

    out = f"/tmp/ring-{variant}.h264"
    reader = start_reader(box, stored, out)
    client = start_client(box, cam)
    assert cam.wait_client(), client.stderr_text()
    cam.send_units(units, fps=30, on_unit=lambda i, d: sent.append(d), close=variant != "pocket2")
    assert reader.wait(timeout=20) == 0, reader.stderr_text() + client.stderr_text()

    with open(out, "rb") as f:
        assert f.read() == clip
    slots = ring_slots(stored)
    if variant == "pocket2":
        # Each video datagram is one stored piece: after the unit header or the link header.
        want = [d[32:] if d[20:24] == b"\x00\x00\x01\xff" else d[20:] for ds in sent for d in ds]
    else:
        want = units
    assert [s[2] for s in slots] == want
    assert [(s[0], s[1]) for s in slots] == [(i, 0) for i in range(stored)]

    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", out],
        capture_output=True, text=True, timeout=60)
    assert probe.stdout.strip() == f"{size},{len(units)}", probe.stderr
    w, h = size.split(",")
    assert open("/run/orvanta/video_width").read() == w
    assert open("/run/orvanta/video_height").read() == h

    # Acknowledgements: three per complete unit (Pocket), one per unit (Action),
    # one per datagram (Pocket 2), each with the echo of the datagram that
    # completed the unit (or of the datagram itself).
    if variant == "pocket2":
        want_acks = [ack_bytes(variant, struct.unpack_from("<H", d, 10)[0]) for ds in sent for d in ds]
    else:
        per = 3 if variant == "pocket" else 1
        closing = [ds[0] for ds in sent[1:]] + [None]
        want_acks = []
        for d in closing:
            echo = cam.echo if d is None else struct.unpack_from("<H", d, 10)[0]
            want_acks += [ack_bytes(variant, echo)] * per
    assert cam.wait_received(lambda ds: len([d for d in ds if len(d) == 34]) >= len(want_acks), timeout=3)
    acks = [d for _, d in cam.datagrams() if len(d) == 34]
    assert acks == want_acks
    assert "corrupted unit" not in client.stderr_text()


def test_short_unit_is_dropped_and_stray_pieces_ignored(box, cams):
    units = split_access_units(read_clip(fixture("clip320x240.h264")))[:3]
    cam = cams("pocket")
    reader = start_reader(box, 2, "/tmp/ring-short.h264")
    client = start_client(box, cam)
    assert cam.wait_client(), client.stderr_text()

    cam.send_raw(camera_datagram(2, b"\x00\x00\x00\x01\x09\x10" * 50, 1))  # no unit in progress
    cam.send_raw(camera_datagram(2, b"", 1))  # header only
    cam.send_raw(camera_datagram(2, b"", 1)[:9])  # shorter than the header
    cam.send_unit(units[0])
    # A unit whose announced length is complete is stored without waiting for the next one.
    assert wait_for(lambda: ring_slots(1)[0][2] == units[0], timeout=3), client.stderr_text()
    dgrams = video_datagrams("pocket", units[1], cam.next_echo())
    dgrams[-1] = dgrams[-1][:-10]  # the last continuation is 10 bytes short
    for d in dgrams:
        cam.send_raw(d)
    cam.send_unit(units[2])
    cam.send_raw(camera_datagram(2, unit_start_header("pocket", 4) + b"\x00\x00\x00\x01", cam.next_echo()))
    assert reader.wait(timeout=10) == 0, reader.stderr_text()

    # The closing start announces a complete 4-byte unit: stored too (the
    # reader ends after two units, so it may come after the reader's end).
    want = [units[0], units[2], b"\x00\x00\x00\x01", b""]
    assert wait_for(lambda: [s[2] for s in ring_slots(4)] == want), [s[2][:8] for s in ring_slots(4)]
    assert client.wait_log("corrupted unit\n", timeout=2)
    assert client.stderr_text().count("corrupted unit\n") == 1
    # Three acknowledgements for each of the two good units, none for the short one.
    cam.wait_received(lambda ds: len([d for d in ds if len(d) == 34]) >= 6, timeout=3)
    time.sleep(0.3)
    acks = [d for _, d in cam.datagrams()]
    assert len([d for d in acks if len(d) == 34]) == 6


def test_action_piece_without_the_full_start_marker_continues_the_unit(box, cams):
    cam = cams("action")
    reader = start_reader(box, 2, "/tmp/ring-action-marker.h264")
    client = start_client(box, cam)
    assert cam.wait_client(), client.stderr_text()
    # The second piece carries 00 00 01 FF at bytes 20-23 and FF 00 at 26-27,
    # but 4B instead of 4C at byte 28: unit data, not a new unit.
    first = 1400 - 12
    unit = (b"\x00\x00\x00\x01\x09\x10" + bytes(first - 6)
            + b"\x00\x00\x01\xff\x10\x00\xff\x00\x4b" + bytes(200))
    dgrams = cam.send_unit(unit)
    assert len(dgrams) == 2 and dgrams[1][20:24] == b"\x00\x00\x01\xff" and dgrams[1][28] == 0x4B
    cam.send_raw(camera_datagram(2, unit_start_header("action", 4) + b"\x00\x00\x00\x01", cam.next_echo()))
    assert reader.wait(timeout=10) == 0, reader.stderr_text() + client.stderr_text()
    assert [s[2] for s in ring_slots(2)] == [unit, b"\x00\x00\x00\x01"]
    assert "corrupted unit" not in client.stderr_text()
    assert "video buffer overflow" not in client.stderr_text()
