"""File download: an app fetches files chunk by chunk with "file"/"get";
only regular files under /mnt and /media are served."""
import ctypes
import json
import os
import struct
import subprocess

from box import wait_for
from relaylib import App, start_daemon

SIZE = 150000
LONG = 3000000000  # a long recording: past 2 GiB, still within the u32 fields


def request(app, path, offset):
    app.send(json.dumps({"cmd": "file", "param": "get", "value": path, "value2": str(offset)}).encode())


def chunks(app):
    """(n, offset, size, data) of every FileChunk received."""
    out = []
    for p in app.payloads(4):
        n, off, size = struct.unpack_from("<HII", p)
        out.append((n, off, size, p[10:]))
    return out


def fetch(app, path, offset):
    have = len(chunks(app))
    request(app, path, offset)
    assert wait_for(lambda: len(chunks(app)) > have, timeout=30), path
    got = chunks(app)
    assert len(got) == have + 1
    return got[-1]


def test_chunks_of_a_recording_and_refused_paths(box):
    os.makedirs("/mnt/rec", exist_ok=True)
    body = os.urandom(SIZE)
    with open("/mnt/rec/clip.mp4", "wb") as f:
        f.write(body)
    tail = os.urandom(59990)
    with open("/mnt/rec/long.mp4", "wb") as f:  # sparse up to its last two chunks
        f.truncate(LONG - len(tail))
        f.seek(LONG - len(tail))
        f.write(tail)
    with open("/boot/orvanta.conf", "w") as f:
        f.write("wifi_password=secret-pass\n")
    os.symlink("/boot/orvanta.conf", "/mnt/conf-link")
    os.symlink("/boot", "/media/boot-dir")
    os.makedirs("/media/usb", exist_ok=True)
    d = start_daemon(box)
    app = App()
    assert app.wait_status(0, 4)

    # path, offset -> n, offset, size, data
    served = [
        ("/mnt/rec/clip.mp4", 0, (59990, 0, SIZE, body[:59990])),
        ("/mnt/rec/clip.mp4", 59990, (59990, 59990, SIZE, body[59990:119980])),
        ("/mnt/rec/clip.mp4", 119980, (30020, 119980, SIZE, body[119980:])),
        ("/mnt/rec/clip.mp4", SIZE, (0, SIZE, SIZE, b"")),
        ("/mnt/rec/../rec/clip.mp4", 149990, (10, 149990, SIZE, body[-10:])),
        ("/mnt/rec/long.mp4", 2**31 - 10, (59990, 2**31 - 10, LONG, bytes(59990))),
        ("/mnt/rec/long.mp4", LONG - 59990, (59990, LONG - 59990, LONG, tail)),
    ]
    for path, offset, want in served:
        assert fetch(app, path, offset) == want, (path, offset)
    # The last chunk of each file, the offset at its end and the tail chunk.
    assert wait_for(lambda: d.stderr_text().count("File finished\n") == 4)
    assert "File /mnt/rec/clip.mp4 download request offset 59990 from 127.0.0.1:%d" % app.port in d.stderr_text()
    assert "File /mnt/rec/long.mp4 download request offset %d from" % (LONG - 59990) in d.stderr_text()

    # Offsets that no file of u32 size has: no answer (the app's request
    # times out); the next request is served as usual.
    for offset in ("-1", str(2**32)):
        have, finished = len(chunks(app)), d.stderr_text().count("File finished\n")
        request(app, "/mnt/rec/clip.mp4", offset)
        assert wait_for(lambda: d.stderr_text().count("File finished\n") > finished), offset
        assert fetch(app, "/mnt/rec/clip.mp4", 149990)[:3] == (10, 149990, SIZE), offset
        assert len(chunks(app)) == have + 1, offset

    refused = ["/mnt/rec/none.mp4", "/boot/orvanta.conf", "/mnt/conf-link", "/media/boot-dir/orvanta.conf",
               "/mnt/../boot/orvanta.conf", "/media/usb/../../boot/orvanta.conf", "/mnt/rec",
               "/proc/self/environ", "orvanta.conf", "/mnt/" + "a" * 300]
    for path in refused:
        assert fetch(app, path, 0) == (0, 0, 0, b""), path
    assert "secret-pass" not in d.stderr_text()
    assert d.stderr_text().count("Failed to read file ") == len(refused)


def test_a_fifo_under_the_roots_blocks_nobody(box):
    os.mkfifo("/mnt/pipe")
    with open("/media/photo.jpg", "wb") as f:
        f.write(b"\xff\xd8" + bytes(998))
    start_daemon(box)
    first, second = App(), App()
    assert first.wait_status(0, 4) and second.wait_status(0, 4)
    assert fetch(first, "/mnt/pipe", 0) == (0, 0, 0, b"")
    assert fetch(second, "/media/photo.jpg", 0) == (1000, 0, 1000, b"\xff\xd8" + bytes(998))
    assert chunks(first) == [(0, 0, 0, b"")]


IN_OPEN = 0x20


def test_a_fifo_outside_the_roots_is_never_opened(box):
    """A path that leaves the roots through ".." is refused before anything is
    opened: a writer waiting for a reader of the FIFO stays waiting. The
    kernel queues IN_OPEN before the daemon's open returns, so the events read
    after the answer tell whether it opened the FIFO."""
    os.makedirs("/tmp/x", exist_ok=True)
    os.mkfifo("/tmp/x/fifo")
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_NONBLOCK)
    assert watch >= 0 and libc.inotify_add_watch(watch, b"/tmp/x/fifo", IN_OPEN) >= 0
    writer = subprocess.Popen(["/usr/bin/python3", "-c", "open('/tmp/x/fifo', 'wb').write(b'w')"])
    try:
        start_daemon(box)
        app = App()
        assert app.wait_status(0, 4)
        assert fetch(app, "/mnt/../tmp/x/fifo", 0) == (0, 0, 0, b"")
        try:
            events = os.read(watch, 4096)
        except BlockingIOError:
            events = b""
        assert events == b"", "the daemon opened the FIFO"
        assert writer.poll() is None
        # The writer did wait in open(): a reader releases it.
        with open("/tmp/x/fifo", "rb") as reader:
            assert reader.read() == b"w"
        assert writer.wait(timeout=10) == 0
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
        os.close(watch)
