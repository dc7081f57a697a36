"""Peers and helpers for the output streamers' scenarios (all inside the sandbox, on 127.0.0.1)."""
import json
import os
import socket
import subprocess
import time

import pytest

from box import wait_for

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
    assert wait_for(lambda: port_open(1935), 5), "nginx did not listen"
    yield "rtmp://127.0.0.1:1935/live"
    proc.kill()
    proc.wait()


def ffprobe_streams(url, timeout=15, extra=()):
    """Codec name, width and height of each stream ffprobe finds at url (or in a file)."""
    r = subprocess.run(["ffprobe", "-v", "error", *extra, "-show_entries",
                        "stream=codec_name,codec_type,width,height", "-of", "json", url],
                       capture_output=True, text=True, timeout=timeout)
    return json.loads(r.stdout or "{}").get("streams", [])


def decode_frames(url, timeout=20, extra=(), frames=10):
    """Number of video frames ffmpeg decodes from url (at most `frames`)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *extra, "-i", url, "-frames:v", str(frames),
                        "-f", "framemd5", "-"], capture_output=True, text=True, timeout=timeout)
    return sum(1 for l in r.stdout.splitlines() if l and not l.startswith("#"))
