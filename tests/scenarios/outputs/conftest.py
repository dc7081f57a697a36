"""Peers and helpers for the output streamers' scenarios (all inside the sandbox, on 127.0.0.1)."""
import json
import re
import os
import socket
import subprocess
import time

import pytest

from box import scaled, wait_for

NGINX_CONF = """
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
worker_processes 1;
pid /tmp/nginx.pid;
error_log /tmp/nginx-error.log info;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:1935;
    application live { live on; record off; }
  }
}
"""


@pytest.fixture(autouse=True)
def run_dir():
    """The daemon creates /run/orvanta on the box; the streamers only write into it."""
    os.makedirs("/run/orvanta", exist_ok=True)
    for f in ("/tmp/fakestub.h264", "/tmp/srt-client-connected"):
        if os.path.exists(f):
            os.unlink(f)


def listening(port):
    """True when some socket listens on the TCP port (without connecting to it)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


@pytest.fixture
def nginx_rtmp():
    """nginx with the RTMP module on 127.0.0.1:1935, application 'live'."""
    with open("/tmp/nginx.conf", "w") as f:
        f.write(NGINX_CONF)
    proc = subprocess.Popen(["nginx", "-e", "/tmp/nginx-error.log", "-c", "/tmp/nginx.conf", "-p", "/tmp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: port_open(1935), 20), "nginx did not listen"
    yield "rtmp://127.0.0.1:1935/live"
    proc.kill()
    proc.wait()


def ffprobe_streams(url, timeout=60, extra=()):
    """Codec name, width and height of each stream ffprobe finds at url (or in a file)."""
    r = subprocess.run(["ffprobe", "-v", "error", *extra, "-show_entries",
                        "stream=codec_name,codec_type,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=scaled(timeout))
    return json.loads(r.stdout or "{}").get("streams", [])


def ffprobe_streams_until(url, wanted, timeout=60):
    """The streams of ffprobe_streams once `wanted(streams)` holds: a live
    stream just published may show its audio before its first picture, so
    ffprobe asks again until `timeout`. The last streams found otherwise."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        try:
            streams = ffprobe_streams(url, timeout=20)
        except subprocess.TimeoutExpired:
            streams = []
        if wanted(streams) or time.monotonic() >= deadline:
            return streams
        time.sleep(0.2)


def decode_frames(url, timeout=60, extra=(), frames=10):
    """Number of video frames ffmpeg decodes from url (at most `frames`)."""
    return decoded_video(url, timeout, extra, frames)[0]


def decoded_video(url, timeout=60, extra=(), frames=10):
    """(frames decoded, "WxH" of the first video stream, its input codec) from
    one ffmpeg run: one client where a second one would come too late."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", *extra, "-i", url, "-frames:v", str(frames),
                        "-f", "framemd5", "-"], capture_output=True, text=True, timeout=scaled(timeout))
    lines = r.stdout.splitlines()
    count = sum(1 for l in lines if l and not l.startswith("#"))
    dims = [l.split(":", 1)[1].strip() for l in lines if l.startswith("#dimensions 0:")]
    codec = re.search(r"Stream #0:\d+.*?: Video: (\w+)", r.stderr)
    return count, dims[0] if dims else None, codec.group(1) if codec else None


def clip_path(name="clip1280x720"):
    from box import fixture
    return fixture(name + ".h264")


def attached(prog, timeout=30):
    """Waits until a reader program has attached to both rings."""
    return prog.wait_log("Init frame buffer for transcoding", timeout=timeout)


def store_clip(box, name="clip1280x720", fps=30, loops=1, extra=()):
    """Starts the test ring writer storing a clip unit by unit into the main ring."""
    from box import testtool
    return box.start(testtool("ringwriter"), "--fps", str(fps), "--loops", str(loops), *extra, clip_path(name))


def ts_blocks_ok(data):
    return len(data) > 0 and len(data) % 1316 == 0 and all(data[i] == 0x47 for i in range(0, len(data), 188))


def read_number(path):
    """The decimal number in a state file, or None while it is absent or being rewritten."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    return int(text) if text.isdigit() else None
