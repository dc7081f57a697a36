"""Start-up of the three clients: usage text, a daemon port of 0, the board report."""
import os

import pytest

from fakecam import PROGRAMS

BOARD = "Raspberry Pi 3 Model A Plus Rev 1.0"
USAGE_TAIL = ("-d | --dst-host=<destination_host>\n-s | --dst-port=<destination_port>\n"
              "-v | --verbose\n-? | --help - show this help\n")
POCKET_USAGE = ("DJI Pocket Osmo Wi-Fi receiver\nUsage:\n-i | --iface=<interface> default wifi0\n"
                "-h | --host=<pocketosmo_host> default 192.168.2.1\n-p | --port=<pocketosmo_port> default 9004\n"
                + USAGE_TAIL)
USAGE = {
    "pocket": ("\nPocket Osmo Wi-Fi client\n", POCKET_USAGE),
    "action": ("\nOsmo Action Wi-Fi client\n", POCKET_USAGE),
    "pocket2": ("\nDJI Pocket 2 Wi-Fi client\n",
                "DJI Pocket 2 Wi-Fi receiver\nUsage:\n-i | --iface=<interface> default wifi0\n"
                "-h | --host=<pocket2_host> default 192.168.2.1\n-p | --port=<pocket2_port> default 9004\n"
                + USAGE_TAIL),
}


@pytest.mark.parametrize("variant", ["pocket", "pocket2", "action"])
def test_help_prints_usage_and_board_report(box, variant):
    box.set_board(BOARD)
    os.makedirs("/run/orvanta", exist_ok=True)
    p = box.start(PROGRAMS[variant], "-?")
    assert p.wait(timeout=10) == 1
    title, usage = USAGE[variant]
    assert p.stderr_text() == f"{title}Board model: {BOARD}\nBoard supported\n{usage}"
    with open("/run/orvanta/board_supported") as f:
        assert f.read() == "1"


@pytest.mark.parametrize("variant", ["pocket", "pocket2", "action"])
def test_daemon_port_zero_ends_before_anything_is_set_up(box, variant):
    p = box.start(PROGRAMS[variant], "--host", "127.0.0.1", "-s", "0")
    assert p.wait(timeout=10) == 1
    assert p.stderr_text().endswith("Board supported\nDestination host or port not set\n")
    assert not os.path.exists("/dev/shm/orvanta_framebuffer")


def test_ring_that_cannot_be_set_up_ends_with_2(box):
    os.makedirs("/dev/shm/orvanta_framebuffer")  # in the way of the segment
    try:
        p = box.start(PROGRAMS["pocket"], "--host", "127.0.0.1")
        assert p.wait(timeout=10) == 2
        assert p.stderr_text().endswith("Failed to init telemetry buffer\n")
    finally:
        os.rmdir("/dev/shm/orvanta_framebuffer")
