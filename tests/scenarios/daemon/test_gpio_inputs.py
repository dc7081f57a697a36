"""The GPIO record inputs and the shot button on the simulated backend: levels
are files in $GPIO_SIM_DIR, a missing file reads high (not pressed)."""
import os
import socket
import time

from box import udp_socket, wait_for
from daemon_app import Mirror, fresh_status, start_daemon

SIM = os.environ.get("GPIO_SIM_DIR", "/run/gpio-sim")
RECORDER_FLAG = "/run/orvanta/recorder-enabled"


def level(pin, value):
    with open(os.path.join(SIM, str(pin)), "w") as f:
        f.write(str(value))


def clear_levels():
    for f in os.listdir(SIM):
        os.unlink(os.path.join(SIM, f))


def recording_bit(mirror, on, timeout=5.0):
    return fresh_status(mirror, lambda s: (s["outputs"] & 1) == on, timeout)


def daemon(box, settings):
    """Starts the daemon and returns it with a mirror once its loop runs: the
    buttons' start-up state is taken just before, so a press must come after."""
    mirror = Mirror()
    # A USB place without a drive runs no mount command: passes keep their 100 ms pace.
    d = start_daemon(box, {"recording_place": 2, **settings})
    assert mirror.statuses_until(1, 5.0)
    return d, mirror


def update_lines(d, value):
    line = ('config_update: {"cmd":"updateconfig","param":"rec","value":"%s","value2":"","value3":""}'
            % value)
    return d.stderr_text().count(line + "\n")


def test_level_trigger_follows_the_pin(box):
    clear_levels()
    d, mirror = daemon(box, {"recording_gpio": 17})
    assert open(os.path.join(SIM, "17.mode")).read() == "input pull-up"
    assert not os.path.exists(os.path.join(SIM, "0.mode"))
    assert recording_bit(mirror, 0)
    level(17, 0)
    assert recording_bit(mirror, 1)
    assert wait_for(lambda: os.path.exists(RECORDER_FLAG), 2)
    assert "reapclients" in box.standin_calls()
    # Held low: switched on once, not again.
    time.sleep(1.0)
    assert update_lines(d, 1) == 1
    level(17, 1)
    assert recording_bit(mirror, 0)
    assert wait_for(lambda: not os.path.exists(RECORDER_FLAG), 2)
    assert update_lines(d, 0) == 1


def test_toggle_button_flips_recording(box):
    clear_levels()
    d, mirror = daemon(box, {"recording_btn_gpio": 22})
    level(22, 0)
    assert recording_bit(mirror, 1)
    time.sleep(0.8)   # held: no second flip
    assert recording_bit(mirror, 1)
    level(22, 1)
    time.sleep(0.8)
    level(22, 0)
    assert recording_bit(mirror, 0)
    assert (update_lines(d, 1), update_lines(d, 0)) == (1, 1)


def test_shot_button_shoots_once_per_press(box):
    clear_levels()
    d, _ = daemon(box, {"shot_btn_gpio": 27})
    level(27, 0)
    assert d.wait_log("MAKE A SHOT\n", 5)
    time.sleep(0.8)
    assert d.stderr_text().count("MAKE A SHOT\n") == 1
    level(27, 1)
    time.sleep(0.8)
    level(27, 0)
    assert wait_for(lambda: d.stderr_text().count("MAKE A SHOT\n") == 2, 5)


def test_shot_button_does_nothing_while_recording(box):
    clear_levels()
    level(27, 1)
    d, _ = daemon(box, {"shot_btn_gpio": 27, "recording_enabled": 1})
    level(27, 0)
    time.sleep(1.0)
    assert "MAKE A SHOT" not in d.stderr_text()


def test_shot_button_sends_the_shot_command_to_the_camera_client(box):
    clear_levels()
    d, _ = daemon(box, {"shot_btn_gpio": 27})
    # A camera client is heard on the data port; commands go back to its address.
    client = udp_socket(timeout=0.2)
    telemetry = b"\x07camera_detected=1,"
    commands = []

    def heard_for(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.sendto(telemetry, ("127.0.0.1", 5000))
            try:
                while True:
                    commands.append(client.recv(70000))
            except socket.timeout:
                pass

    heard_for(0.5)
    level(27, 0)
    heard_for(1.5)
    shots = [c for c in commands if b'"shot"' in c]
    assert shots == [b'!{"cmd":"shot","param":""}']
    assert len(shots[0]) == 26
    assert d.stderr_text().count("MAKE A SHOT\n") == 1


def test_a_daemon_without_pigpio_says_once_that_no_pin_is_read(box):
    # The tests' build has no pigpio: its daemon must not pass for one that reads the board's pins.
    clear_levels()
    d, mirror = daemon(box, {"recording_btn_gpio": 22})
    assert mirror.statuses_until(10, 5.0)
    text = d.stderr_text()
    said = f"Built without pigpio: the board's GPIO inputs are not read (simulated levels in {SIM})\n"
    assert text.count(said) == 1, text
    assert text.index(said) < text.index("GPIO subsystem init done\n")
