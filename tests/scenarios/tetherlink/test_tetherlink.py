"""tetherlink against a phone on an emulated USB host port (umockdev) and a
bridge server stand-in listening on 127.0.0.1:6000."""
import os
import socket
import threading
import time

import pytest

from box import scaled, wait_for
from fakeandroid import ACC_IN, ACC_OUT, SLOW_SWITCH_S, AndroidPhone

IDENTITY = [b"DJI\0", b"T600\0", b"description\0", b"0.0.1\0", None, b"0123456789\0"]


@pytest.fixture
def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 6000))
    s.listen(1)
    yield s
    s.close()


@pytest.fixture
def phones():
    made = []

    def make(mode):
        p = AndroidPhone(mode)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


def start(box, phone):
    return box.start("cams/tetherlink", env=phone.env())


def accept(listener, timeout=30):
    listener.settimeout(timeout)
    conn, addr = listener.accept()
    assert addr[0] == "127.0.0.1"
    return conn


def no_connection(listener):
    listener.setblocking(False)
    try:
        listener.accept()
    except BlockingIOError:
        return True
    return False


def recv_exactly(conn, n, timeout=10):
    conn.settimeout(timeout)
    got = b""
    while len(got) < n:
        piece = conn.recv(n - len(got))
        if not piece:
            break
        got += piece
    return got


def check_identity(controls, start_request):
    """GET_PROTOCOL, the six strings with their NULs and, when switching, START."""
    assert controls[0] == ("phone" if start_request else "accessory", 0xC0, 51, 0, 0, "")
    strings = controls[1:7]
    assert [c[1:5] for c in strings] == [(0x40, 52, 0, i) for i in range(6)]
    for c, want in zip(strings, IDENTITY):
        sent = bytes.fromhex(c[5])
        if want is None:  # the URI: a web address of our choosing
            assert sent.startswith(b"https://") and sent.endswith(b"\0") and sent.count(b"\0") == 1
        else:
            assert sent == want
    rest = controls[7:]
    assert rest == ([("phone", 0x40, 53, 0, 0, "")] if start_request else [])


def test_phone_switched_claimed_and_bridged_both_ways(box, listener, phones):
    phone = phones("phone")
    p = start(box, phone)
    conn = accept(listener)
    st = phone.state()
    check_identity(phone.controls(), start_request=True)
    assert [e[1:] for e in st["events"] if e[0] == "claim"] == [["accessory", 0]]
    # The hub was never opened, let alone asked.
    assert not [e for e in st["events"] if e[1] == "hub"], st["events"]

    from_phone = os.urandom(3000)
    phone.push_in(from_phone)
    assert recv_exactly(conn, len(from_phone)) == from_phone
    assert {e[1] for e in phone.state()["events"] if e[0] == "in"} == {ACC_IN}

    to_phone = os.urandom(700)
    conn.sendall(to_phone)
    assert wait_for(lambda: len(phone.state()["out"]) >= 700, timeout=10)
    st = phone.state()
    assert st["out"] == to_phone
    assert all(ep == ACC_OUT and 0 < n <= 512 for ep, n in st["out_sizes"]), st["out_sizes"]
    assert p.running()
    conn.close()
    assert p.wait(timeout=20) == 1


def test_phone_in_accessory_mode_used_without_switch(box, listener, phones):
    phone = phones("accessory")
    p = start(box, phone)
    conn = accept(listener)
    check_identity(phone.controls(), start_request=False)
    conn.sendall(b"\x55\xaa")
    assert wait_for(lambda: phone.state()["out"] == b"\x55\xaa", timeout=10)
    assert p.running()


def test_both_directions_at_once_carry_every_byte(box, listener, phones):
    """Hundreds of writes to the phone, most while the reader waits on the
    phone and some while the phone's own bytes come in: each write's end is
    seen by the thread that waits on it, and neither direction loses a byte."""
    phone = phones("accessory")
    p = start(box, phone)
    conn = accept(listener)
    to_phone = os.urandom(160 * 1024)
    from_phone = os.urandom(16 * 1024)
    for i in range(0, len(to_phone), 512):
        conn.sendall(to_phone[i:i + 512])
        if i % 5120 == 0:
            k = i // 5120 * 512
            phone.push_in(from_phone[k:k + 512])
    assert wait_for(lambda: len(phone.state()["out"]) >= len(to_phone), timeout=60)
    assert phone.state()["out"] == to_phone
    assert recv_exactly(conn, len(from_phone), timeout=scaled(10)) == from_phone
    assert p.running()


@pytest.mark.parametrize("mode,controls", [
    ("none", []),
    # Protocol 0: asked once, then left alone.
    ("protocol0", [("phone", 0xC0, 51, 0, 0, "")]),
    # No accessory support: the protocol request stalls.
    ("stall", [("phone", 0xC0, 51, 0, 0, "")]),
])
def test_no_usable_phone_ends_with_255(box, listener, phones, mode, controls):
    phone = phones(mode)
    p = start(box, phone)
    assert p.wait(timeout=30) == 255
    st = phone.state()
    assert phone.controls() == controls
    assert not [e for e in st["events"] if e[0] in ("claim", "in")] and st["out"] == b""
    assert no_connection(listener)


def test_switching_phone_found_on_a_later_attempt(box, listener, phones):
    """The reopen is tried six times a second apart: a phone back as an
    accessory after 3.5 s is still found, claimed and bridged."""
    phone = phones("slow")
    started = time.monotonic()
    p = start(box, phone)
    conn = accept(listener)
    assert time.monotonic() - started > SLOW_SWITCH_S
    check_identity(phone.controls(), start_request=True)
    assert [e[1:] for e in phone.state()["events"] if e[0] == "claim"] == [["accessory", 0]]
    conn.sendall(b"\x55\xaa")
    assert wait_for(lambda: phone.state()["out"] == b"\x55\xaa", timeout=10)
    assert p.running()


def test_switching_phone_that_never_returns_ends_with_255(box, listener, phones):
    phone = phones("gone")
    started = time.monotonic()
    p = start(box, phone)
    assert p.wait(timeout=30) == 255
    # Six reopen attempts, the last five seconds after the first.
    assert time.monotonic() - started > 5.0
    check_identity(phone.controls(), start_request=True)
    assert not [e for e in phone.state()["events"] if e[0] == "claim"]
    assert no_connection(listener)


@pytest.mark.parametrize("ending,line", [
    ("server closes", "Bridge server connection ended"),
    ("server silent", "Bridge server connection ended"),
    ("bulk write fails", "Bulk write error"),
    ("phone unplugged", "The phone is gone"),
])
def test_bridge_loss_ends_with_1(box, listener, phones, ending, line):
    phone = phones("accessory")
    p = start(box, phone)
    conn = accept(listener)
    t0 = time.monotonic()
    if ending == "server closes":
        conn.close()
    elif ending == "bulk write fails":
        phone.fail_writes()
    elif ending == "phone unplugged":
        phone.unplug()
    if ending in ("bulk write fails", "phone unplugged"):
        # The server keeps talking, so its silence can never be what ends
        # tetherlink, however slow the machine.
        threading.Thread(target=keep_sending, args=(conn, p), daemon=True).start()
    assert p.wait(timeout=30) == 1
    elapsed = time.monotonic() - t0
    log = p.stderr_text()
    assert line in log, log
    if ending == "server silent":
        assert elapsed > 2.5  # the 3-s receive timeout
    elif ending != "server closes":
        assert "Bridge server connection ended" not in log, log


def keep_sending(conn, program):
    while program.running():
        try:
            conn.sendall(b"abc")
        except OSError:
            return
        time.sleep(0.5)
