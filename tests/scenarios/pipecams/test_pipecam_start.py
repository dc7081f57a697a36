"""Start-up of the pipe-fed clients (rtsp-camera-client, oculus-client): the
title and board report, the settings file, the command line and the
DaemonLink, and the ways start-up ends with 1."""
import os

import pytest

CLIENTS = {
    "rtsp": ("cams/rtsp-camera-client", "/boot/rtsp.conf", "\nRTSP camera client\n", "RTSP camera receiver\n"),
    "oculus": ("cams/oculus-client", "/boot/oculus.conf", "\nOculus camera client\n", "Oculus receiver\n"),
}


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("args, lines", [
    (["-?"], ["{usage}Usage:\n-v | --verbose\n-? | --help - show this help\n"]),
    (["-s", "0"], ["Destination host or port not set\n"]),
    # -i, -h and -p are taken and ignored; a daemon host that is no dotted
    # quad gives no DaemonLink.
    (["-v", "-i", "wlan9", "-h", "10.1.2.3", "-p", "77", "-d", "localhost"],
     ["Init connection to main application localhost:5000\nFailed\n"]),
], ids=["help", "daemon-port-0", "daemon-link-fails"])
def test_start_up_failures_end_with_1(box, client, args, lines):
    program, conf, title, usage = CLIENTS[client]
    os.makedirs("/run/orvanta", exist_ok=True)
    if os.path.exists(conf):
        os.remove(conf)
    c = box.start(program, *args)
    assert c.wait(timeout=20) == 1, c.stderr_text()
    log = c.stderr_text()
    assert log.startswith(title + "Board model: "), log
    assert "Board supported\nLoading camera config file... failed\n" in log, log
    assert all(line.format(usage=usage) in log for line in lines), log
    if args == ["-?"]:
        assert log.endswith(usage + "Usage:\n-v | --verbose\n-? | --help - show this help\n"), log
    with open("/run/orvanta/board_supported") as f:
        assert f.read() == "1"
