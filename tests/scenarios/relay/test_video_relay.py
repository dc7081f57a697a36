"""The daemon relays what it finds in the ring to the apps (kind-1 pieces), the
TCP client on port 5252 and the UDP restream receivers."""
import subprocess
import time

from box import fixture, wait_for
from box import testtool as tool
from relaylib import APP_PORT, VIDEO_PORT, App, Collector, Ring, TcpClient, pattern, start_daemon

RESTREAM = dict(stream_udp_enabled=1, stream_udp_blocksize=1316)


def ffprobe_frames(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                        "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return r.stdout.strip()


def test_clip_reaches_media_app_tcp_client_and_restream_receivers(box, tmp_path):
    rx1, rx2 = Collector(), Collector()
    d = start_daemon(box, stream_udp_clients=f"127.0.0.1:{rx1.port},127.0.0.1:{rx2.port}", **RESTREAM)
    media, quiet = App(), App(no_media=True)
    tcp = TcpClient()
    assert d.wait_log("TCP server: Client connected with ip address: 127.0.0.1")
    assert d.wait_log("New client connected from 127.0.0.1:%d (no video/audio)" % quiet.port)

    clip = open(fixture("clip1280x720.h264"), "rb").read()
    w = subprocess.run([tool("ringwriter"), "--fps", "60", fixture("clip1280x720.h264")],
                       capture_output=True, text=True, timeout=120)
    assert w.returncode == 0, w.stderr
    assert wait_for(lambda: media.kind_bytes[1] >= len(clip) and len(tcp.data) >= len(clip)
                    and rx1.total >= len(clip) and rx2.total >= len(clip), 30)
    assert "Video found" in d.stderr_text()

    outputs = {"app": media.video(), "tcp": bytes(tcp.data)}
    for name, rx in (("rx1", rx1), ("rx2", rx2)):
        grams = rx.snapshot()
        assert {src for _, _, src in grams} == {("127.0.0.1", VIDEO_PORT)}
        assert max(len(g) for _, g, _ in grams) == 1316
        outputs[name] = b"".join(g for _, g, _ in grams)
    for name, data in outputs.items():
        assert data == clip, name
        path = tmp_path / f"{name}.h264"
        path.write_bytes(data)
        assert ffprobe_frames(str(path)) == "1280,720,48", name
    assert all(len(p) <= 1300 for p in media.payloads(1))
    assert quiet.packets(1) == [] and quiet.status() is not None


def test_piece_sizes_for_apps_tcp_and_restream(box):
    rx1, rx2 = Collector(), Collector()
    d = start_daemon(box, stream_udp_clients=f"127.0.0.1:{rx1.port},127.0.0.1:{rx2.port}", **RESTREAM)
    app = App()
    tcp = TcpClient()
    assert d.wait_log("TCP server: Client connected")
    assert app.wait_status(0, 4)
    ring = Ring()

    unit = pattern(2601, 1)
    ring.put(unit)
    assert wait_for(lambda: len(app.packets(1)) == 3)
    # Whole datagrams as the app sees them: header plus payload.
    sizes = [len(g) for _, g, src in app.snapshot() if src[1] == APP_PORT and g[1] == 1]
    assert sizes == [1312, 1312, 13]
    assert app.video() == unit
    assert wait_for(lambda: bytes(tcp.data) == unit)

    assert wait_for(lambda: rx1.total == rx2.total == 2601)
    rx1.clear(), rx2.clear()
    unit = pattern(5000, 2)
    ring.put(unit)
    for rx in (rx1, rx2):
        assert wait_for(lambda: len(rx.snapshot()) == 4)
        grams = rx.snapshot()
        assert [len(g) for _, g, _ in grams] == [1316, 1316, 1316, 1052]
        assert {src for _, _, src in grams} == {("127.0.0.1", VIDEO_PORT)}
        assert b"".join(g for _, g, _ in grams) == unit
    assert wait_for(lambda: app.video() == pattern(2601, 1) + unit)


def test_out_of_range_block_size_is_reported_not_looped(box):
    rx = Collector()
    d = start_daemon(box, stream_udp_enabled=1, stream_udp_blocksize=0,
                     stream_udp_clients=f"127.0.0.1:{rx.port}")
    app = App()
    assert app.wait_status(0, 4)
    ring = Ring()
    for i in range(3):
        ring.put(pattern(3000, i))
    assert wait_for(lambda: len(app.video()) == 9000)
    assert d.stderr_text().count("Restream block size 0 out of range, no restream") == 1
    time.sleep(0.2)
    assert rx.snapshot() == []
