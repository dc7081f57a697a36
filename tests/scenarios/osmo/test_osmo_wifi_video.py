"""osmo-wifi-video against a UDT camera on loopback: the preamble and the
camera's pieces in the ring, the same stream to a phone app on the UDT bridge,
the NAT rule, and the exits on a silent or stuttering camera."""
import json
import os
import subprocess
import time

import pytest

from box import fixture, framed_slots, scaled, wait_for
from box import testtool as tool_path

PROGRAM = "cams/osmo-wifi-video"
CAMERA_PORT = "9001"  # the box's own bridge listens on 9000
# Milliseconds between the clip's pieces. Nothing waits for a slow reader: the
# ring keeps 200 slots (a reader stalled that long is lapped), and what the
# phone has not taken is gone when the program ends 6 s after the clip. The
# slowed build's readers keep up only with a camera slowed as much.
CLIP_GAP_MS = int(scaled(3))


def start_camera(box, path, piece, gap_ms, hold_s, delay_ms=0, go_file=None):
    cam = box.start(tool_path("udtosmo"), "camera", CAMERA_PORT, path, str(piece), str(gap_ms), str(hold_s),
                    str(delay_ms), *([go_file] if go_file else []))
    assert cam.wait_log("listening\n", timeout=10), cam.stderr_text()
    return cam


def start_video(box, *extra):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(PROGRAM, "--host", "127.0.0.1", "--port", CAMERA_PORT, "-v", *extra)


def start_quiet_video(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(PROGRAM, "--host", "127.0.0.1", "--port", CAMERA_PORT)


def test_preamble_pieces_and_phone_get_the_clip(box, tmp_path):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/ap.iface", "w") as f:
        f.write("wlan0\n")
    box.standin_answer("iptables", rc=1, sub="-C")
    clip_path = fixture("clip1280x720.h264")
    clip = open(clip_path, "rb").read()
    ring_out = str(tmp_path / "ring.h264")
    reader = box.start(tool_path("ringreader"), "--id", "2", "--framed", "--idle-ms", str(int(scaled(12) * 1000)),
                       stdout=open(ring_out, "wb"))
    assert reader.wait_log("Init frame buffer for transcoding", timeout=10), reader.stderr_text()

    go = str(tmp_path / "go")
    cam = start_camera(box, clip_path, 1200, CLIP_GAP_MS, 30, go_file=go)
    video = start_video(box)
    assert cam.wait_log("client\n", timeout=15), video.stderr_text()
    assert video.wait_log("Server is ready at port: 9000\n", timeout=10), video.stderr_text()
    phone_out = str(tmp_path / "phone.h264")
    phone = box.start(tool_path("udtosmo"), "phone", "9000", phone_out, str(int(scaled(60))))
    assert phone.wait_log("connected\n", timeout=5), phone.stderr_text()
    assert video.wait_log("DJI Go connected 127.0.0.1:", timeout=5), video.stderr_text()
    open(go, "w").close()  # the clip starts once the phone is in

    assert cam.wait_log("sent ", timeout=60), cam.stderr_text()
    # The camera stays connected and silent: six quiet seconds end the receiver.
    assert video.wait(timeout=20) == 10, video.stderr_text()
    assert "Too much long timeouts, exiting\n" in video.stderr_text()
    assert reader.wait(timeout=20) == 0, reader.stderr_text()

    slots = framed_slots(ring_out)
    first = slots[0]  # the preamble in a slot of its own, then the camera's bytes unchanged
    assert len(first) == 478
    assert b"".join(slots[1:]) == clip
    assert max(len(s) for s in slots[1:]) <= 1300  # one receive of at most 1300 bytes per slot
    probe = str(tmp_path / "preamble.h264")
    open(probe, "wb").write(first)
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", probe],
                         capture_output=True, text=True, check=True).stdout
    s = json.loads(out)["streams"][0]
    assert (s["codec_name"], s["width"], s["height"], s["nb_read_frames"]) == ("h264", 1280, 720, "1")

    # The phone has the whole clip, all of it forwarded before the end.
    assert wait_for(lambda: os.path.getsize(phone_out) == len(clip), 10), os.path.getsize(phone_out)
    assert open(phone_out, "rb").read() == clip
    assert "DJI Go client dropped" not in video.stderr_text()
    rule = "-t nat -i wlan0 -p udp -d 127.0.0.1 --dport 9001 -j REDIRECT --to-ports 9000"
    assert f"iptables -I PREROUTING {rule}" in box.standin_calls()


@pytest.mark.parametrize("verbose", [True, False], ids=["verbose", "quiet"])
def test_stuttering_camera_ends_with_2(box, tmp_path, verbose):
    """Pieces 400 ms apart, each gap beyond the 200-ms limit. A slowed
    receiver would have to hold one piece back by 200 ms to make a short gap
    (which starts the count again); the camera sends enough for a fresh run
    of eleven after that. The watchdog's 1-s ticks meanwhile find the last
    piece younger than 200 ms every other tick, so they never count six in a
    row while pieces come (with 250 ms, a multiple of it, every tick could
    fall late in a gap)."""
    piece_file = str(tmp_path / "pieces")
    open(piece_file, "wb").write(bytes(range(100)) * 40)
    cam = start_camera(box, piece_file, 100, 400, 10)
    video = start_video(box) if verbose else start_quiet_video(box)
    assert cam.wait_log("client\n", timeout=15), video.stderr_text()
    assert video.wait(timeout=30) == 2, video.stderr_text()
    # The count is verbose; why the receiver ends is said either way.
    assert ("long delta counter 11\n" in video.stderr_text()) == verbose, video.stderr_text()
    lines = video.stderr_text().splitlines()
    assert "long delta, exiting" in lines, video.stderr_text()
    # Only the watchdog's verbose tick may still come as the process ends.
    after = lines[lines.index("long delta, exiting") + 1:]
    assert all(line.startswith("Long timeout") for line in after), video.stderr_text()


def test_steady_slow_pieces_do_not_end_it(box, tmp_path):
    piece_file = str(tmp_path / "pieces")
    open(piece_file, "wb").write(bytes(100) * 20)
    cam = start_camera(box, piece_file, 100, 150, 10)
    video = start_video(box)
    assert cam.wait_log("client\n", timeout=15), video.stderr_text()
    assert cam.wait_log("sent 2000\n", timeout=20), cam.stderr_text()
    time.sleep(0.5)
    assert video.running(), video.stderr_text()
    assert "long delta, exiting" not in video.stderr_text()


def test_camera_closing_the_link_ends_with_1(box, tmp_path):
    piece_file = str(tmp_path / "pieces")
    open(piece_file, "wb").write(bytes(range(100)) * 5)
    cam = start_camera(box, piece_file, 100, 10, 0)
    video = start_video(box)
    assert cam.wait_log("sent 500\n", timeout=20), video.stderr_text()
    assert video.wait(timeout=20) == 1, video.stderr_text()
    assert "error reading stream (recv_len = -1)\n" in video.stderr_text()
    assert "Too much long timeouts" not in video.stderr_text()


def test_no_camera_ends_with_1(box):
    video = start_video(box)
    assert video.wait(timeout=30) == 1, video.stderr_text()
    assert "\nerror: " in video.stderr_text()
    assert "Server is ready" not in video.stderr_text()


# /run/orvanta/ap.iface as the NAT rule's interface: None for no file.
@pytest.mark.parametrize("ap_iface", [None, "", "\n"])
def test_routes_pinned_and_no_nat_rule_without_an_access_point(box, tmp_path, ap_iface):
    os.makedirs("/run/orvanta", exist_ok=True)
    if ap_iface is not None:
        with open("/run/orvanta/ap.iface", "w") as f:
            f.write(ap_iface)
    piece_file = str(tmp_path / "pieces")
    open(piece_file, "wb").write(bytes(100))
    start_camera(box, piece_file, 100, 0, 30)
    video = start_video(box, "-i", "wlan1")
    # The bridge listens all the same.
    assert video.wait_log("Server is ready at port: 9000\n", timeout=15), video.stderr_text()
    calls = box.standin_calls()
    assert calls[:3] == ["ip route del 192.168.1.3", "ip route delete 127.0.0.1/32 dev wlan1",
                         "ip route add 127.0.0.1/32 dev wlan1"], calls
    assert not [c for c in calls if c.startswith("iptables")], calls
    assert video.running()


def test_a_second_phone_takes_the_stream_from_the_first(box, tmp_path):
    clip_path = fixture("clip1280x720.h264")
    clip = open(clip_path, "rb").read()
    go = str(tmp_path / "go")
    cam = start_camera(box, clip_path, 1200, CLIP_GAP_MS, 30, go_file=go)
    video = start_video(box)
    assert video.wait_log("Server is ready at port: 9000\n", timeout=15), video.stderr_text()
    outs = [str(tmp_path / "phone1.h264"), str(tmp_path / "phone2.h264")]
    for n, out in enumerate(outs, 1):
        phone = box.start(tool_path("udtosmo"), "phone", "9000", out, str(int(scaled(60))))
        assert phone.wait_log("connected\n", timeout=5), phone.stderr_text()
        assert wait_for(lambda: video.stderr_text().count("DJI Go connected 127.0.0.1:") == n), \
            video.stderr_text()
    assert video.running()
    open(go, "w").close()
    assert cam.wait_log("sent ", timeout=60), cam.stderr_text()
    assert wait_for(lambda: os.path.getsize(outs[1]) == len(clip), 20), os.path.getsize(outs[1])
    assert open(outs[1], "rb").read() == clip
    assert os.path.getsize(outs[0]) == 0
    # The takeover ended nothing: the program ends only by its rule of 6 s of
    # camera silence after the clip (the camera holds the link silent).
    assert video.wait(timeout=20) == 10, video.stderr_text()
    assert "Too much long timeouts, exiting\n" in video.stderr_text()
    assert "DJI Go client dropped" not in video.stderr_text()


USAGE = ("DJI Osmo video receiver\nUsage:\n-i | --iface=<interface> default wifi0\n"
         "-h | --host=<osmo_host> default 192.168.1.3\n-p | --port=<osmo_port> default 9000\n"
         "-d | --dst-host=<destination_host>\n-s | --dst-port=<destination_port>\n"
         "-o | --stdout send to stdout\n-v | --verbose\n-? | --help - show this help\n")


@pytest.mark.parametrize("args", [["-?"], ["--help"], ["-x", "-?"], ["-v?"]])
def test_help_prints_the_usage_and_ends_with_1(box, args):
    video = box.start(PROGRAM, *args)
    assert video.wait(timeout=10) == 1, video.stderr_text()
    assert USAGE in video.stderr_text()
