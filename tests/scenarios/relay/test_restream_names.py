"""Restream receivers given by host name, with a name server that never
answers: the daemon keeps its status packets going while it looks the names
up, the relay sends to a name once it resolves, never before, and a name
whose lookup never answers holds no other name."""
import json
import time

from box import scaled, wait_for
from relaylib import App, Collector, Ring, pattern, start_daemon
from silentdns import LOOKUP_SECONDS, SLOW_LOOKUP_SECONDS, silent_dns, slow_silent_dns  # noqa: F401 (fixtures)

RESTREAM = dict(stream_udp_enabled=1, stream_udp_blocksize=1316)


def not_found(d, name):
    return any(name in line and "not found" in line for line in d.stderr_text().splitlines())


def udp_update(clients):
    return json.dumps({"cmd": "updateconfig", "param": "streaming", "value": "udp", "value2": "1",
                       "value3": clients, "value4": "1316"}).encode()


def test_status_packets_keep_their_period_while_a_list_of_names_is_saved(box, silent_dns):
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)
    names = [f"rx{i}.example" for i in range(1, 5)]
    sent = time.monotonic()
    app.send(udp_update(",".join(f"{n}:{6000 + i}" for i, n in enumerate(names))))
    # Every name has been tried once (each lookup waits LOOKUP_SECONDS).
    assert wait_for(lambda: all(not_found(d, n) for n in names), 4 * LOOKUP_SECONDS + 15), d.stderr_text()
    done = time.monotonic()
    times = [sent] + [t for t, _, p in app.packets(0) if sent < t < done and len(p) == 41 and p[0] == 4] + [done]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) < scaled(0.5), f"status packets stopped for {max(gaps):.1f} s"
    assert "Saving config" in d.stderr_text()
    # The names stay in the list, counted.
    for i, n in enumerate(names):
        assert f"\t{i}: {n}:{6000 + i}\n" in d.stderr_text()


def test_a_name_gets_the_video_once_it_resolves_and_never_before(box, silent_dns):
    never, late, numeric = Collector(), Collector(), Collector()
    d = start_daemon(box, stream_udp_clients=f"never.example:{never.port},late.example:{late.port},"
                                             f"127.0.0.1:{numeric.port}", **RESTREAM)
    ring = Ring()
    sent = []

    def put():
        unit = pattern(3000, len(sent))
        ring.put(unit)
        sent.append(unit)
        return True

    # The numeric address gets the video at once; the names not found get nothing.
    assert wait_for(lambda: put() and numeric.total > 0 and not_found(d, "late.example"), 30, interval=0.05)
    assert late.total == 0 and never.total == 0

    silent_dns.add_host("late.example")
    assert wait_for(lambda: put() and late.total > 0, 4 * LOOKUP_SECONDS + 15, interval=0.05), d.stderr_text()
    assert "Restream client late.example resolved to 127.0.0.1" in d.stderr_text()
    # From then on it gets whole units, in the order of the ring.
    first = len(sent)
    for _ in range(3):
        put()
    want = b"".join(sent[first:])
    assert wait_for(lambda: b"".join(g for _, g, _ in late.snapshot()).endswith(want))
    assert wait_for(lambda: b"".join(g for _, g, _ in numeric.snapshot()).endswith(want))
    assert never.total == 0
    # Still counted, still tried.
    assert "\t0: never.example:%d\n" % never.port in d.stderr_text()


def test_a_name_whose_lookup_never_answers_holds_no_other_name(box, slow_silent_dns):
    dead, good = Collector(), Collector()
    slow_silent_dns.add_host("good.example")
    started = time.monotonic()
    d = start_daemon(box, stream_udp_clients=f"dead.example:{dead.port},good.example:{good.port}", **RESTREAM)
    ring = Ring()

    def put():
        ring.put(pattern(3000))
        return True

    # The name after the dead one gets the video while the dead lookup still waits.
    assert wait_for(lambda: put() and good.total > 0, SLOW_LOOKUP_SECONDS, interval=0.05), d.stderr_text()
    assert not not_found(d, "dead.example"), d.stderr_text()
    assert time.monotonic() - started < SLOW_LOOKUP_SECONDS / 2
    # A list saved while that lookup waits, with a dead name of its own first:
    # its good name gets the video at once too.
    dead2, later = Collector(), Collector()
    slow_silent_dns.add_host("later.example")
    app = App()
    app.send(udp_update(f"dead2.example:{dead2.port},later.example:{later.port}"))
    assert wait_for(lambda: put() and later.total > 0, SLOW_LOOKUP_SECONDS, interval=0.05), d.stderr_text()
    assert not not_found(d, "dead"), d.stderr_text()
    assert dead.total == 0 and dead2.total == 0
