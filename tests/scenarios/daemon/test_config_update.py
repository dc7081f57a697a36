"""Configuration updates from an app: the saved file, the platform commands in
order, the display words and the programs stopped by name, group by group."""
import os
import re

import pytest

from box import wait_for
from config_box import (BOOT_CONFIG, CONF, SAVE, Dummies, Updater, calls, display_listener, fresh_box,
                        read_conf, saved_file, words)

LCD = ["lcdpanel20", "lcdpanel35a", "lcdpanel35b"]
NETID = "8056c2e21c000001"
BOOT_BEFORE = ("#sdtv_mode=0\n#sdtv_aspect=0\nhdmi_ignore_hotplug=0\n#hdmi_force_hotplug=1\n"
               "enable_tvout=5\n#hdmi_group=0\nhdmi_mode=82\n")
HDMI_LINE = "state 0x12000a [HDMI CEA (16) RGB lim 16:9], 1920x1080 @ 60.00Hz, progressive\n"
PAL_LINE = "state 0x40002 [PAL 4:3], 720x576 @ 50.00Hz, interlaced\n"
SIGKILL, SIGUSR1, SIGTERM = -9, -10, -15  # killall sends SIGTERM
AUTOMOVE_LIST = ";".join(f",,,,0.{n},,,1,0," for n in range(1, 5))  # EV 0.1 to 0.4


def case(id, members, saved=None, commands=(), words=(), kills=(), ends=None, logs=(), tv=None, boot=None,
         start=None, files=None):
    """saved: key -> value of the settings that differ from a zero record, or
    None when nothing may be saved. kills: the kill_process order; ends: every
    program that must end, with its signal (default: the kills, by SIGKILL).
    start: the settings the daemon starts with; files: path -> text after the update."""
    ends = {n: SIGKILL for n in kills} if ends is None else ends
    return pytest.param(members, saved, list(commands), list(words), list(kills), ends, list(logs), tv, boot,
                        start, files or {}, id=id)


CASES = [
    case("streaming-udp", {"param": "streaming", "value": "udp", "value2": "1",
                           "value3": "127.0.0.1:5600,127.0.0.1:5602", "value4": "1316"},
         {"stream_udp_enabled": "1", "stream_udp_clients": "127.0.0.1:5600,127.0.0.1:5602",
          "stream_udp_blocksize": "1316"}, SAVE, logs=["\t1: 127.0.0.1:5602"]),
    case("streaming-rtmp", {"param": "streaming", "value": "rtmp", "value2": "1", "value3": "rtmp://127.0.0.1/a",
                            "value4": "k1", "value5": "2", "value6": "rtmp://127.0.0.1/b", "value7": "k2"},
         {"stream_rtmp_enabled": "1", "stream_rtmp_url": "rtmp://127.0.0.1/a", "stream_rtmp_key": "k1",
          "stream2_rtmp_enabled": "2", "stream2_rtmp_url": "rtmp://127.0.0.1/b", "stream2_rtmp_key": "k2"},
         SAVE, kills=["flvcaster", "gst-rtmp"]),
    case("streaming-rtsp", {"param": "streaming", "value": "rtsp", "value2": "1"},
         {"rtsp_server_enabled": "1"}, SAVE, kills=["portwarden"]),
    case("streaming-srt", {"param": "streaming", "value": "srt", "value2": "1", "value3": "srt://127.0.0.1:9000"},
         {"stream_srt_enabled": "1", "stream_srt_url": "srt://127.0.0.1:9000"}, SAVE,
         kills=["tsforward", "srt-live-transmit", "gst-srt"]),
    case("streaming-unknown", {"param": "streaming", "value": "hls", "value2": "1"}, None,
         logs=["no such setting in group streaming"]),
    case("transcoding", {"param": "transcoding", "value": "1", "value2": "2000000", "value3": "1",
                         "value4": "1280", "value5": "720"},
         {"transcoding_enabled": "1", "transcoding_bitrate": "2000000", "resize_enabled": "1",
          "resize_width": "1280", "resize_height": "720"}, SAVE,
         kills=["transcoder", "tsforward", "srt-live-transmit", "gst-srt", "portwarden"]),
    case("audio", {"param": "audio", "value": "1", "value2": "128000", "value3": "2", "value4": "1", "value5": "-5"},
         {"audio_enabled": "1", "audio_bitrate": "128000", "audio_dst": "2", "audio_autogain": "1",
          "audio_volume": "-5"}, SAVE, kills=["audiograb", "gst-rtmp", "portwarden"]),
    case("display-enabled", {"param": "display", "value": "enabled", "value2": "1"},
         {"display_enabled": "1"}, SAVE, kills=["display", "osd"]),
    case("display-hflip-on", {"param": "display", "value": "hflip", "value2": "1"},
         {"display_hflip": "1"}, SAVE, words=["hflip_on"]),
    case("display-hflip-off", {"param": "display", "value": "hflip", "value2": "0"}, {}, SAVE, words=["hflip_off"]),
    case("display-vflip", {"param": "display", "value": "vflip", "value2": "2"},
         {"display_vflip": "2"}, SAVE, words=["vflip_on"]),
    # The word follows the stored setting: a number beyond the field's range is saved as 0.
    case("display-vflip-beyond-range", {"param": "display", "value": "vflip", "value2": "4294967296"}, {}, SAVE,
         words=["vflip_off"]),
    case("display-aspect", {"param": "display", "value": "aspect_ratio", "value2": "0"}, {}, SAVE,
         words=["aspect_off"]),
    case("display-smooth", {"param": "display", "value": "smooth", "value2": "1"},
         {"display_smooth": "1"}, SAVE, words=["smooth_on"]),
    case("display-dualhdmi", {"param": "display", "value": "dualhdmi", "value2": "1"},
         {"enable_second_hdmi": "1"}, SAVE, ends={"display": SIGTERM}),
    case("tft-enabled", {"param": "tft_display", "value": "enabled", "value2": "1"},
         {"tft_display_enabled": "1"}, SAVE, kills=LCD),
    case("tft-model", {"param": "tft_display", "value": "model", "value2": "3"},
         {"tft_display_model": "3"}, SAVE, kills=LCD),
    case("osd-enabled", {"param": "osd", "value": "enabled", "value2": "1"}, {"osd_enabled": "1"}, SAVE),
    case("osd-borders", {"param": "osd", "value": "borders", "value2": "4"}, {"osd_borders": "4"}, SAVE),
    # Left disabled: an enabled camera starts the daemon's own raspivid at once, and pidof lists that
    # newer one first, so it rather than the dummy would be the one stopped.
    case("internal-camera", {"param": "internal_camera", "value": "0", "value2": "-w 640 -h 480"},
         {"internal_camera_params": "-w 640 -h 480"}, SAVE, kills=["raspivid"]),
    case("rc", {"param": "rc", "value": "1", "value2": "sbus", "value3": "ppm"},
         {"rc_enabled": "1", "rc1_mode": "sbus", "rc2_mode": "ppm"}, SAVE, kills=["rc"]),
    case("gimbal", {"param": "gimbal", "value": "1", "value2": "2", "value3": "3", "value4": "4", "value5": "5",
                    "value6": "6", "value7": "7"},
         {"gimbal_movement_type": "1", "rc_pan_smooth": "2", "rc_tilt_smooth": "3", "rc_roll_smooth": "4",
          "app_pan_smooth": "5", "app_tilt_smooth": "6", "app_roll_smooth": "7"}, SAVE,
         logs=["New config for gimbal control"]),
    case("fs-rw-on", {"param": "fs_rw", "value": "5"}, {"fs_rw": "1"},
         SAVE + ["mount -o rw,remount /", "mount -o rw,remount /boot"], logs=["Mounting FS in read-write mode"]),
    case("fs-rw-off", {"param": "fs_rw", "value": "0"}, {}, SAVE),
    case("make-preview", {"param": "make_preview", "value": "9"}, {"make_preview": "1"}, SAVE),
    case("ethernet-static", {"param": "ethernet", "value": "1", "value2": "192.0.2.10", "value3": ""},
         {"eth_static_ip_enabled": "1", "eth_static_ip": "192.0.2.10", "eth_static_mask": "255.255.255.0"},
         SAVE + ["dhcpcd --release eth0", "ip addr flush dev eth0",
                 "ifconfig eth0 192.0.2.10 netmask 255.255.255.0 up", "ip route add dev eth0 default"]),
    case("ethernet-dhcp", {"param": "ethernet", "value": "0", "value2": "", "value3": "255.255.0.0"},
         {"eth_static_mask": "255.255.0.0"},
         SAVE + ["ip addr flush dev eth0", "ip route delete default", "dhcpcd --background --timeout 0 --rebind eth0"]),
    case("wlan", {"param": "wlan", "value": "ext", "value2": "Cam", "value3": "cam-pass", "value4": "int",
                  "value5": "Home", "value6": "home-pass", "value7": "int", "value8": "Box", "value9": "box-pass",
                  "value10": "5", "value11": "36", "value12": "DE", "value13": "de", "value14": "1",
                  "value15": "192.0.2.5", "value16": ""},
         {"camera_iface": "ext", "camera_ssid": "Cam", "camera_psk": "cam-pass", "wifi_iface": "int",
          "wifi_ssid": "Home", "wifi_psk": "home-pass", "wifi_static_ip_enabled": "1",
          "wifi_static_ip": "192.0.2.5", "wifi_static_mask": "255.255.255.0", "ap_iface": "int", "ap_ssid": "Box",
          "ap_psk": "box-pass", "ap_mode": "5", "ap_channel": "36", "ap_country": "DE", "system_country": "de"},
         SAVE + ["iw reg set de"],
         logs=["New Wlan settings:\n\tCamera iface: ext\n\tCamera SSID: Cam\n\tCamera PSK: \n"
               "\tNetwork iface: int\n\tNetwork SSID: Home\n\tNetwork PSK: \n\tAccess Point iface: int\n"
               "\tAccess Point SSID: Box\n\tAccess Point PSK: \n\tAccess Point Mode: 5\n"
               "\tAccess Point Channel: 36\n\tAccess Point Country: DE\n\tSystem Country: de\n"]),
    case("recording", {"param": "recording", "value": "1", "value2": "2", "value3": "17", "value4": "22",
                       "value5": "27"},
         {"recording_enabled": "1", "recording_place": "2", "recording_gpio": "17", "recording_btn_gpio": "22",
          "shot_btn_gpio": "27"}, SAVE + ["reapclients"], ends={"recorder": SIGUSR1},
         logs=["send signal 10 to process recorder (PID"]),
    case("rec-on", {"param": "rec", "value": "1"}, None, ["reapclients"], ends={"recorder": SIGUSR1}),
    case("rec-off", {"param": "rec", "value": "0"}, None, [], ends={"recorder": SIGUSR1}),
    case("cvbs-testandsave", {"param": "cvbs", "value": "testandsave", "value2": "PAL", "value3": "4:3",
                              "value4": ""}, None,
         ["tvservice -c PAL 4:3 ", "mount -o rw,remount /boot", "sync", "umount /boot", "mount /boot",
          "tvservice -s", "reboot"], kills=["display", "osd"] + LCD,
         logs=["new_sdtv_mode=2\nnew_sdtv_aspect=1\n"], tv=HDMI_LINE,
         boot=("sdtv_mode=2\nsdtv_aspect=1\nhdmi_ignore_hotplug=1\n#hdmi_force_hotplug=1\nenable_tvout=1\n"
               "#hdmi_group=0\nhdmi_mode=82\n")),
    case("cvbs-unknown-scan", {"param": "cvbs", "value": "testandsave", "value2": "PAL", "value3": "16:9",
                               "value4": "X"}, None,
         ["mount -o rw,remount /boot", "sync", "umount /boot", "mount /boot", "tvservice -s"],
         kills=["display", "osd"] + LCD, logs=["new_sdtv_mode=0\nnew_sdtv_aspect=3\n"], tv=PAL_LINE,
         boot=("sdtv_mode=0\nsdtv_aspect=3\nhdmi_ignore_hotplug=1\n#hdmi_force_hotplug=1\nenable_tvout=1\n"
               "#hdmi_group=0\nhdmi_mode=82\n")),
    case("cvbs-test", {"param": "cvbs", "value": "test", "value2": "NTSC", "value3": "14:9", "value4": "P"}, None,
         ["tvservice -c NTSC 14:9 P"], boot=BOOT_BEFORE),
    case("hdmi-testandsave", {"param": "hdmi", "value": "testandsave", "value2": "CEA", "value3": "16"}, None,
         ["tvservice -e CEA 16", "mount -o rw,remount /boot", "sync", "umount /boot", "mount /boot",
          "tvservice -s", "reboot"], kills=["display", "osd"] + LCD, tv=PAL_LINE,
         boot=("#sdtv_mode=0\n#sdtv_aspect=0\n#hdmi_ignore_hotplug=\nhdmi_force_hotplug=1\nenable_tvout=0\n"
               "hdmi_group=1\nhdmi_mode=16\n")),
    case("hdmi-testandsave-preferred", {"param": "hdmi", "value": "testandsave", "value2": "", "value3": ""}, None,
         ["tvservice -p", "mount -o rw,remount /boot", "sync", "umount /boot", "mount /boot", "tvservice -s"],
         kills=["display", "osd"] + LCD, tv=HDMI_LINE,
         boot=("#sdtv_mode=0\n#sdtv_aspect=0\n#hdmi_ignore_hotplug=\nhdmi_force_hotplug=1\nenable_tvout=0\n"
               "#hdmi_group=0\n#hdmi_mode=\n")),
    case("hdmi-test", {"param": "hdmi", "value": "test", "value2": "DMT", "value3": "82"}, None,
         ["tvservice -e DMT 82"], kills=["display", "osd"] + LCD, boot=BOOT_BEFORE),
    case("hdmi-other-value", {"param": "hdmi", "value": "save", "value2": "DMT", "value3": "82"}, None,
         boot=BOOT_BEFORE),
    case("automovement-params", {"param": "automovement", "value": "params", "value2": "1", "value3": "0,0,0,5",
                                 "value4": "1", "value5": "30"},
         {"automove_enabled": "1", "automove_list": "0,0,0,5", "automove_smooth": "1",
          "automove_smooth_speed": "30"}, SAVE),
    case("automovement-move", {"param": "automovement", "value": "move", "value2": "3"}, None,
         logs=["Starting auto movement number 4/4\n", "\tSet EV 0.4\n"], start={"automove_list": AUTOMOVE_LIST}),
    case("automovement-setstate", {"param": "automovement", "value": "setstate", "value2": "1"}, None,
         logs=["Auto movement start\n"], files={"/run/orvanta/automovements_state": "1"}),
    case("zerotier-params-off", {"param": "zerotier", "value": "params", "value2": "0", "value3": "1",
                                 "value4": NETID},
         {"zerotier_autojoin": "1", "zerotier_netid": NETID}, SAVE, ends={"zerotier-one": SIGTERM}),
    case("zerotier-params-on", {"param": "zerotier", "value": "params", "value2": "1", "value3": "0",
                                "value4": NETID},
         {"zerotier_enabled": "1", "zerotier_netid": NETID}, SAVE),
    case("zerotier-join", {"param": "zerotier", "value": "join", "value4": NETID}, None,
         ["zerotier-cli join " + NETID]),
    case("zerotier-leave", {"param": "zerotier", "value": "leave", "value4": NETID.upper()}, None,
         ["zerotier-cli leave " + NETID.upper()]),
    case("zerotier-clear", {"param": "zerotier", "value": "clear"}, None,
         ["mount -o rw,remount /boot", "mount -o ro,remount /boot"], ends={"zerotier-one": SIGTERM}),
    case("unknown-group", {"param": "network", "value": "1"}, None, logs=["unknown group network"]),
    case("missing-member", {"param": "audio", "value": "1", "value2": "1"}, None,
         logs=["audio update lacks value3, nothing changed"]),
]


@pytest.mark.parametrize("members,saved,commands,words_sent,kills,ends,logs,tv,boot,start,files", CASES)
def test_update(box, members, saved, commands, words_sent, kills, ends, logs, tv, boot, start, files):
    d = fresh_box(box, start)
    if boot is not None:
        with open(BOOT_CONFIG, "w") as f:
            f.write(BOOT_BEFORE)
    if tv is not None:
        box.standin_answer("tvservice", out=tv, sub="-s")
    for name in ("ap.ready", "wlan.ready", "camera.ready", "recorder-enabled"):
        open("/run/orvanta/" + name, "w").close()
    listener = display_listener()
    dummies = Dummies()
    try:
        app = Updater()
        app.send(members)
        assert app.settle(), d.stderr_text()
        # The programs end as their signals are handled: slow on a loaded machine.
        assert wait_for(lambda: set(dummies.ended_now()) >= set(ends), 30)
        text = d.stderr_text()
        assert read_conf() == (None if saved is None else saved_file(saved))
        assert calls(box) == commands
        assert words(listener) == words_sent
        assert re.findall(r"^kill (\S+) \(PID \d+\)$", text, re.M) == kills
        assert dummies.ended_now() == ends
        for line in logs:
            assert wait_for(lambda: line in d.stderr_text(), 10), line
        for path, content in files.items():
            assert open(path).read() == content, path
        if boot is not None:
            assert open(BOOT_CONFIG).read() == boot
        assert d.running()
    finally:
        dummies.stop()
        listener.close()


def test_state_files_of_wlan_and_recording(box):
    d = fresh_box(box)
    names = ("ap.ready", "wlan.ready", "camera.ready", "recorder-enabled")
    app = Updater()

    def present():
        return [n for n in names if os.path.exists("/run/orvanta/" + n)]
    for n in names:
        open("/run/orvanta/" + n, "w").close()
    app.send({"param": "wlan", **{("value" if i == 1 else f"value{i}"): "" for i in range(1, 17)}})
    assert app.settle()
    assert present() == ["recorder-enabled"]
    assert "iw reg set" not in " ".join(calls(box))  # an empty country runs nothing
    app.send({"param": "rec", "value": "1"})
    assert app.settle()
    assert present() == ["recorder-enabled"]
    app.send({"param": "recording", "value": "1", "value2": "0", "value3": "0", "value4": "0", "value5": "0"})
    assert app.settle()
    assert present() == []  # always removed, whatever the new switch
    app.send({"param": "rec", "value": "1"})
    assert app.settle()
    assert present() == ["recorder-enabled"]
    app.send({"param": "rec", "value": "0"})
    assert app.settle()
    assert present() == []
    sim = os.environ.get("GPIO_SIM_DIR", "/run/gpio-sim")
    app.send({"param": "recording", "value": "0", "value2": "0", "value3": "17", "value4": "1", "value5": "28"})
    assert app.settle()
    assert os.path.exists(os.path.join(sim, "17.mode"))
    assert not os.path.exists(os.path.join(sim, "1.mode")) and not os.path.exists(os.path.join(sim, "28.mode"))
    assert d.running()


def test_a_rec_change_reaches_the_file_with_the_next_save(box):
    fresh_box(box)
    app = Updater()
    app.send({"param": "rec", "value": "1"})
    app.send({"param": "osd", "value": "borders", "value2": "1"})
    assert app.settle()
    assert read_conf() == saved_file({"recording_enabled": "1", "osd_borders": "1"})


def test_zerotier_clear_forgets_the_identity(box):
    fresh_box(box)
    for name in ("identity.public", "identity.secret", "keep"):
        open("/boot/" + name, "w").close()
    app = Updater()
    app.send({"param": "zerotier", "value": "clear"})
    assert app.settle()
    assert sorted(n for n in os.listdir("/boot") if n.startswith(("identity", "keep"))) == ["keep"]


def test_app_type_change_stops_the_clients_and_ends_the_daemon(box):
    d = fresh_box(box)
    dummies = Dummies(["display", "osd"] + LCD + ["flvcaster"])
    try:
        app = Updater()
        app.send({"param": "app_type", "value": "7", "value2": "Yi box"})
        assert d.wait(timeout=10) == 1
        assert read_conf() == saved_file({"app_type": "7", "device_name": "Yi box"})
        assert calls(box) == SAVE + ["reapclients", "portflip 7"]
        assert wait_for(lambda: len(dummies.ended_now()) == 5, 5)
        assert dummies.ended_now() == {"display": SIGTERM, "osd": SIGTERM, **{n: SIGKILL for n in LCD}}
    finally:
        dummies.stop()
