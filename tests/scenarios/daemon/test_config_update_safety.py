"""Configuration updates with hostile values, planted secrets, and several
writers at once: nothing runs with an unchecked value, no secret reaches the
log, and the saved file is always one whole version."""
import json
import os
import threading
import time

import pytest

from box import wait_for
from config_box import (BOOT_CONFIG, CONF, SAVE, Updater, calls, conf_settings, fresh_box, read_conf,
                        saved_file)
from box import udp_socket
from daemon_app import start_daemon

ETH_STATIC = ["dhcpcd --release eth0", "ip addr flush dev eth0", "ip route add dev eth0 default"]
HDMI_SAVE = ["mount -o rw,remount /boot", "sync", "umount /boot", "mount /boot", "tvservice -s"]
LONG = "x" * 1500


def wlan(country):
    members = {"param": "wlan", **{("value" if i == 1 else f"value{i}"): "" for i in range(1, 17)}}
    members["value13"] = country
    return members


# members, settings saved (None: no file), the only stand-in calls
HOSTILE = [
    pytest.param({"param": "ethernet", "value": "1", "value2": "192.0.2.1;id", "value3": ""},
                 {"eth_static_ip_enabled": "1", "eth_static_ip": "192.0.2.1;id", "eth_static_mask": "255.255.255.0"},
                 SAVE + ETH_STATIC, id="ethernet-semicolon"),
    pytest.param({"param": "ethernet", "value": "1", "value2": "$(id)", "value3": "`id`"},
                 {"eth_static_ip_enabled": "1", "eth_static_ip": "$(id)", "eth_static_mask": "`id`"},
                 SAVE + ETH_STATIC, id="ethernet-substitutions"),
    pytest.param({"param": "ethernet", "value": "1", "value2": "192.0.2.256", "value3": "255.255.255.0 up;x"},
                 {"eth_static_ip_enabled": "1", "eth_static_ip": "192.0.2.256",
                  "eth_static_mask": "255.255.255.0 up;x"},
                 SAVE + ETH_STATIC, id="ethernet-no-dotted-quad"),
    pytest.param({"param": "ethernet", "value": "1", "value2": "192.0.2.1" + LONG, "value3": ""},
                 {"eth_static_ip_enabled": "1", "eth_static_ip": ("192.0.2.1" + LONG)[:19],
                  "eth_static_mask": "255.255.255.0"},
                 SAVE + ETH_STATIC, id="ethernet-over-long"),
    pytest.param(wlan("$(id)"), {"system_country": "$(id", "wifi_static_mask": "255.255.255.0"}, SAVE,
                 id="wlan-country-substitution"),
    pytest.param(wlan("D;"), {"system_country": "D;", "wifi_static_mask": "255.255.255.0"}, SAVE,
                 id="wlan-country-semicolon"),
    pytest.param(wlan("DEU"), {"system_country": "DEU", "wifi_static_mask": "255.255.255.0"}, SAVE,
                 id="wlan-country-three-letters"),
    pytest.param({"param": "zerotier", "value": "join", "value4": "8056c2e21c00000;"}, None, [],
                 id="zerotier-semicolon"),
    pytest.param({"param": "zerotier", "value": "join", "value4": "8056c2e21c00000 "}, None, [],
                 id="zerotier-blank"),
    pytest.param({"param": "zerotier", "value": "leave", "value4": "8056c2e21c0000011"}, None, [],
                 id="zerotier-seventeen-digits"),
    pytest.param({"param": "zerotier", "value": "leave", "value4": "$(id)$(id)$(id)ab"}, None, [],
                 id="zerotier-substitution"),
    pytest.param({"param": "hdmi", "value": "testandsave", "value2": "CEA", "value3": "`id`"}, None, HDMI_SAVE,
                 id="hdmi-mode-substitution"),
    pytest.param({"param": "hdmi", "value": "test", "value2": "CEA;reboot", "value3": "16"}, None, [],
                 id="hdmi-group-semicolon"),
    pytest.param({"param": "cvbs", "value": "test", "value2": "PAL", "value3": "4:3;reboot", "value4": ""},
                 None, [], id="cvbs-aspect-semicolon"),
    pytest.param({"param": "cvbs", "value": "test", "value2": "$(id)", "value3": "4:3", "value4": "P"},
                 None, [], id="cvbs-norm-substitution"),
    pytest.param({"param": "app_type", "value": "16", "value2": "Box"}, None, [], id="app-type-16"),
    pytest.param({"param": "app_type", "value": "7;x", "value2": "Box"}, None, [], id="app-type-semicolon"),
    pytest.param({"param": "app_type", "value": "-1", "value2": "Box"}, None, [], id="app-type-negative"),
    pytest.param({"param": "app_type", "value": "3", "value2": "Box\r\nfs_rw=1"}, None, [],
                 id="app-type-line-break"),
    pytest.param({"param": "rc", "value": "1", "value2": "sbus\nrc_enabled=0", "value3": ""}, None, [],
                 id="line-feed"),
    pytest.param({"param": "internal_camera", "value": "1", "value2": '-w "$(id)" ' + LONG},
                 {"internal_camera_enabled": "1", "internal_camera_params": ('-w "$(id)" ' + LONG)[:99]}, SAVE,
                 id="over-long-text"),
    pytest.param({"param": "rc", "value": "1", "value2": "`id`;x" + LONG, "value3": "a\\b\"c"},
                 {"rc_enabled": "1", "rc1_mode": ("`id`;x" + LONG)[:29], "rc2_mode": "a\\b\"c"}, SAVE,
                 id="texts-stored-as-received"),
]


@pytest.mark.parametrize("members,saved,commands", HOSTILE)
def test_hostile_values_run_nothing(box, members, saved, commands):
    d = fresh_box(box)
    if members["param"] == "hdmi":
        with open(BOOT_CONFIG, "w") as f:
            f.write("#hdmi_group=0\nhdmi_mode=82\n")
    app = Updater()
    app.send(members)
    assert app.settle(), d.stderr_text()
    assert calls(box) == commands
    text = read_conf()
    assert text == (None if saved is None else saved_file(saved))
    assert text is None or conf_settings(text) is not None
    if members["param"] == "hdmi" and members["value"] == "testandsave":
        assert open(BOOT_CONFIG).read() == "hdmi_group=1\nhdmi_mode=82\n"
    assert d.running()


def test_planted_secrets_never_reach_the_log(box):
    d = fresh_box(box)
    app = Updater()
    members = {"param": "wlan", **{("value" if i == 1 else f"value{i}"): "" for i in range(1, 17)}}
    members.update(value3="cam-Secret1", value6="net-Secret2", value9="ap-Secret3", value2="CamNet",
                   value13="DE")
    app.send(members)
    app.send({"param": "streaming", "value": "rtmp", "value2": "1", "value3": "rtmp://127.0.0.1/live",
              "value4": "key-Secret4", "value5": "1", "value6": "rtmp://127.0.0.1/x/key-Secret5",
              "value7": "key-Secret6"})
    app.send({"param": "streaming", "value": "srt", "value2": "1",
              "value3": "srt://127.0.0.1:9000?passphrase=srt-Secret7"})
    app.send({"param": "wlan", "value": "int", "value2": "x", "value3": "short-Secret8"})  # lacks members
    assert app.settle()
    for section in (b"wifi", b"streaming"):
        app.app.send(b'{"cmd":"config_request","param":"%s"}' % section)
    assert app.settle()
    log = d.stderr_text()
    assert "Secret" not in log
    assert "\tCamera SSID: CamNet\n\tCamera PSK: \n" in log
    assert "\tNetwork PSK: \n" in log and "\tAccess Point PSK: \n" in log
    settings = conf_settings(read_conf())
    assert settings["wifi_psk"] == '"net-Secret2"' and settings["stream2_rtmp_key"] == '"key-Secret6"'
    assert settings["stream_srt_url"] == "srt://127.0.0.1:9000?passphrase=srt-Secret7"


class CameraUpdater:
    """The camera client's side: JSON on the data source port 5000, run by
    the daemon's data source thread beside the app server's."""

    def __init__(self):
        self.sock = udp_socket(timeout=0.2)

    def send(self, members):
        self.sock.sendto(json.dumps({"cmd": "updateconfig", **members}).encode(), ("127.0.0.1", 5000))

    def settle(self, timeout=10.0):
        self.sock.sendto(b'{"cmd":"config_request","param":"system"}', ("127.0.0.1", 5000))

        def answered():
            try:
                data, src = self.sock.recvfrom(70000)
            except OSError:
                return False
            return src[1] == 5252 and data[12:].startswith(b'{"cmd":"config_answer"')
        return wait_for(answered, timeout, interval=0)


def test_concurrent_writers_leave_one_whole_file(box):
    sim = os.environ.get("GPIO_SIM_DIR", "/run/gpio-sim")
    pin = os.path.join(sim, "17")
    with open(pin, "w") as f:
        f.write("1")
    d = fresh_box(box, {"recording_gpio": 17, "recording_place": 2})
    stop = threading.Event()
    seen = {"versions": 0, "broken": []}

    def reader():
        last = None
        while not stop.is_set():
            text = read_conf()
            if text is None:
                continue
            if conf_settings(text) is None:
                seen["broken"].append(text)
            elif text != last:
                seen["versions"] += 1
                last = text
            time.sleep(0.002)

    def gpio():
        level = 0
        while not stop.is_set():
            with open(pin, "w") as f:
                f.write(str(level))
            level ^= 1
            time.sleep(0.45)

    def writer(updater, group, setting, key, rounds):
        for i in range(rounds):
            updater.send({"param": group, "value": setting, "value2": str(i)})
        settled.append(bool(updater.settle(timeout=120)))

    settled = []
    one, two = Updater(), CameraUpdater()
    threads = [threading.Thread(target=reader), threading.Thread(target=gpio)]
    for t in threads:
        t.start()
    try:
        writers = [threading.Thread(target=writer, args=(one, "osd", "borders", "osd_borders", 15)),
                   threading.Thread(target=writer, args=(two, "display", "hflip", "display_hflip", 15))]
        for t in writers:
            t.start()
        for t in writers:
            t.join(150)
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    assert settled == [True, True]
    assert seen["broken"] == []
    assert seen["versions"] >= 2
    # The pin left low keeps recording on; the next save carries it. The
    # daemon sets the setting before it touches the file and removes the file
    # after it clears the setting, so the file alone may be left from an
    # earlier low level: wait for both.
    with open(pin, "w") as f:
        f.write("0")

    def recording_on():
        enabled = str((one.answer("recording") or {}).get("enabled")) == "1"
        return enabled and "recorder-enabled" in os.listdir("/run/orvanta")
    assert wait_for(recording_on, 30)
    one.send({"param": "make_preview", "value": "1"})
    assert one.settle()
    settings = conf_settings(read_conf())
    assert (settings["osd_borders"], settings["display_hflip"]) == ("14", "14")
    assert (settings["recording_enabled"], settings["make_preview"]) == ("1", "1")
    assert d.running()


NAME = "Камера машины водителя"  # 42 bytes: a 40-byte field ends inside "л"
STRAY = b"\xff\xfe ok \xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82"  # no valid UTF-8 sequence among them


def test_answers_are_valid_json_whatever_the_texts_hold(box):
    """Texts are cut at a character boundary when stored, and bytes that are
    no UTF-8 become U+FFFD in the answer: a strict JSON parser takes every
    answer (json.loads refuses invalid UTF-8)."""
    for path in (CONF, BOOT_CONFIG):
        if os.path.exists(path):
            os.unlink(path)
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/config.conf", "wb") as f:
        f.write(b'device_name="' + NAME.encode() + b'"\nwifi_ssid="' + STRAY + b'"\n')
    d = start_daemon(box)
    app = Updater()
    assert app.answer("info")["device_name"] == "Камера машины водите"
    wifi = app.answer("wifi")
    assert wifi["wifi_ssid"] == "\ufffd\ufffd ok \ufffd " + "\ufffd" * 3 + " " + "\ufffd" * 4 + " " + "\ufffd" * 2
    # From an app (raw bytes inside a JSON string pass cJSON): rc1_mode holds
    # 29 bytes, and byte 29 is the first of "в".
    app.app.send(b'{"cmd":"updateconfig","param":"rc","value":"1","value2":"' + "ПультРадиоуправлённый".encode() +
                 b'","value3":"' + STRAY + b'"}')
    assert app.settle()
    rc = app.answer("rc")
    assert rc["rc1_mode"] == "ПультРадиоупра"
    assert rc["rc2_mode"] == wifi["wifi_ssid"]
    assert d.running()


def test_app_texts_cannot_forge_log_lines(box):
    """cJSON takes raw control characters inside strings: every logged app
    text shows them escaped, so no text starts a line of its own."""
    d = fresh_box(box)
    app = Updater()
    forged = "\nFORGED line\r\x1b[2K"
    hostile = [
        {"cmd": "updateconfig", "param": "osd", "value": "borders" + forged, "value2": "1"},
        {"cmd": "updateconfig", "param": "osd" + forged, "value": "borders", "value2": "1"},
        {"cmd": "updateconfig", "param": "audio", "value": "1", "value2": "1", "FORGED": forged},
        {"cmd": "config_request", "param": "info" + forged},
        {"cmd": "file", "param": "get", "value": "/mnt/none" + forged, "value2": "0"},
        {"cmd": "wlan", "param": "scan", "value": "int0" + forged},
        {"cmd": "rc", "param": "set-config", "value": "5", "value2": "[]" + forged},
    ]
    for members in hostile:
        text = json.dumps(members, ensure_ascii=False).replace("\\n", "\n").replace("\\r", "\r")
        text = text.replace("\\u001b", "\x1b")
        assert "\n" in text and "\x1b" in text
        app.app.send(text.encode())
    assert app.settle()
    assert wait_for(lambda: d.stderr_text().count("FORGED line") >= len(hostile))
    log = d.stderr_text()
    assert "\x1b" not in log and "\r" not in log
    assert [l for l in log.split("\n") if "FORGED" in l and not l.startswith(
        ("parse_packet json ", "config_update: ", "UDP server: Config request for ", "File /mnt/none",
         "Failed to read file /mnt/none", "Interface int0", "Set RC6 config: "))] == []
    assert log.count("\\x0aFORGED line\\x0d\\x1b[2K") >= len(hostile)
    assert d.running()
