"""An RTSP camera whose pictures come in seven slices (GStreamer's RTSP
server with x264, 640x480 at 25 fps) through rtsp-camera-client, the box's
ring and the streamers: the client stores an SPS and a PPS only before key
frames, and a viewer of portwarden's RTSP stream, and one of ws-video-server
(the transcoder stand-in copying the ring), decode every picture without a
complaint."""
import asyncio
import os
import socket
import subprocess
import time

import websockets

from box import read_ring, wait_for
from h264 import decoder_complaints, key_frame_slice_runs, nal_type, sliced_stream_faults, split_nals
from test_portwarden import Viewer, configure_app_type, start_portwarden

LIB = os.path.join(os.path.dirname(__file__), "..", "lib")
STANDINS = os.path.join(os.path.dirname(__file__), "..", "..", "standins")
CAMERA_PORT = 8554
SLICES = 7
RTSP_CAMERA_TYPE = 13


def start_sliced_camera(box):
    camera = box.start("/usr/bin/python3", os.path.abspath(os.path.join(LIB, "rtsp_camera.py")), "--slices",
                       str(SLICES), str(CAMERA_PORT), stdout=subprocess.PIPE)
    assert camera.proc.stdout.readline().decode().strip() == "ready", camera.stderr_text()
    return camera


def start_rtsp_client(box):
    """rtsp-camera-client pulling the camera, with a socket as its daemon."""
    configure_app_type(RTSP_CAMERA_TYPE)
    with open("/boot/rtsp.conf", "w") as f:
        f.write("# RTSP config file\r\n\r\n"
                f"rtsp_url=rtsp://127.0.0.1:{CAMERA_PORT}/cam\r\nrtsp_username=\r\nrtsp_password=\r\n"
                "onvif_enabled=0\r\nonvif_addr=\r\nonvif_username=\r\nonvif_password=\r\n")
    daemon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    daemon.bind(("127.0.0.1", 0))
    client = box.start("cams/rtsp-camera-client", "-d", "127.0.0.1", "-s", str(daemon.getsockname()[1]))
    assert client.wait_log("Starting gst-launch-1.0", timeout=20), client.stderr_text()
    return client, daemon


def test_client_stores_parameter_sets_only_before_whole_key_frames(box):
    start_sliced_camera(box)
    client, _ = start_rtsp_client(box)
    stream = read_ring(600)
    assert stream is not None, client.stderr_text()[-600:]
    assert sliced_stream_faults(stream, SLICES) == []


def test_portwarden_viewer_decodes_every_picture_clean(box):
    start_sliced_camera(box)
    client, _ = start_rtsp_client(box)
    p = start_portwarden(box, stub=None)
    viewer = Viewer()
    try:
        assert wait_for(lambda: viewer.watching() and len(viewer.pictures) >= 100, 60, interval=0.1), \
            (list(viewer.lines), p.stderr_text()[-600:], client.stderr_text()[-600:])
        assert {s for _, s in viewer.pictures} == {"640x480"}
        assert any(key for *_, key in viewer.shown[1:])  # key frames after the first came too
    finally:
        viewer.stop()
    assert viewer.faults == [], viewer.faults[:10]


def test_websocket_viewer_decodes_every_picture_clean(box):
    start_sliced_camera(box)
    client, _ = start_rtsp_client(box)
    box.start(os.path.abspath(os.path.join(STANDINS, "transcoder")))
    server = box.start("outputs/ws-video-server", str(RTSP_CAMERA_TYPE))

    async def capture(seconds):
        end = time.monotonic() + 30
        while True:
            try:
                async with websockets.connect("ws://127.0.0.1:8080/", max_size=None) as ws:
                    messages = []
                    stop = time.monotonic() + seconds
                    while time.monotonic() < stop:
                        try:
                            msg = await asyncio.wait_for(ws.recv(), 1)
                        except asyncio.TimeoutError:
                            continue
                        if isinstance(msg, bytes):
                            messages.append(msg)
                    return messages
            except OSError:
                assert time.monotonic() < end, server.stderr_text()[-600:]
                await asyncio.sleep(0.2)

    messages = asyncio.run(capture(5))
    stream = b"".join(messages)
    idr = [m for m in messages if 5 in [nal_type(n) for n in split_nals(m)]]
    assert len(messages) >= 50 and len(idr) >= 2, (len(messages), server.stderr_text()[-600:])
    # One message per picture: a key frame's slices all in one.
    assert all(key_frame_slice_runs(m) == [SLICES] for m in idr)
    assert decoder_complaints(stream) == []
