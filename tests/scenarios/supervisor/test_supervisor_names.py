"""The supervisor reads restream receivers given by host name without looking
them up: with a name server that never answers, a change of the file is
followed at once and a killed client still comes back within about a second."""
import os
import signal
import time

from box import scaled, wait_for
from silentdns import silent_dns  # noqa: F401 (fixture)
from supervisor_box import program, running, write_conf

CLIENT = "pocket-wifi-client"


def test_a_killed_client_comes_back_while_a_list_of_names_is_read(supervisor, silent_dns):
    settings = {"app_type": 4}
    supervisor(settings, "--camera-host=127.0.0.1", "--camera-port=9104")
    assert wait_for(lambda: running("control-daemon") and running(CLIENT), timeout=15), supervisor.log()

    names = ",".join(f"rx{i}.example:{6000 + i}" for i in range(1, 5))
    write_conf({**settings, "stream_udp_enabled": 1, "stream_udp_clients": names, "rtsp_server_enabled": 1})
    # Kill the client until the supervisor has followed the change (portwarden
    # runs); each time it must be back within about a second.
    comebacks = []
    while True:
        old, _, _ = program(CLIENT)
        os.kill(old, signal.SIGKILL)
        killed = time.monotonic()
        assert wait_for(lambda: [p for p, _, _ in running(CLIENT) if p != old], timeout=30), supervisor.log()
        comebacks.append(time.monotonic() - killed)
        if running("portwarden"):
            break
        # Past the first second of its run, so that the next end is no quick one.
        time.sleep(1.1)
    assert max(comebacks) < scaled(1.5), (comebacks, supervisor.log())
