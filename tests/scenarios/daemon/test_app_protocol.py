"""The app protocol on UDP 5252 with fake apps on loopback: discovery,
registration, status broadcasts, bye, expiry and the table limit."""
import os
import re
import time

from box import wait_for
from daemon_app import App, Mirror, clients_json, clients_json_text, start_daemon, wait_clients

NAME_39 = "N" * 39


def entry_pattern(app, mode):
    return r'\{"host":"127\.0\.0\.1","port":%d,"timeout":\d+,"mode":%d\}' % (app.port, mode)


def clients_file_is(*entries):
    """clients.json is exactly `[`, the entries in slot order joined by single commas, `]`."""
    pattern = r"\[" + ",".join(entry_pattern(app, mode) for app, mode in entries) + r"\]"
    return re.fullmatch(pattern, clients_json_text() or "") is not None


def test_discovery_is_answered_with_the_exact_reply(box):
    os.makedirs("/run/orvanta", exist_ok=True)
    with open("/run/orvanta/board_supported", "w") as f:
        f.write("1")
    mirror = Mirror()
    d = start_daemon(box, {"app_type": 13, "device_name": '"Roof cam"'})
    app = App()
    # The flags come from the latest status packet; let one pass go by.
    assert mirror.statuses_until(1, 3.0)
    reply = app.discovery()
    assert reply is not None
    assert (reply["magic"], reply["kind"], reply["length"], reply["one"]) == (0x52, 0, 44, 1)
    assert reply["payload"] == bytes([1, 13, 2, 0]) + b"Roof cam" + b" " * 32
    # A registered app shows in the count once the expiry pass has counted it.
    app.hello()
    assert d.wait_log("New client connected", 2)
    time.sleep(1.2)
    assert app.discovery()["payload"][:4] == bytes([1, 13, 2, 1])


def test_discovery_name_is_cut_to_39_characters_and_padded(box):
    start_daemon(box, {"device_name": NAME_39 + "XXXXXXXXXXX"})
    reply = App().discovery()
    assert reply["payload"] == bytes([1, 0, 0, 0]) + NAME_39.encode() + b" "


def test_short_and_foreign_datagrams_are_not_answered(box):
    d = start_daemon(box)
    app = App()
    app.drain()
    app.send(bytes([0x52, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]), raw=True)   # header only
    app.send(b"X" + bytes(11) + b"\x00", raw=True)                        # wrong first byte
    app.send(b"", raw=True)                                               # empty datagram
    assert app.receive(timeout=0.7) is None
    # The server still works and nothing was registered.
    assert app.discovery() is not None
    assert d.running()
    assert "New client" not in d.stderr_text()
    assert clients_json() == []


def test_hello_registers_and_status_packets_follow_every_100_ms(box):
    # A USB place without a drive runs no mount command, so a pass is short.
    d = start_daemon(box, {"recording_place": 2})
    app = App()
    app.hello()
    assert d.wait_log(f"UDP server: New client connected from 127.0.0.1:{app.port}  \n", 2)
    assert "UDP server: UDP found\n" in d.stderr_text()
    entries = wait_clients(lambda c: len(c) == 1)
    assert entries is not None
    assert set(entries[0]) == {"host", "port", "timeout", "mode"}
    assert (entries[0]["host"], entries[0]["port"], entries[0]["mode"]) == ("127.0.0.1", app.port, 0)
    assert 0 <= entries[0]["timeout"] <= 2000

    app.drain()
    statuses = app.statuses(3.0)
    # One every 100 ms plus the time a pass takes: allow a loaded machine.
    assert 15 <= len(statuses) <= 31, len(statuses)
    # On average: the test's own receive loop, late on a loaded machine, may
    # take two packets at once.
    gaps = [b[0] - a[0] for a, b in zip(statuses, statuses[1:])]
    assert sum(gaps) / len(gaps) > 0.09 and max(gaps) < 1.0, gaps
    seqs = [s[1]["seq"] for s in statuses]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
    assert all(s[1]["length"] == 41 and s[1]["kind"] == 0 for s in statuses)
    assert statuses[-1][2]["client_count"] == 1

    # A repeated hello refreshes the entry without a second log line.
    time.sleep(0.5)
    app.hello()
    fresh = wait_clients(lambda c: len(c) == 1 and c[0]["timeout"] < 1200)
    assert fresh is not None
    assert d.stderr_text().count("New client connected") == 1


def test_no_media_hello_is_marked_and_bye_removes(box):
    d = start_daemon(box)
    media, quiet = App(), App()
    media.hello()
    quiet.hello(no_media=True)
    assert d.wait_log(f"from 127.0.0.1:{quiet.port} (no video/audio)\n", 2)
    entries = wait_clients(lambda c: len(c) == 2)
    assert {(e["port"], e["mode"]) for e in entries} == {(media.port, 0), (quiet.port, 1)}
    assert clients_file_is((media, 0), (quiet, 1)), clients_json_text()
    # Status packets are control packets: the no-media app gets them too.
    assert quiet.statuses_until(2, 2.0)

    quiet.bye()
    assert d.wait_log(f"UDP server: Client 127.0.0.1:{quiet.port} removed\n", 2)
    quiet.drain()
    assert quiet.statuses(0.6) == []
    assert media.statuses_until(1, 1.0)
    assert wait_clients(lambda c: [e["port"] for e in c] == [media.port]) is not None
    assert clients_file_is((media, 0)), clients_json_text()
    # A bye from an app that is not registered changes nothing.
    App().bye()
    time.sleep(0.3)
    assert d.stderr_text().count("removed") == 1
    media.bye()
    assert wait_clients(lambda c: c == []) is not None
    assert clients_json_text() == "[]"


def test_eleventh_app_is_not_registered_but_discovers(box):
    d = start_daemon(box)
    apps = [App() for _ in range(11)]
    for a in apps[:10]:
        a.hello()
    assert wait_for(lambda: d.stderr_text().count("New client connected") == 10, 3)
    late = apps[10]
    late.hello()
    assert wait_clients(lambda c: len(c) == 10) is not None
    time.sleep(0.5)
    assert d.stderr_text().count("New client connected") == 10
    assert late.port not in [e["port"] for e in clients_json()]
    late.drain()
    assert late.statuses(0.5) == []
    reply = late.discovery()
    assert reply["payload"][:4] == bytes([1, 0, 0, 10])
    # A freed slot takes the next hello.
    apps[3].bye()
    assert d.wait_log("removed", 2)
    late.hello()
    assert d.wait_log(f"New client connected from 127.0.0.1:{late.port}", 2)


def test_status_reaches_the_local_mirror_without_apps(box):
    mirror = Mirror()
    start_daemon(box, {"recording_place": 2})
    statuses = mirror.statuses(2.0)
    assert len(statuses) >= 4
    assert statuses[0][2]["client_count"] == 0


def test_silent_app_expires_after_10_seconds(box):
    d = start_daemon(box)
    silent, alive = App(), App()
    start = time.monotonic()
    silent.hello()
    alive.hello()
    assert wait_clients(lambda c: len(c) == 2) is not None
    for _ in range(5):
        time.sleep(1.5)
        alive.hello()
    assert f"Client 127.0.0.1:{silent.port} lost" not in d.stderr_text()
    assert d.wait_log(f"UDP server: Client 127.0.0.1:{silent.port} lost\n", 5)
    assert time.monotonic() - start >= 9.9
    entries = wait_clients(lambda c: len(c) == 1)
    assert entries[0]["port"] == alive.port
    assert f"127.0.0.1:{alive.port} lost" not in d.stderr_text()


def test_app_port_peer_is_lost_after_5_seconds_of_silence(box):
    d = start_daemon(box, {"recording_place": 2})
    app = App()
    assert app.discovery() is not None
    assert d.wait_log("UDP server: UDP found\n", 2)
    heard = time.monotonic()
    time.sleep(3.5)
    assert "UDP server: UDP lost" not in d.stderr_text()
    assert d.wait_log("UDP server: UDP lost\n", 6)
    assert time.monotonic() - heard >= 4.5
    # The next datagram is a new peer.
    assert app.discovery() is not None
    assert wait_for(lambda: d.stderr_text().count("UDP server: UDP found\n") == 2, 2)
