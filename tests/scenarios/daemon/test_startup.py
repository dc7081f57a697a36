"""control-daemon start-up: message order, slow boards, the wired network
commands and a taken app port."""
import socket

import pytest

from box import wait_for
from daemon_app import DAEMON, start_daemon, write_config

# Lines of the start-up sequence; anything a server logs on its own is not part of it.
STARTUP_WORDS = ("Orvanta-VX", "Loading config", "Board model", "SLOW CPU", "Init ",
                 "init done", "init failed", "GPIO subsystem", "Failed to init GPIO")


def startup_lines(text):
    return [l for l in text.splitlines() if any(w in l for w in STARTUP_WORDS)]


FULL_BOARD = [
    "Orvanta-VX v.0.8.19",
    "Loading config file... failed",
    "Board model: Raspberry Pi 4 Model B Rev 1.4",
    "Init RC",
    "Init RC done",
    "Init UDP server",
    "Init UDP done",
    "Init TCP server",
    "Init TCP done",
    "Init video source server",
    "Init video source",
    "Init frame buffer 60003624 bytes",
    "Init frame buffer for transcoding 13003624 bytes",
    "Video source server init done",
    "Init audio source server",
    "Init audio source",
    "Audio source server init done",
    "Init data source server",
    "Data source server init done",
    "Init internal camera source server",
    "Init internal camera source server done",
    "Init file transfer",
    "File transfer init done",
    "GPIO subsystem init done",
]

SLOW_BOARD = [
    "Orvanta-VX v.0.8.19",
    "Loading config file... done",
    "Board model: Raspberry Pi Zero W Rev 1.1",
    "SLOW CPU!",
    "Init UDP server",
    "Init UDP done",
    "Init TCP server",
    "Init TCP done",
    "Init data source server",
    "Data source server init done",
    "Init file transfer",
    "File transfer init done",
    "GPIO subsystem init done",
]


def test_startup_sequence_without_configuration(box):
    d = start_daemon(box)
    assert startup_lines(d.stderr_text()) == FULL_BOARD
    assert d.running()


def test_startup_sequence_on_a_slow_board(box):
    box.set_board("Raspberry Pi Zero W Rev 1.1")
    d = start_daemon(box, {"device_name": '"Zero box"'})
    assert startup_lines(d.stderr_text()) == SLOW_BOARD
    assert d.running()


def network_calls(box):
    return [c for c in box.standin_calls() if c.split()[0] in ("ip", "ifconfig", "dhcpcd")]


STATIC = ["dhcpcd --release eth0", "ifconfig eth0 {ip} netmask {mask} up",
          "ip route add dev eth0 default"]
STATIC_WITHOUT_ADDRESS = ["dhcpcd --release eth0", "ip route add dev eth0 default"]
DHCP = ["ip addr flush dev eth0", "ip route delete default", "dhcpcd --background --timeout 0 --rebind eth0"]


@pytest.mark.parametrize("settings,expected", [
    (None, DHCP),
    ({"eth_static_ip_enabled": 0, "eth_static_ip": "10.1.2.3"}, DHCP),
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "192.168.1.100", "eth_static_mask": "255.255.0.0"},
     [c.format(ip="192.168.1.100", mask="255.255.0.0") for c in STATIC]),
    # An empty mask in the file loads as 255.255.255.0.
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "10.0.0.7", "eth_static_mask": ""},
     [c.format(ip="10.0.0.7", mask="255.255.255.0") for c in STATIC]),
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "10.0.0.7;reboot", "eth_static_mask": "255.0.0.0"},
     STATIC_WITHOUT_ADDRESS),
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "10.0.0.256", "eth_static_mask": "255.0.0.0"},
     STATIC_WITHOUT_ADDRESS),
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "10.0.0.7", "eth_static_mask": "255.0.0.0$(reboot)"},
     STATIC_WITHOUT_ADDRESS),
    ({"eth_static_ip_enabled": 1, "eth_static_ip": "10.0.0", "eth_static_mask": "255.0.0.0"},
     STATIC_WITHOUT_ADDRESS),
], ids=["no-config", "dhcp", "static", "static-default-mask", "address-with-command",
        "address-out-of-range", "mask-with-command", "three-part-address"])
def test_wired_network_commands(box, settings, expected):
    if settings is not None:
        write_config(settings)
    start_daemon(box)
    assert network_calls(box) == expected
    assert "reboot" not in [c.split()[0] for c in box.standin_calls()]


@pytest.mark.parametrize("kind,port,step,failed", [
    (socket.SOCK_DGRAM, 5252, "Init UDP server", "UDP server init failed"),
    (socket.SOCK_STREAM, 5252, "Init TCP server", "TCP server init failed"),
    (socket.SOCK_DGRAM, 5001, "Init video source server", "Video source server init failed"),
    (socket.SOCK_DGRAM, 5003, "Init audio source server", "Audio source server init failed"),
    (socket.SOCK_DGRAM, 5000, "Init data source server", "Data source server init failed"),
], ids=["udp-5252", "tcp-5252", "video-5001", "audio-5003", "data-5000"])
def test_taken_port_ends_with_exit_code_1(box, kind, port, step, failed):
    box.set_board("Raspberry Pi 4 Model B Rev 1.4")  # a board that runs the video and audio servers
    taken = socket.socket(socket.AF_INET, kind)
    taken.bind(("0.0.0.0", port))
    if kind == socket.SOCK_STREAM:
        taken.listen(1)
    try:
        d = box.start(DAEMON)
        # Earlier steps have started threads: the daemon still ends cleanly with 1.
        assert wait_for(lambda: not d.running(), timeout=20), d.stderr_text()
        assert d.wait() == 1
        lines = startup_lines(d.stderr_text())
        assert lines[-1] == failed and step in lines[-3:-1], lines
        assert "runtime error" not in d.stderr_text() and "Sanitizer" not in d.stderr_text()
    finally:
        taken.close()
