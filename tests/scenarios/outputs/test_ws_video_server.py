"""ws-video-server: init text, then every access unit as one binary message;
reload on a new picture size; viewer slots, ws_video.clients and the
transcoder; refused handshakes."""
import asyncio
import http.client
import json
import mmap
import os
import pickle
import re
import shutil
import struct
import subprocess
import time

import pytest
import websockets

from box import testtool as tool_path, wait_for
from conftest import attached, clip_path, read_number, store_clip
from h264 import nal_type, split_access_units, split_nals

URL = "ws://127.0.0.1:8080/"
CLIENTS = "/run/orvanta/ws_video.clients"
INIT_720 = {"action": "init", "width": "1280", "height": "720"}


def start_server(box, *args):
    p = box.start("outputs/ws-video-server", *args)
    assert attached(p), p.stderr_text()
    assert wait_for(lambda: listening_8080(), 30)
    return p


def listening_8080():
    from conftest import listening
    return listening(8080)


async def receive_until(ws, total, timeout=40):
    """Binary messages until `total` bytes arrived; texts are collected apart."""
    data, texts = [], []
    got = 0
    end = time.monotonic() + timeout
    while got < total:
        msg = await asyncio.wait_for(ws.recv(), max(0.1, end - time.monotonic()))
        if isinstance(msg, bytes):
            data.append(msg)
            got += len(msg)
        else:
            texts.append(msg)
    return data, texts


async def wait_log_async(p, text, timeout=30):
    end = time.monotonic() + timeout
    while text not in p.stderr_text():
        assert time.monotonic() < end, p.stderr_text()
        await asyncio.sleep(0.05)


def test_viewer_gets_init_then_the_access_units_in_order(box):
    p = start_server(box, "9")
    clip = open(clip_path("clip640x360"), "rb").read()

    async def run():
        async with websockets.connect(URL, max_size=None) as ws:
            assert json.loads(await ws.recv()) == INIT_720
            await wait_log_async(p, "Clients count 1\n")
            w = store_clip(box, "clip640x360", fps=60)
            # The last one waits for a next one to end it.
            data, texts = await receive_until(ws, len(clip) - len(units[-1]))
            assert w.wait(20) == 0
            return data, texts

    units = split_access_units(clip)
    data, texts = asyncio.run(run())
    assert data == units[:-1]
    # An SPS with header byte 0x67 is not taken as a size change.
    assert texts == []
    assert "video resolution changed" not in p.stderr_text()


def sps_27_clip(path):
    """clip640x360 whose SPS NAL units carry header byte 0x27 instead of 0x67."""
    data = open(clip_path("clip640x360"), "rb").read().replace(b"\x00\x00\x00\x01\x67", b"\x00\x00\x00\x01\x27")
    with open(path, "wb") as f:
        f.write(data)
    return data


def test_sps_with_header_27_and_a_new_size_sends_reload(box):
    p = start_server(box, "9")
    data = sps_27_clip("/tmp/sps27.h264")

    async def run():
        async with websockets.connect(URL, max_size=None) as ws:
            assert json.loads(await ws.recv()) == INIT_720
            await wait_log_async(p, "Clients count 1\n")
            w = box.start(os.path.join(os.environ["ORV_TESTTOOLS"], "ringwriter"), "--nal", "--fps", "60",
                          "/tmp/sps27.h264")
            got, texts = await receive_until(ws, len(data) - len(units[-1]))
            assert w.wait(20) == 0
            return got, texts

    units = split_access_units(data)
    got, texts = asyncio.run(run())
    # Stored NAL unit by NAL unit, sent access unit by access unit (the last
    # one once a next one begins).
    assert got == units[:-1]
    # Two SPS of one size: one size change, one reload.
    assert texts == ['{"action":"reload"}']
    log = p.stderr_text()
    assert log.count("video resolution changed from 1280x720 to 640x360\n") == 1
    assert 'Send string: {"action":"reload"} to client 0\n' in log


def four_slice_clip(path):
    """Pictures of four slices, each behind a four-byte start code, as a
    camera's depayloader writes them: the pipe video reader stores each slice."""
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x180:rate=30", "-frames:v", "90", "-c:v", "libx264", "-preset", "ultrafast",
                    "-x264-params", "keyint=30:scenecut=0:slices=4:bframes=0", "-f", "h264", path],
                   check=True, timeout=60)
    with open(path, "rb") as f:
        return re.sub(rb"(?<!\x00)\x00\x00\x01", b"\x00\x00\x00\x01", f.read())


def test_a_pause_inside_a_picture_through_the_pipe_video_reader_sends_no_part_of_it(box):
    """An RTSP camera or headset whose pictures have four slices pauses for
    0.7 s after the second slice of a picture, three times. The pipe video
    reader keeps the slice before the pause until the next start code comes:
    the viewer still gets only whole access units of the clip, none lost, and
    its capture decodes without a complaint."""
    data = four_slice_clip("/tmp/slices.h264")
    units = split_access_units(data)
    assert len(units) == 90 and all(len(split_nals(u)) >= 4 for u in units)
    paused = (20, 45, 70)
    feed = []
    for n, unit in enumerate(units):
        if n in paused:
            nals = split_nals(unit)
            assert nal_type(nals[0]) == 1 and len(nals) == 4
            feed += [(nals[0] + nals[1], 0.7), (nals[2] + nals[3], 1 / 30)]
        else:
            feed.append((unit, 1 / 30))
    with open("/tmp/feed.pickle", "wb") as f:
        pickle.dump(feed, f)
    feeder = ("import pickle, sys, time\n"
              "for piece, pause in pickle.load(open('/tmp/feed.pickle', 'rb')):\n"
              "    sys.stdout.buffer.write(piece)\n"
              "    sys.stdout.flush()\n"
              "    time.sleep(pause)\n"
              "time.sleep(600)\n")
    os.makedirs("/run/orvanta", exist_ok=True)
    p = start_server(box, "9")

    async def run():
        async with websockets.connect(URL, max_size=None) as ws:
            await ws.recv()
            await wait_log_async(p, "Clients count 1\n")
            box.start(tool_path("pipevideo"), "/usr/bin/python3", "-c", feeder)
            messages = []
            end = time.monotonic() + 30
            # Up to the picture after the last pause.
            while units[paused[-1] + 1] not in messages and time.monotonic() < end:
                try:
                    msg = await asyncio.wait_for(ws.recv(), max(0.1, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if isinstance(msg, bytes):
                    messages.append(msg)
            return messages

    messages = asyncio.run(run())
    index = {u: n for n, u in enumerate(units)}
    numbers = [index.get(m) for m in messages]
    assert None not in numbers, [(len(m), [nal_type(n) for n in split_nals(m)]) for m in messages if m not in index][:3]
    assert numbers and numbers == list(range(numbers[0], paused[-1] + 2)), numbers
    assert numbers[0] < paused[0]
    with open("/tmp/capture.h264", "wb") as f:
        f.write(b"".join(messages))
    r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-f", "h264", "-i", "/tmp/capture.h264", "-f", "null",
                        "-"], capture_output=True, text=True, timeout=60)
    complaints = [l for l in r.stderr.splitlines()
                  if l.startswith("[h264 @") and "not enough frames to estimate rate" not in l]
    assert complaints == [], complaints[:3]


def test_viewer_counts_drive_the_state_file_and_the_transcoder(box):
    shutil.copy("/bin/sleep", "/tmp/transcoder")
    transcoder = subprocess.Popen(["/tmp/transcoder", "60"])
    p = start_server(box)

    async def run():
        a = await websockets.connect(URL)
        b = await websockets.connect(URL)
        for ws in (a, b):
            assert json.loads(await ws.recv()) == INIT_720
        assert read_number(CLIENTS) == 2
        await a.close()
        await wait_log_async(p, "Client disconnected\n")
        assert read_number(CLIENTS) == 1
        await asyncio.sleep(0.3)
        assert transcoder.poll() is None
        await b.close()
        for _ in range(400):
            if transcoder.poll() is not None:
                break
            await asyncio.sleep(0.05)

    try:
        asyncio.run(run())
        assert transcoder.wait(10) is not None
        assert not os.path.exists(CLIENTS)
        assert p.stderr_text().count("Client connected\n") == 2
    finally:
        transcoder.kill()


def test_an_eleventh_viewer_is_refused_at_the_handshake(box):
    p = start_server(box)

    async def run():
        viewers = [await websockets.connect(URL) for _ in range(10)]
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await websockets.connect(URL)
        assert refused.value.status_code == 503
        assert read_number(CLIENTS) == 10
        await viewers[3].close()
        await wait_log_async(p, "Client disconnected\n")
        # A freed slot takes the next viewer, which gets its init text.
        again = await websockets.connect(URL)
        assert json.loads(await again.recv()) == INIT_720
        assert read_number(CLIENTS) == 10
        for ws in viewers + [again]:
            await ws.close()

    asyncio.run(run())
    assert p.stderr_text().count("Client connected\n") == 11


def test_plain_http_gets_an_error(box):
    start_server(box)
    for path in ("/", "/index.html"):
        conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=5)
        conn.request("GET", path)
        assert conn.getresponse().status >= 400
        conn.close()


def put_transcoding_slot(payload, frame=7):
    """Stores one slot in the transcoding ring the way its outside writer does."""
    stride = 18 + 65000
    fd = os.open("/dev/shm/orvanta_framebuffer_transcoding", os.O_RDWR)
    with mmap.mmap(fd, 24 + 200 * stride) as m:
        if struct.unpack_from("<H", m, 0)[0]:
            m[:] = bytes(len(m))
        w = struct.unpack_from("<H", m, 4)[0]
        off = 24 + w * stride
        m[off + 18:off + 18 + len(payload)] = payload
        struct.pack_into("<IHBB", m, off, len(payload), frame, 0, 0)
        m[off + 8:off + 18] = b"\x01" * 10
        struct.pack_into("<H", m, 4, (w + 1) % 200)
    os.close(fd)


@pytest.mark.parametrize("args,ring", [([], "transcoding"), (["12"], "transcoding"), (["9"], "main")])
def test_the_application_type_chooses_the_ring(box, args, ring):
    p = start_server(box, *args)
    # The transcoding ring's writer is not known to store whole access units:
    # the next one ends the first.
    transcoded = split_access_units(open(clip_path("clip320x240"), "rb").read())[:2]

    async def run():
        async with websockets.connect(URL, max_size=None) as ws:
            await ws.recv()
            await wait_log_async(p, "Clients count 1\n")
            w = store_clip(box, "clip640x360", fps=60)
            assert w.wait(20) == 0
            for frame, unit in enumerate(transcoded, 7):
                put_transcoding_slot(unit, frame)
            msg = await asyncio.wait_for(ws.recv(), 30)
            return msg

    msg = asyncio.run(run())
    if ring == "transcoding":
        assert msg == transcoded[0]
    else:
        assert msg == split_access_units(open(clip_path("clip640x360"), "rb").read())[0]


def stalled_viewer():
    """A viewer that completes the handshake and then reads nothing more."""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", 8080))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    s.settimeout(10)
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def test_a_viewer_that_stops_reading_is_closed_and_the_others_go_on(box):
    p = start_server(box, "9")
    stalled = stalled_viewer()

    async def run():
        async with websockets.connect(URL, max_size=None) as ws:
            assert json.loads(await ws.recv()) == INIT_720
            await wait_log_async(p, "Clients count 2\n")
            received = [0]

            async def read_all():
                while True:
                    msg = await ws.recv()
                    received[0] += len(msg)
            reader = asyncio.ensure_future(read_all())
            # About 2 MB/s, for longer than the test needs.
            store_clip(box, "clip1280x720", fps=120, loops=100)
            await wait_log_async(p, "Client 0 takes no video, closing it\n", timeout=60)
            await wait_log_async(p, "Client disconnected\n")
            assert read_number(CLIENTS) == 1
            # The viewer that reads keeps getting video.
            before = received[0]
            end = time.monotonic() + 30
            while received[0] < before + 500000 and time.monotonic() < end and not reader.done():
                await asyncio.sleep(0.1)
            reader.cancel()
            return received[0] - before

    assert asyncio.run(run()) >= 500000
    assert "Client 1 takes no video" not in p.stderr_text()
    stalled.close()


@pytest.mark.parametrize("arg", ["-h", "--help"])
def test_help_prints_the_usage_and_serves_nothing(box, arg):
    p = box.start("outputs/ws-video-server", arg, stdout=subprocess.PIPE)
    assert p.wait(10) == 1
    out = p.proc.stdout.read().decode()
    assert out.startswith("WebSocket video server for Orvanta VX\nUsage: ws-video-server [TYPE]\n")
    assert "-h | --help - Show this help\n" in out
    assert p.stderr_text() == ""
    assert not listening_8080()
