#!/usr/bin/python3
"""The box at work on a machine without a camera, inside scripts/sandbox.

Plays the outside supervisor: starts control-daemon with a configuration for an
Osmo Pocket on Wi-Fi, pocket-wifi-client towards a simulated camera that
streams an H.264 clip and its telemetry, and portwarden (RTSP at /video).
Then acts as a phone app and a UDP restream receiver, and reports what reached
them: status packets, the camera's telemetry, the relayed video (checked with
ffprobe) and the RTSP stream.

    scripts/sandbox --tree build/tree -- scripts/demo.py [SECONDS]
"""
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "scenarios", "daemon"))

from box import Box, fixture, udp_socket, wait_for  # noqa: E402
from daemon_app import App, start_daemon  # noqa: E402
from fakecam import FakeCamera, fixture_packets  # noqa: E402
from h264 import read_clip, split_access_units  # noqa: E402

RESTREAM_PORT = 6100


def ffprobe(path_or_url, extra=()):
    r = subprocess.run(["ffprobe", "-v", "error", *extra, "-select_streams", "v:0",
                        "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                        path_or_url], capture_output=True, text=True, timeout=30)
    return r.stdout.strip() or "nothing decodable"


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 15.0
    if not os.environ.get("ORV_TREE"):
        sys.exit("demo.py runs inside scripts/sandbox (use: make demo)")
    box = Box()
    box.reset()
    os.makedirs("/run/orvanta", exist_ok=True)
    try:
        print("== control-daemon, configured for a DJI Osmo Pocket on Wi-Fi")
        daemon = start_daemon(box, {
            "app_type": 4,
            "device_name": '"Orvanta demo"',
            "stream_udp_enabled": 1,
            "stream_udp_clients": f"127.0.0.1:{RESTREAM_PORT}",
            "stream_udp_blocksize": 1316,
        })

        cam = FakeCamera("pocket")
        client = box.start("cams/pocket-wifi-client", "--host", "127.0.0.1", "--port", str(cam.port))
        cam.wait_client()
        print(f"== pocket-wifi-client linked to the simulated camera on 127.0.0.1:{cam.port}")
        cam.send_data(fixture_packets("pocket"))

        with open("/tmp/fakestub.h264", "wb") as f:
            f.write(read_clip(fixture("clip320x240.h264")))
        box.start("outputs/portwarden")

        app = App()
        app.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        reply = app.discovery(timeout=3)
        if reply:
            name = reply["payload"][4:44].decode(errors="replace").rstrip()
            print(f"== app discovered the box: \"{name}\"")
        app.hello()

        restream = udp_socket(RESTREAM_PORT, timeout=0.2)
        restream_bytes = bytearray()
        stop = threading.Event()

        def receive_restream():
            while not stop.is_set():
                try:
                    restream_bytes.extend(restream.recv(70000))
                except socket.timeout:
                    pass
        threading.Thread(target=receive_restream, daemon=True).start()

        units = split_access_units(read_clip(fixture("clip1280x720.h264")))
        loops = max(1, int(seconds * 30 / len(units)) + 1)

        def stream():
            for _ in range(loops):
                if stop.is_set():
                    break
                cam.send_data(fixture_packets("pocket"))
                cam.send_units(units, fps=30, close=False)
        streamer = threading.Thread(target=stream, daemon=True)
        streamer.start()
        print(f"== the camera streams a 1280x720 clip at 30 fps for about {seconds:.0f} s")

        rtsp = subprocess.Popen(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                 "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height",
                                 "-of", "csv=p=0", "rtsp://127.0.0.1:554/video"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        video = bytearray()
        statuses = 0
        telemetry = None
        end = time.monotonic() + seconds
        next_hello = time.monotonic() + 1
        while time.monotonic() < end:
            if time.monotonic() >= next_hello:
                app.hello()  # apps repeat their hello; a silent app is dropped after 10 s
                next_hello += 1
            p = app.receive(timeout=0.2)
            if not p:
                continue
            if p["kind"] == 1:
                video.extend(p["payload"])
            elif p["kind"] == 0 and p["payload"][:1] == b"\x04":
                statuses += 1
            elif p["kind"] == 0 and p["payload"][:1] == b"\x07":
                telemetry = p["payload"][1:].decode(errors="replace")
        stop.set()
        app.bye()

        with open("/tmp/app-video.h264", "wb") as f:
            f.write(video)
        with open("/tmp/restream.h264", "wb") as f:
            f.write(restream_bytes)
        try:
            rtsp_result = rtsp.communicate(timeout=20)[0].strip() or "nothing decodable"
        except subprocess.TimeoutExpired:
            rtsp.kill()
            rtsp_result = "no answer"

        print()
        print(f"app: {statuses} status packets in {seconds:.0f} s")
        print(f"app: camera telemetry: {telemetry[:160] + '...' if telemetry else 'none'}")
        print(f"app: {len(video)} bytes of relayed video, ffprobe: {ffprobe('/tmp/app-video.h264')}")
        print(f"UDP restream receiver: {len(restream_bytes)} bytes, ffprobe: {ffprobe('/tmp/restream.h264')}")
        print(f"RTSP client at /video: {rtsp_result}")
        print()
        for p in (daemon, client):
            print(f"---- last lines of {p.name}")
            print("\n".join(p.stderr_text().splitlines()[-8:]))
        ok = statuses > 0 and len(video) > 0
        return 0 if ok else 1
    finally:
        box.stop_all()


if __name__ == "__main__":
    sys.exit(main())
