"""The source servers: the camera client's records to the apps, the movement
mode to the client, audio to the media apps."""
import socket
import time

from box import wait_for
from relaylib import AUDIO_PORT, MIRROR_PORT, App, CameraClient, Collector, start_daemon

TELEMETRY = b"\x07camera_detected=1,camera_model=OT110,camera_mode=0,"


def test_records_reach_every_app_and_the_mirror_and_data_status(box):
    mirror = Collector(MIRROR_PORT)
    d = start_daemon(box)
    apps = [App(), App(no_media=True)]
    assert apps[0].wait_status(39, 0)
    cam = CameraClient()
    status_record = bytes([6, 0]) + bytes(range(40))
    cam.send(TELEMETRY)
    cam.send(status_record)
    assert d.wait_log("Data found")
    for app in apps:
        assert wait_for(lambda: app.payloads(0, 7) == [TELEMETRY] and app.payloads(0, 6) == [status_record])
        assert app.wait_status(39, 1)
    assert wait_for(lambda: any(g[12:] == TELEMETRY and g[:2] == b"R\x00" for _, g, _ in mirror.snapshot()))

    # Silence for more than two seconds: the link is lost.
    assert apps[0].wait_status(39, 0, timeout=15)
    assert d.wait_log("Data lost")


def test_oversized_record_is_dropped_whole(box):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    cam = CameraClient()
    cam.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    cam.send(b"\x07" + b"a" * 60000)
    cam.send(b"\x07" + b"b" * 59999)
    assert d.wait_log("payload len too big: 60001 bytes from 127.0.0.1:%d" % cam.port)
    assert wait_for(lambda: len(app.payloads(0, 7)) == 1)
    assert app.payloads(0, 7) == [b"\x07" + b"b" * 59999]


def movement_commands(cam):
    return [d for _, d in cam.received() if d.startswith(b'!{"cmd":"set","name":"movement"')]


def test_movement_mode_every_second_while_the_client_is_heard(box):
    d = start_daemon(box, gimbal_movement_type=1)
    cam = CameraClient()
    time.sleep(1.5)
    assert cam.received() == []  # nobody to tell yet
    cam.send(TELEMETRY)
    assert wait_for(lambda: len(movement_commands(cam)) >= 1, 2.5)
    assert movement_commands(cam)[0] == (
        b'!{"cmd":"set","name":"movement","param":"","value":"abs","value2":"","value3":""}')
    # Keep the client heard for about three seconds.
    for _ in range(6):
        time.sleep(0.5)
        cam.send(TELEMETRY)
    heard = movement_commands(cam)
    assert 3 <= len(heard) <= 5
    # Silent client: lost after two seconds, then nothing more is sent.
    assert d.wait_log("Data lost", timeout=5)
    time.sleep(0.3)  # the command sent in the same pass as the loss is still on its way
    n = len(movement_commands(cam))
    time.sleep(2.2)
    assert len(movement_commands(cam)) == n


def test_relative_movement_mode(box):
    start_daemon(box, gimbal_movement_type=0)
    cam = CameraClient()
    cam.send(TELEMETRY)
    assert wait_for(lambda: movement_commands(cam), 2.5)
    assert b'"value":"rel"' in movement_commands(cam)[0]


def send_audio(payload):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    s.sendto(payload, ("127.0.0.1", AUDIO_PORT))
    s.close()


def test_audio_goes_to_media_apps_as_kind_2(box):
    d = start_daemon(box, audio_enabled=1)
    media, quiet = App(), App(no_media=True)
    assert quiet.wait_status(0, 4) and media.wait_status(0, 4)
    send_audio(b"\xff\xf1" + bytes(300))
    send_audio(bytes(60001))
    send_audio(b"\xff\xf1" + bytes(60000 - 2))
    assert d.wait_log("Audio found")
    assert wait_for(lambda: len(media.payloads(2)) == 2)
    assert [len(p) for p in media.payloads(2)] == [302, 60000]
    assert "payload len too big: 60001 bytes from 127.0.0.1:" in d.stderr_text()
    assert quiet.packets(2) == []
    assert d.wait_log("Audio lost", timeout=4)


def test_audio_dropped_while_disabled_but_sender_followed(box):
    d = start_daemon(box, audio_enabled=0)
    media = App()
    assert media.wait_status(0, 4)
    send_audio(b"\xff\xf1" + bytes(300))
    assert d.wait_log("Audio found")
    assert d.wait_log("Audio lost", timeout=4)
    assert media.packets(2) == []


def test_sources_heard_again_after_their_loss_are_served_again(box):
    # The movement and audio check threads sleep while their sender is lost;
    # the sender's return must wake them, or the second loss goes unnoticed.
    d = start_daemon(box, gimbal_movement_type=1, audio_enabled=1)
    media = App()
    assert media.wait_status(0, 4)
    cam = CameraClient()
    for round_ in (1, 2):
        sent = len(movement_commands(cam))
        cam.send(TELEMETRY)
        send_audio(b"\xff\xf1" + bytes([round_]) * 100)
        assert wait_for(lambda: d.stderr_text().count("Data found") == round_)
        assert wait_for(lambda: d.stderr_text().count("Audio found") == round_)
        assert media.wait_status(39, 1)
        assert wait_for(lambda: len(media.payloads(2)) == round_)
        assert wait_for(lambda: len(movement_commands(cam)) > sent, 5)
        assert wait_for(lambda: d.stderr_text().count("Data lost") == round_, 10)
        assert wait_for(lambda: d.stderr_text().count("Audio lost") == round_, 10)
        assert media.wait_status(39, 0)
