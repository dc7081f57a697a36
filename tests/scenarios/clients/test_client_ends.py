"""A camera client that ends says why as it ends, in one line, without --verbose
(the supervisor never passes it): a camera it cannot reach, a start-up step
that fails, a USB port that is not in device mode."""
import os
import subprocess

import pytest

from box import udp_socket

CAMERA = ["-h", "127.0.0.1", "-p", "1"]  # nothing listens on port 1
NOT_AN_ADDRESS = ["-h", "camera.local"]
DAEMON_BY_NAME = ["-d", "localhost"]
DAEMON_STEP_FAILED = "Init connection to main application localhost:5000 failed"


def silent_udp_port():
    """A UDP port on loopback that takes datagrams and never answers."""
    s = udp_socket()
    return s, str(s.getsockname()[1])


def closing_lines(text):
    """The last two lines: a thread of the client (its RC thread opening the
    RC segment) may still log one line as the process ends."""
    return text.rstrip("\n").split("\n")[-2:]


# id, program, arguments, exit code, the start of the line that says why
ENDS = [
    ("osmo-wifi-no-camera", "osmo-wifi-client", CAMERA, 1, "Camera connection failed"),
    ("yi-no-camera", "yi-wifi-client", CAMERA, 1, "Camera connection failed"),
    ("insta360-no-camera", "insta360-wifi-client", CAMERA, 1, "Camera connection failed"),
    ("osmo-video-no-camera", "osmo-wifi-video", CAMERA, 1, "error: "),
    ("pocket-wifi-silent-camera", "pocket-wifi-client", "silent", 2, "Telemetry receiving timeout"),
    ("pocket-wifi-camera-by-name", "pocket-wifi-client", NOT_AN_ADDRESS, 1,
     "Init connection to camera camera.local:9004 via iface wifi0 failed"),
    ("action-wifi-camera-by-name", "action-wifi-client", NOT_AN_ADDRESS, 1,
     "Init connection to camera camera.local:9004 via iface wifi0 failed"),
    ("obsbot-daemon-by-name", "obsbot-wifi-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
    ("pocket2-wifi-daemon-by-name", "pocket2-wifi-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
    ("pocket-usb-daemon-by-name", "pocket-usb-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
    ("osmo-usb-daemon-by-name", "osmo-usb-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
    ("picam-daemon-by-name", "picam-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
    ("rtsp-daemon-by-name", "rtsp-camera-client", DAEMON_BY_NAME, 1, DAEMON_STEP_FAILED),
]


@pytest.mark.parametrize("program, args, code, reason", [e[1:] for e in ENDS], ids=[e[0] for e in ENDS])
def test_an_ending_client_says_why_without_verbose(box, program, args, code, reason):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = udp_socket()
    held = []
    if args == "silent":
        camera, port = silent_udp_port()
        held.append(camera)
        args = ["-h", "127.0.0.1", "-p", port]
    if "-d" not in args:
        args = [*args, "-d", "127.0.0.1", "-s", str(daemon.getsockname()[1])]
    client = box.start(f"cams/{program}", *args)
    try:
        assert client.wait(timeout=20) == code, client.stderr_text()
    finally:
        for s in held:
            s.close()
    log = client.stderr_text()
    assert any(line.startswith(reason) for line in closing_lines(log)), log
    assert log.count(reason) == 1, log


UDC = "/sys/class/udc"
LOOKED_FOR = ("No USB device controller: looked for fe980000.usb, 20980000.usb, 3f980000.usb, musb-hdrc "
              "in /dev/gadget; /sys/class/udc holds ")


def udc_listing():
    return ", ".join(sorted(os.listdir(UDC))) if os.path.isdir(UDC) else ""


@pytest.fixture
def foreign_udc():
    """A controller of a name the clients do not look for (a Pi 5's), in a
    /sys/class of the box's own."""
    subprocess.run(["/bin/mount", "-t", "tmpfs", "sandbox", "/sys/class"], check=True)
    os.makedirs(os.path.join(UDC, "1000480000.usb"))
    yield "1000480000.usb"
    subprocess.run(["/bin/umount", "/sys/class"], check=True)


# The gadget's failure ends pocket-usb-client, phantom-usb-client and
# osmo-usb-client at once; pocket2-usb-client goes on until its camera
# timeout. Each says what it looked for, once.
USB_CLIENTS = [("pocket-usb-client", 1), ("phantom-usb-client", 1), ("osmo-usb-client", 1),
               ("pocket2-usb-client", 2)]


@pytest.mark.parametrize("program, code", USB_CLIENTS)
def test_without_a_device_controller_the_usb_client_names_what_it_looked_for(box, program, code):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = udp_socket()
    client = box.start(f"cams/{program}", "-d", "127.0.0.1", "-s", str(daemon.getsockname()[1]))
    assert client.wait(timeout=20) == code, client.stderr_text()
    log = client.stderr_text()
    listing = udc_listing()
    said = LOOKED_FOR + (listing or "none") + "\n"
    assert log.count("No USB device controller") == 1, log
    assert said + "Couldn't open USB device\n" in log, log
    if code == 1:
        assert "Gadget init failed" in closing_lines(log), log


def test_a_controller_of_another_name_is_named(box, foreign_udc):
    os.makedirs("/run/orvanta", exist_ok=True)
    daemon = udp_socket()
    client = box.start("cams/pocket-usb-client", "-d", "127.0.0.1", "-s", str(daemon.getsockname()[1]))
    assert client.wait(timeout=20) == 1, client.stderr_text()
    assert LOOKED_FOR + foreign_udc + "\nCouldn't open USB device\nGadget init failed\n" in client.stderr_text()
