"""orvanta-supervisor runs the box: the daemon, the configured camera client and
the enabled outputs, each from its own directory; it restarts what ends and
follows the daemon through a restart and an application-type change."""
import os
import signal
import subprocess
import time

from box import TREE, wait_for  # noqa: E402
from config_box import Updater  # noqa: E402
from daemon_app import App  # noqa: E402
from supervisor_box import LOGS, program, running, write_conf  # noqa: E402


def test_programs_of_the_configuration_run_from_their_directories(supervisor):
    sup = supervisor({"app_type": 4, "camera_iface": "ext", "rtsp_server_enabled": 1},
                     "--camera-host=127.0.0.1", "--camera-port=9104")
    wanted = {
        "control-daemon": (["./control-daemon"], "daemon"),
        "pocket-wifi-client": (["./pocket-wifi-client", "--iface", "wlan0", "--host", "127.0.0.1",
                                "--port", "9104", "--dst-host", "127.0.0.1", "--dst-port", "5000"], "cams"),
        "portwarden": (["./portwarden"], "outputs"),
        "ws-video-server": (["./ws-video-server", "4"], "outputs"),
    }
    assert wait_for(lambda: all(running(n) for n in wanted), timeout=15), supervisor.log()
    for name, (argv, rel) in wanted.items():
        pid, got_argv, cwd = program(name)
        assert got_argv == argv, name
        assert cwd == os.path.join(TREE, rel), name
    # Only the enabled outputs: no RTMP, no SRT.
    assert not running("flvcaster") and not running("tsforward")
    # The daemon found its configuration copy (CR-free) in place.
    assert open("/run/orvanta/config.conf").read().startswith("app_type=4\ncamera_iface=ext\n")
    assert sup.poll() is None


def test_ended_programs_come_back(supervisor):
    supervisor({"app_type": 4, "rtsp_server_enabled": 1}, "--camera-host=127.0.0.1", "--camera-port=9104")
    names = ("control-daemon", "pocket-wifi-client", "portwarden")
    assert wait_for(lambda: all(running(n) for n in names), timeout=15), supervisor.log()
    for name in names:
        old, _, _ = program(name)
        os.kill(old, signal.SIGKILL)
        assert wait_for(lambda: [p for p, _, _ in running(name) if p != old], timeout=10), \
            (name, supervisor.log())
    log = supervisor.log()
    assert "supervisor: control-daemon (pid" in log and "killed by signal 9" in log


def test_a_program_that_keeps_failing_is_restarted_with_a_growing_delay(supervisor):
    client = os.path.join(TREE, "cams", "pocket-wifi-client")
    kept = client + ".kept"
    os.rename(client, kept)
    try:
        with open(client, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(client, 0o755)
        supervisor({"app_type": 4}, "--camera-host=127.0.0.1", "--camera-port=9104")
        assert wait_for(lambda: "pocket-wifi-client keeps ending at start" in supervisor.log(), timeout=30), \
            supervisor.log()
        ends = supervisor.log().count("pocket-wifi-client (pid")
        time.sleep(6)
        # At the ceiling (5 s) at most two more starts in 6 s, and the streak is reported once.
        assert supervisor.log().count("pocket-wifi-client (pid") - ends <= 2
        assert supervisor.log().count("keeps ending at start") == 1
        assert "pocket-wifi-client (pid" in supervisor.log() and "exit code 3" in supervisor.log()
        assert running("control-daemon")
    finally:
        os.replace(kept, client)


def test_restart_command_and_application_type_change(supervisor):
    supervisor({"app_type": 4}, "--camera-host=127.0.0.1", "--camera-port=9104")
    assert wait_for(lambda: running("control-daemon") and running("pocket-wifi-client"), timeout=15)
    daemon, _, _ = program("control-daemon")
    app = App()
    assert wait_for(lambda: app.discovery(timeout=0.5), timeout=10)
    app.send(b'{"cmd":"restart"}')
    assert wait_for(lambda: "ended after" in supervisor.log() and "exit code 2" in supervisor.log(),
                    timeout=10), supervisor.log()
    assert wait_for(lambda: [p for p, _, _ in running("control-daemon") if p != daemon], timeout=10)

    # An app changes the application type: the daemon saves it, ends the client, runs portflip and
    # ends with 1; the client of the new type comes up and the old one is gone.
    assert wait_for(lambda: app.discovery(timeout=0.5), timeout=10)
    app.send(b'{"cmd":"updateconfig","param":"app_type","value":"5","value2":"Action box"}')
    assert wait_for(lambda: "exit code 1" in supervisor.log(), timeout=15), supervisor.log()
    assert "portflip: application type 5" in open(os.path.join(LOGS, "control-daemon.log")).read()
    assert wait_for(lambda: running("action-wifi-client") and not running("pocket-wifi-client"),
                    timeout=15), supervisor.log()
    # The WebSocket output follows the new type too.
    assert wait_for(lambda: [a for _, a, _ in running("ws-video-server")] == [["./ws-video-server", "5"]],
                    timeout=10), supervisor.log()


def test_a_file_edited_by_hand_reaches_the_daemon_at_its_next_start(supervisor):
    supervisor({"app_type": 4, "device_name": "Before"}, "--camera-host=127.0.0.1", "--camera-port=9104")
    assert wait_for(lambda: running("control-daemon") and running("pocket-wifi-client"), timeout=15)
    daemon, _, _ = program("control-daemon")
    write_conf({"app_type": 5, "device_name": "Edited"})
    # The supervisor follows the file at once; the daemon takes it when it starts again.
    assert wait_for(lambda: running("action-wifi-client") and not running("pocket-wifi-client"),
                    timeout=15), supervisor.log()
    app = Updater()
    assert wait_for(lambda: app.app.discovery(timeout=0.5), timeout=10)
    app.app.send(b'{"cmd":"restart"}')
    assert wait_for(lambda: [p for p, _, _ in running("control-daemon") if p != daemon], timeout=15), \
        supervisor.log()

    def edited():
        info = app.answer("info", timeout=2)
        return info is not None and info.get("app_type") == 5 and info.get("device_name") == "Edited"
    assert wait_for(edited, timeout=20), (app.answer("info"), supervisor.log())
    assert open("/run/orvanta/config.conf").read() == "app_type=5\ndevice_name=Edited\n"


def test_reapclients_ends_only_the_camera_client(supervisor):
    supervisor({"app_type": 15}, "--camera-host=127.0.0.1", "--camera-port=9104")
    assert wait_for(lambda: running("pocket2-wifi-client") and running("control-daemon"), timeout=15)
    client, _, _ = program("pocket2-wifi-client")
    daemon, _, _ = program("control-daemon")
    # A bystander whose name shares the first 15 characters survives.
    bystander = subprocess.Popen(["pocket2-wifi-clXXX", "30"], executable="/bin/sleep")
    subprocess.run(["./reapclients"], cwd=os.path.join(TREE, "cams"), check=False)
    assert wait_for(lambda: [p for p, _, _ in running("pocket2-wifi-client") if p != client], timeout=10)
    assert bystander.poll() is None
    bystander.kill()
    assert running("control-daemon")[0][0] == daemon


def test_sigterm_stops_every_program(supervisor):
    sup = supervisor({"app_type": 4, "rtsp_server_enabled": 1}, "--camera-host=127.0.0.1",
                     "--camera-port=9104")
    assert wait_for(lambda: running("portwarden") and running("pocket-wifi-client"), timeout=15)
    sup.send_signal(signal.SIGTERM)
    assert sup.wait(timeout=15) == 0
    for name in ("control-daemon", "pocket-wifi-client", "portwarden", "liveserve", "ws-video-server"):
        assert not running(name), name


def test_the_transcoder_runs_for_every_camera_but_the_pi_camera(supervisor):
    supervisor({"app_type": 4}, "--camera-host=127.0.0.1", "--camera-port=9104")
    assert wait_for(lambda: running("transcoder") and running("ws-video-server"), timeout=15), supervisor.log()
    old, argv, cwd = program("transcoder")
    assert cwd == os.path.join(TREE, "bin")
    # ws-video-server ends it when its last viewer leaves; the next viewer needs it again.
    os.kill(old, signal.SIGTERM)
    assert wait_for(lambda: [p for p, _, _ in running("transcoder") if p != old], timeout=10), supervisor.log()
    write_conf({"app_type": 9})
    assert wait_for(lambda: running("picam-client") and not running("transcoder"), timeout=15), supervisor.log()
    assert "no transcoder" not in supervisor.log()


def test_without_a_transcoder_websocket_video_is_said_to_need_one(supervisor):
    # The stand-ins without the transcoder's.
    standins = os.path.join(os.environ["ORV_SOURCE"], "tests", "standins")
    bare = "/tmp/standins-without-transcoder"
    os.makedirs(bare, exist_ok=True)
    for name in os.listdir(standins):
        if name != "transcoder" and not os.path.lexists(os.path.join(bare, name)):
            os.symlink(os.path.join(standins, name), os.path.join(bare, name))
    path = ":".join([bare] + [d for d in os.environ["PATH"].split(":") if d != standins])
    supervisor({"app_type": 4}, "--camera-host=127.0.0.1", "--camera-port=9104", env={"PATH": path})
    assert wait_for(lambda: running("control-daemon") and running("ws-video-server"), timeout=15), supervisor.log()
    daemon, _, _ = program("control-daemon")
    os.kill(daemon, signal.SIGKILL)  # the set is brought in line again
    assert wait_for(lambda: [p for p, _, _ in running("control-daemon") if p != daemon], timeout=10)
    line = "supervisor: no transcoder is installed: WebSocket video for application type 4 needs one\n"
    assert supervisor.log().count(line) == 1, supervisor.log()
    assert not running("transcoder")
