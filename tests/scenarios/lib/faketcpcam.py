"""The TCP side of a fake camera on loopback: it listens on an ephemeral port
of 127.0.0.1, takes the client's one connection and hands every piece it
receives to the camera's own reader (`on_bytes`); `send` answers on the same
connection. The peers a scenario opens are kept in OPEN and closed after it
by `close_all` (the scenario's conftest)."""
import os
import socket
import subprocess
import threading

from box import wait_for

OPEN = []


def close_all():
    while OPEN:
        peer = OPEN.pop()
        if isinstance(peer, subprocess.Popen):
            peer.kill()
            peer.wait()
        else:
            peer.close()


def listen_overflows():
    """The box's count of SYNs dropped because an accept queue was full."""
    with open("/proc/net/netstat") as f:
        head, values = [l.split() for l in f.readlines()[:2]]
    return int(values[head.index("ListenOverflows")])


class FakeTcpCamera:
    def __init__(self, slow_handshake=False):
        """slow_handshake: the camera's accept queue is full when the client
        first knocks, so its first SYN is dropped and the handshake completes
        only on the retransmission, about a second later (a slow link)."""
        OPEN.append(self)
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(0 if slow_handshake else 1)
        self.port = self.server.getsockname()[1]
        self.conn = None
        self.filler = None
        self.lock = threading.Lock()
        self.running = True
        if slow_handshake:
            self.filler = socket.create_connection(("127.0.0.1", self.port))
            self.dropped_before = listen_overflows()
        threading.Thread(target=self._run, daemon=True).start()

    def on_connect(self):
        """Called once the client is connected, before its first bytes."""

    def on_bytes(self, data):
        """Called with each piece the client sends, in order."""
        raise NotImplementedError

    def _run(self):
        self.server.settimeout(30)
        if self.filler:
            # Room in the queue only once the client's first SYN was dropped.
            if not wait_for(lambda: listen_overflows() > self.dropped_before, 30):
                return
            try:
                self.server.accept()[0].close()
            except OSError:
                return
        try:
            self.conn, _ = self.server.accept()
        except OSError:
            return
        self.conn.settimeout(0.2)
        self.on_connect()
        while self.running:
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            self.on_bytes(data)

    def wait_connected(self, timeout=15):
        assert wait_for(lambda: self.conn, timeout), "the client did not connect"

    def send(self, data):
        try:
            self.conn.sendall(data)
        except OSError:
            pass

    def close(self):
        self.running = False
        for s in (self.conn, self.server, self.filler):
            if s:
                s.close()


def start_client(box, program, camera, daemon_port, *extra):
    """The client under test, linked to the fake camera and a daemon port on loopback."""
    os.makedirs("/run/orvanta", exist_ok=True)
    return box.start(program, "-h", "127.0.0.1", "-p", str(camera.port),
                     "-d", "127.0.0.1", "-s", str(daemon_port), *extra)
