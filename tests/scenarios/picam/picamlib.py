"""picam-client in the sandbox: its settings file, a fake daemon on loopback
and receivers for the MJPEG stream."""
import os
import time

from box import testtool, wait_for
from fakedaemon import FakeDaemon as SharedFakeDaemon
from h264 import probe_stream as probe  # noqa: F401 (used by the tests)

CLIENT = "cams/picam-client"
CONFIG = "/boot/dyplex.conf"
OPEN = []


def close_all():
    while OPEN:
        OPEN.pop().close()


def write_config(**settings):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open(CONFIG, "w") as f:
        f.write("# Dyplex config file\r\n\r\n")
        for k, v in settings.items():
            f.write(f"{k}={v}\r\n")


def read_config():
    out = {}
    with open(CONFIG) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\r\n").split("=", 1)
                out[k] = v
    return out


class FakeDaemon(SharedFakeDaemon):
    """The daemon's data source port, with picam-client's records."""

    def __init__(self):
        super().__init__()
        OPEN.append(self)

    def statuses(self, since=0.0):
        return [d for d in self.snapshot(since) if len(d) == 10 and d[:2] == b"\x06\x00"]

    def texts(self, since=0.0):
        return [d[2:].decode() for d in self.snapshot(since) if d[:2] == b"\x07,"]

    def answer(self, timeout=5.0):
        """Sends getcameraconfig; the answer's settings as a dict."""
        since = time.monotonic()
        self.command("getcameraconfig")

        def find():
            for t in self.texts(since):
                if "camera_detected=" in t:
                    return dict(item.split("=", 1) for item in t.split(","))
            return None
        return wait_for(find, timeout)


def start_client(box, daemon, *extra):
    os.makedirs("/run/orvanta", exist_ok=True)
    c = box.start(CLIENT, "-d", "127.0.0.1", "-s", str(daemon.port), *extra)
    assert c.wait_log("Raspivid thread started", timeout=10), c.stderr_text()
    return c


def raspivid_calls(box):
    return [c for c in box.standin_calls() if c.startswith("raspivid ")]



def read_ring(box, path, count):
    """The payloads of `count` ring slots, written to path by the ring reader."""
    with open(path, "wb") as f:
        reader = box.start(testtool("ringreader"), "--id", "2", "--count", str(count),
                           "--idle-ms", "15000", stdout=f)
        reader.wait(timeout=60)
    return open(path, "rb").read()
