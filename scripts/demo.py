#!/usr/bin/python3
"""The box at work on a machine without a camera, inside scripts/sandbox.

Writes /boot/orvanta.conf for a DJI Osmo Pocket on Wi-Fi (DEMO_CAMERA=pocket,
the default) or for the Pi camera (DEMO_CAMERA=picam) with the RTSP output on,
and runs the box the way a Pi runs it: orvanta-supervisor starts control-daemon,
the camera client, portwarden, ws-video-server and, for every camera but the
Pi camera, the transcoder stand-in that fills the WebSocket output's ring. The
Pocket is a simulated camera on loopback that streams an H.264 clip and its
telemetry; the Pi camera is the raspivid stand-in, a live test pattern. Then
acts as a phone app, a UDP restream receiver, an RTSP client and two WebSocket
viewers in turn, and reports what reached them, as ffmpeg decodes it (the app's
and the UDP receiver's video is decoded as it arrives and only counts are kept,
so the demo's memory stays flat however long it runs). The RTSP and WebSocket
ports are also offered on Unix sockets under $DEMO_SOCKETS, which scripts/demo
forwards to 127.0.0.1 on the host. The box's logs go to $DEMO_LOGS (scripts/demo:
the build directory's demo-logs), else to /tmp/box-logs; each line begins with
the time. As the sandbox's first process, the demo reaps every orphan of the box.

    scripts/sandbox --tree build/tree -- scripts/demo.py [SECONDS]   (0: until Ctrl-C)
"""
import asyncio
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "scenarios", "lib"))
sys.path.insert(0, os.path.join(ROOT, "tests", "scenarios", "daemon"))

from box import Box, fixture, udp_socket  # noqa: E402
from daemon_app import App  # noqa: E402
from fakecam import FakeCamera, fixture_packets  # noqa: E402
from h264 import read_clip, split_access_units  # noqa: E402

RESTREAM_PORT = 6100
RTSP_PORT = 554
WS_PORT = 8080
LOGS = os.environ.get("DEMO_LOGS", "/tmp/box-logs")
CONF = "/boot/orvanta.conf"

stopping = threading.Event()


def write_conf(settings):
    with open(CONF, "w") as f:
        for key, value in settings.items():
            f.write(f"{key}={value}\r\n")


def watch_command(port):
    """What the README gives a person on the host to watch the RTSP output."""
    return f"ffplay -rtsp_transport tcp rtsp://127.0.0.1:{port}/video"


def log_time():
    """"2026-05-01 14:03:07.250 ": the local time that begins each line of the box's logs."""
    now = time.time()
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d} "


class Decoded:
    """What ffmpeg's decoder says of a stream, one line at a time: the pictures
    by size and the complaints (at -v info it speaks only of faults), counted
    from the stream's first byte on. Its size does not grow with the stream."""

    def __init__(self):
        self.pictures, self.sizes, self.first, self.last = 0, {}, None, None
        self.faults, self.first_fault = 0, None

    def take(self, line):
        size = re.search(r"\bn: *\d+ .* s:(\d+x\d+)", line)
        if size:
            self.pictures += 1
            self.last = size.group(1)
            self.first = self.first or self.last
            self.sizes[self.last] = self.sizes.get(self.last, 0) + 1
        elif re.search(r"\[h264 @|corrupt decoded frame|error while decoding|concealing", line):
            self.faults += 1
            self.first_fault = self.first_fault or re.sub(r"^\[h264 @ [^]]*\] *", "", line.strip())

    def sizes_text(self):
        """"90 at 1280x720, ..." for the sizes of the decoded pictures, in their order."""
        return ", ".join(f"{n} at {size}" for size, n in self.sizes.items())

    def text(self):
        line = f"ffmpeg decoded {self.pictures} pictures" + (f" ({self.sizes_text()})" if self.pictures else "") + \
               f", {self.faults} decoding errors"
        return line + (f" (first: {self.first_fault})" if self.faults else "")


def decode_argv(inputs, seconds=None):
    duration = ["-t", str(seconds)] if seconds else []
    return ["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-threads", "1", *inputs,
            *duration, "-map", "0:v:0", "-vf", "showinfo", "-f", "null", "-"]


def decoded_pictures(inputs, seconds=None, capture=None):
    """What ffmpeg decodes from `inputs` (its input options and URL, or `capture`
    given on its standard input): a Decoded."""
    r = subprocess.run(decode_argv(inputs, seconds), input=capture, capture_output=True,
                       timeout=(seconds or 0) + 30)
    decoded = Decoded()
    for line in r.stderr.decode(errors="replace").splitlines():
        decoded.take(line)
    return decoded


class StreamCheck:
    """An H.264 stream decoded as it arrives: ffmpeg reads it on a pipe, and
    only its byte count and what the decoder says are kept."""

    def __init__(self):
        self.bytes = 0
        self.decoded = Decoded()
        # A session of its own: Ctrl-C ends the demo, which then closes the stream.
        self.ffmpeg = subprocess.Popen(decode_argv(["-f", "h264", "-i", "pipe:0"]), stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.ffmpeg.stderr:
            self.decoded.take(line.decode(errors="replace"))

    def feed(self, data):
        self.bytes += len(data)
        try:
            self.ffmpeg.stdin.write(data)
        except (BrokenPipeError, ValueError):
            pass  # the decoder ended; what it said is kept

    def finish(self):
        """The decoder's last word once the stream is over, as a report text."""
        try:
            self.ffmpeg.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.ffmpeg.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.ffmpeg.kill()
            self.ffmpeg.wait()
        self.reader.join(timeout=5)
        return f"{self.bytes} bytes, " + self.decoded.text()


def rtsp_frames(seconds, port=RTSP_PORT):
    """What an RTSP client decodes at /video during `seconds`: ffmpeg with the
    URL and transport of watch_command. Every complaint of the decoder counts,
    from the first byte on: broken pictures before the stub's first one (a
    client that joins while another one watches the live picture) are what a
    viewer's player shows too."""
    *options, url = watch_command(port).split()[1:]
    return decoded_pictures([*options, "-i", url], seconds)


def websocket_view(seconds, port=WS_PORT):
    """What a browser gets from ws-video-server in `seconds`: its init text, the
    video (the binary messages in a row) and the seconds after the connect at
    which each message arrived."""
    import websockets

    async def view():
        init, video, times = None, bytearray(), []
        async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None, open_timeout=5) as ws:
            connected = time.monotonic()
            end = connected + seconds
            while time.monotonic() < end:
                try:
                    m = await asyncio.wait_for(ws.recv(), timeout=max(0.05, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                if isinstance(m, str):
                    init = init or m
                else:
                    video.extend(m)
                    times.append((time.monotonic() - connected, len(m)))
        return init, bytes(video), times
    try:
        return asyncio.run(view())
    except Exception as e:  # noqa: BLE001 - the report says what went wrong
        return f"no connection ({e.__class__.__name__})", b"", []


BURST_WINDOW = 0.25


def websocket_report(seconds, port=WS_PORT):
    """A WebSocket viewer for `seconds`, its video decoded as the RTSP client's
    is: one report line, and whether it got clean video. The capture's last
    access unit is left out, since the viewer's end may cut it. A viewer's first
    BURST_WINDOW seconds carry about the live rate, one key frame more at most;
    more than twice that is video stored before it connected."""
    init, video, times = websocket_view(seconds, port)
    units = split_access_units(video)
    whole = video[:len(video) - len(units[-1])] if len(units) > 1 else video
    decoded = decoded_pictures(["-f", "h264", "-i", "pipe:0"], capture=whole) if whole else Decoded()
    line = f"init {init or 'none'}, {len(video)} bytes of video in {seconds:g} s, {decoded.text()}"
    first = sum(n for t, n in times if t < BURST_WINDOW)
    if first < len(video) and times[-1][0] > 2 * BURST_WINDOW:
        rate = (len(video) - first) / (times[-1][0] - BURST_WINDOW) * BURST_WINDOW
        line += f", {first} bytes in its first {BURST_WINDOW:g} s against {rate:.0f} per {BURST_WINDOW:g} s " \
                f"later ({first / rate:.1f} times the live rate" + \
                ("; a burst of video stored before it connected)" if first > 2 * rate else ")")
    wrong = [what for what, bad in (("no init text", not (init and init.startswith("{"))),
                                    ("nothing decoded", not decoded.pictures),
                                    ("the decoder complained", decoded.faults)) if bad]
    if wrong:
        line += "; FAILED: " + ", ".join(wrong)
    return line, not wrong, len(video)


def forward_ports(box):
    """Unix sockets outside the box's network namespace lead to its RTSP and WebSocket ports."""
    where = os.environ.get("DEMO_SOCKETS")
    if not where:
        return
    for name, port in (("rtsp", RTSP_PORT), ("ws", WS_PORT)):
        path = os.path.join(where, name + ".sock")
        if os.path.exists(path):
            os.unlink(path)
        subprocess.Popen(["socat", f"UNIX-LISTEN:{path},fork,mode=600", f"TCP:127.0.0.1:{port}"],
                         stderr=subprocess.DEVNULL, start_new_session=True)


def from_host(report):
    """On this machine, outside the box: once the box answers through the forwarded
    ports, the README's RTSP and WebSocket clients; what they got goes to `report`."""
    rtsp_port, ws_port = int(os.environ["DEMO_RTSP_PORT"]), int(os.environ["DEMO_WS_PORT"])
    box_socket = os.path.join(os.environ["DEMO_SOCKETS"], "rtsp.sock")
    decoded, end = Decoded(), time.monotonic() + 120
    while not decoded.pictures and time.monotonic() < end:
        if os.path.exists(box_socket):
            decoded = rtsp_frames(5, rtsp_port)
        if not decoded.pictures:
            time.sleep(1)
    lines = [f"from this machine: {watch_command(rtsp_port)}: "
             + (f"ffmpeg with its URL and transport decoded {decoded.pictures} frames ({decoded.sizes_text()}), "
                f"{decoded.faults} decoding errors" if decoded.pictures
                else "FAILED, ffmpeg with its URL and transport decoded nothing")]
    seen, _, _ = websocket_report(3, ws_port)
    lines.append(f"from this machine: WebSocket viewer at ws://127.0.0.1:{ws_port}/: {seen}")
    with open(report, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


def reap_orphans():
    """In the sandbox's first process, the parent of every orphan of the box:
    the demo runs in a child, which alone waits for its own children, and this
    process reaps every other one as it ends. Returns the demo's exit status;
    in the child, None."""
    demo = os.fork()
    if demo == 0:
        return None
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: os.kill(demo, number))
    while True:
        pid, status = os.wait()
        if pid == demo:
            return os.waitstatus_to_exitcode(status)


def stamp_lines(source, path):
    """Copies the lines of the pipe `source` into the file at `path`, each behind the time."""
    with open(path, "ab") as out:
        for line in source:
            out.write(log_time().encode() + line)
            out.flush()


def main():
    if sys.argv[1:2] == ["--from-host"]:
        return from_host(sys.argv[2])
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else 0.0
    if not os.environ.get("ORV_TREE"):
        sys.exit("demo.py runs inside scripts/sandbox (use: make demo)")
    if os.getpid() == 1:
        status = reap_orphans()
        if status is not None:
            return status
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    box = Box()
    box.reset()
    os.makedirs("/run/orvanta", exist_ok=True)
    os.makedirs(LOGS, exist_ok=True)

    picam = os.environ.get("DEMO_CAMERA", "pocket") == "picam"
    settings = {
        "app_type": 9 if picam else 4,
        "device_name": '"Orvanta demo"',
        "camera_iface": "int",
        "stream_udp_enabled": 1,
        "stream_udp_clients": f"127.0.0.1:{RESTREAM_PORT}",
        "stream_udp_blocksize": 1316,
        "rtsp_server_enabled": 1,
    }
    write_conf(settings)
    with open("/tmp/fakestub.h264", "wb") as f:
        f.write(read_clip(fixture("stub320x240.h264")))
    cam = None if picam else FakeCamera("pocket")
    camera_args = [] if picam else ["--camera-host=127.0.0.1", f"--camera-port={cam.port}"]
    sup = subprocess.Popen([os.path.join(box.tree, "bin", "orvanta-supervisor"), f"--log-dir={LOGS}", *camera_args],
                           stderr=subprocess.PIPE, start_new_session=True)
    sup_log = threading.Thread(target=stamp_lines, args=(sup.stderr, os.path.join(LOGS, "orvanta-supervisor.log")),
                               daemon=True)
    sup_log.start()
    forward_ports(box)
    try:
        if picam:
            print("== orvanta-supervisor runs the box for the Raspberry Pi camera (configuration in /boot/orvanta.conf)")
            print("== picam-client reads raspivid (here a stand-in drawing a live test pattern)")
        else:
            print("== orvanta-supervisor runs the box for a DJI Osmo Pocket on Wi-Fi (configuration in /boot/orvanta.conf)")
            if not cam.wait_client(timeout=20):
                print("pocket-wifi-client did not reach the simulated camera")
                return 1
            print(f"== pocket-wifi-client linked to the simulated camera on 127.0.0.1:{cam.port}")
            units = split_access_units(read_clip(fixture("clip1280x720.h264")))

            def stream():
                while not stopping.is_set():
                    cam.clear()  # what the client sent; only its address is needed
                    cam.send_data(fixture_packets("pocket"))
                    cam.send_units(units, fps=30, close=False)
            threading.Thread(target=stream, daemon=True).start()
            print("== the camera streams a 1280x720 clip at 30 fps" +
                  (f" for about {seconds:.0f} s" if seconds else " until Ctrl-C"))
        if os.environ.get("DEMO_SOCKETS"):
            print(f"== from this machine: {watch_command(os.environ.get('DEMO_RTSP_PORT', '8554'))}"
                  f"  (WebSocket: ws://127.0.0.1:{os.environ.get('DEMO_WS_PORT', '8080')}/)")

        app = App()
        app.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        reply = None
        for _ in range(20):
            reply = app.discovery(timeout=0.5)
            if reply or stopping.is_set():
                break
        if reply:
            print(f"== app discovered the box: \"{reply['payload'][4:44].decode(errors='replace').rstrip()}\"")
        app.hello()

        restream = udp_socket(RESTREAM_PORT, timeout=0.2)
        restream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        restream_video = StreamCheck()

        def receive_restream():
            while not stopping.is_set():
                try:
                    restream_video.feed(restream.recv(70000))
                except socket.timeout:
                    pass
        restream_thread = threading.Thread(target=receive_restream, daemon=True)
        restream_thread.start()

        results = {}

        video = StreamCheck()

        def probe_outputs():
            # Once the video reaches the app, the outputs have it too.
            end = time.monotonic() + 30
            while not video.bytes and time.monotonic() < end and not stopping.is_set():
                time.sleep(0.2)
            time.sleep(1)
            rtsp = rtsp_frames(5)
            results["rtsp"] = (f"{rtsp.pictures} frames decoded, first {rtsp.first} (portwarden's stub), "
                               f"live {rtsp.last}, {rtsp.faults} decoding errors" +
                               (f" (first: {rtsp.first_fault})" if rtsp.faults else "")) \
                if rtsp.pictures else "nothing decoded"
            results["ws"], results["ws clean"], _ = websocket_report(3)
            # The first viewer's leave ends the transcoder; the supervisor starts it again.
            time.sleep(5)
            results["ws2 text"], results["ws2 clean"], results["ws2"] = websocket_report(3)
        prober = threading.Thread(target=probe_outputs, daemon=True)
        prober.start()

        # A second app that takes no media counts the status packets and the telemetry:
        # the media app's socket is busy with video.
        control = App()
        control.hello(no_media=True)
        counts = {"statuses": 0, "telemetry": None}

        def receive_control():
            while not stopping.is_set():
                p = control.receive(timeout=0.2)
                if p and p["kind"] == 0 and p["payload"][:1] == b"\x04":
                    counts["statuses"] += 1
                elif p and p["kind"] == 0 and p["payload"][:1] == b"\x07":
                    counts["telemetry"] = p["payload"][1:].decode(errors="replace")
        threading.Thread(target=receive_control, daemon=True).start()

        start = time.monotonic()
        next_hello = start + 1
        next_report = start + 10
        while not stopping.is_set() and (not seconds or time.monotonic() - start < seconds):
            now = time.monotonic()
            if now >= next_hello:
                app.hello()  # apps repeat their hello; a silent app is dropped after 10 s
                control.hello(no_media=True)
                next_hello += 1
            if not seconds and now >= next_report:
                print(f"   {now - start:.0f} s: {counts['statuses']} status packets, {video.bytes} bytes of video "
                      f"at the app, {restream_video.bytes} at the restream receiver")
                next_report += 10
            p = app.receive(timeout=0.2)
            if p and p["kind"] == 1:
                video.feed(p["payload"])
        elapsed = time.monotonic() - start
        stopping.set()
        app.bye()
        control.bye()
        prober.join(timeout=30)
        restream_thread.join(timeout=2)
        print()
        statuses, telemetry = counts["statuses"], counts["telemetry"]
        print(f"app: {statuses} status packets in {elapsed:.0f} s")
        print(f"app: camera telemetry: {telemetry[:160] + '...' if telemetry else 'none'}")
        print(f"app: relayed video of {video.finish()}")
        print(f"UDP restream receiver: {restream_video.finish()}")
        print(f"RTSP client at /video: {results.get('rtsp', 'not probed')}")
        print(f"WebSocket viewer: {results.get('ws', 'not probed')}")
        print(f"second WebSocket viewer, 5 s after the first left: {results.get('ws2 text', 'not probed')}")
        clean = all(results.get(k, True) for k in ("ws clean", "ws2 clean"))
        return 0 if statuses > 0 and video.bytes and results.get("ws2", 1) > 0 and clean else 1
    finally:
        stopping.set()
        sup.send_signal(signal.SIGTERM)
        try:
            sup.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(sup.pid, signal.SIGKILL)
            sup.wait()
        sup_log.join(timeout=5)
        print()
        with open(os.path.join(LOGS, "orvanta-supervisor.log"), errors="replace") as f:
            print("---- orvanta-supervisor")
            print("\n".join(f.read().splitlines()[-12:]))


if __name__ == "__main__":
    sys.exit(main())
