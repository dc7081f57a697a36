"""Helpers of the configuration update scenarios: the daemon with an app that
sends updates, the saved file against the hand-written key table, stand-in
processes named as the programs the daemon stops, and the display listener."""
import json
import os
import shutil
import subprocess

from box import STANDIN_LOG, udp_socket, wait_for
from daemon_app import App, start_daemon

CONF = "/boot/orvanta.conf"
BOOT_CONFIG = "/boot/config.txt"
GOLDEN = os.path.join(os.environ.get("ORV_SOURCE", "."), "tests/fixtures/config/empty_record.conf")
DEFAULT_CAMERA_PARAMS = "-w 1280 -h 720 -fps 48 --bitrate 2000000 --preview 100,100,320,200"
QUOTED = {"device_name", "ap_ssid", "ap_psk", "wifi_ssid", "wifi_psk", "camera_ssid", "camera_psk",
          "internal_camera_params", "stream_rtmp_url", "stream_rtmp_key", "stream2_rtmp_url",
          "stream2_rtmp_key", "automove_list"}
SAVE = ["mount -o rw,remount /boot", "umount /boot", "mount /boot"]
PROGRAMS = ["flvcaster", "gst-rtmp", "portwarden", "tsforward", "srt-live-transmit", "gst-srt", "transcoder",
            "audiograb", "display", "osd", "lcdpanel20", "lcdpanel35a", "lcdpanel35b", "raspivid", "rc",
            "zerotier-one", "recorder"]
DUMMY_DIR = "/tmp/dummies"


def saved_file(changes):
    """The file the daemon writes from a zero record (with the start-up default
    camera parameters) and the given settings: the hand-made golden file of
    the key table with those key lines replaced."""
    text = open(GOLDEN, "rb").read().decode()
    changes = {"internal_camera_params": DEFAULT_CAMERA_PARAMS, **changes}
    for key, value in changes.items():
        old = [l for l in text.split("\r\n") if l.startswith(key + "=")]
        assert len(old) == 1, key
        new = f'{key}="{value}"' if key in QUOTED else f"{key}={value}"
        text = text.replace("\r\n" + old[0] + "\r\n", "\r\n" + new + "\r\n")
    return text


def read_conf():
    try:
        with open(CONF, "rb") as f:
            return f.read().decode()
    except OSError:
        return None


def conf_settings(text):
    """name -> value of every key line; None when the text is not one whole file."""
    if not text or not text.startswith("# Orvanta VX config file\r\n") or \
            not text.endswith("\r\n\r\n") or "zerotier_netid=" not in text:
        return None
    out = {}
    for line in text.split("\r\n"):
        if line and not line.startswith("#"):
            key, sep, value = line.partition("=")
            if not sep or key in out:
                return None
            out[key] = value
    return out if len(out) == 81 else None


def calls(box):
    """Stand-in calls, without the recording storage's mount attempts and the
    internal camera's raspivid runs (an enabled camera starts on its own)."""
    return [c for c in box.standin_calls() if not c.startswith(("mount /dev/", "raspivid "))]


class Dummies:
    """One sleeping process per program name, so kills by name have targets."""

    def __init__(self, names=PROGRAMS):
        os.makedirs(DUMMY_DIR, exist_ok=True)
        self.procs = {}
        for name in names:
            path = os.path.join(DUMMY_DIR, name)
            if not os.path.exists(path):
                shutil.copy("/bin/sleep", path)
            self.procs[name] = subprocess.Popen([path, "1000"])

    def ended_now(self):
        return {n: p.returncode for n, p in self.procs.items() if p.poll() is not None}

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()


class Updater:
    """An app that sends updates and knows when the daemon has run them."""

    def __init__(self):
        self.app = App(timeout=2.0)

    def send(self, members):
        payload = {"cmd": "updateconfig", **members}
        self.app.send(json.dumps(payload, separators=(",", ":")).encode())

    def settle(self, timeout=10.0):
        """Returns once the daemon answers a request sent after the updates."""
        self.app.send(b'{"cmd":"config_request","param":"system"}')
        return wait_for(lambda: self._answered(), timeout, interval=0)

    def _answered(self):
        p = self.app.receive(timeout=0.2)
        return p is not None and p["payload"].startswith(b'{"cmd":"config_answer"')

    def answer(self, section, timeout=10.0):
        """The daemon's config_answer for `section` as a dict, or None."""
        self.app.drain()
        self.app.send(b'{"cmd":"config_request","param":"%s"}' % section.encode())
        got = {}

        def answered():
            p = self.app.receive(timeout=0.2)
            if p is None or not p["payload"].startswith(b'{"cmd":"config_answer"'):
                return False
            got.update(json.loads(p["payload"]))
            return True
        return got if wait_for(answered, timeout, interval=0) else None


def fill_up(path):
    """Writes zeros to `path` till its file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, bytes(4096)):
            pass
    except OSError:
        pass
    os.close(fd)


def late_boot_mount(text, where="/tmp/late-boot"):
    """PATH for a `mount` that shows a file of `text` (if none is there) when
    a save remounts /boot, as a /boot mounted late does, then runs the
    stand-in."""
    os.makedirs(where, exist_ok=True)
    path = os.path.join(where, "mount")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nif [ "$*" = "-o rw,remount /boot" ] && [ ! -e %s ]; then\n'
                "  printf '%s' > %s\nfi\nexec %s \"$@\"\n"
                % (CONF, text.replace("\r\n", "\\r\\n"), CONF, shutil.which("mount")))
    os.chmod(path, 0o755)
    return {"PATH": where + ":" + os.environ["PATH"]}


def fresh_box(box, settings=None):
    """No saved files, an empty stand-in log once the daemon is up."""
    for path in (CONF, BOOT_CONFIG, "/boot/identity.public", "/boot/identity.secret"):
        if os.path.exists(path):
            os.unlink(path)
    d = start_daemon(box, settings or {})
    open(STANDIN_LOG, "w").close()
    return d


def display_listener():
    return udp_socket(5255, timeout=0.2)


def words(sock):
    out = []
    while True:
        try:
            out.append(sock.recv(100).decode())
        except OSError:
            return out
