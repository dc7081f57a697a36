"""The control daemon's data source port on loopback: collects what a camera
client sends over its DaemonLink and sends CameraCommands back to it."""
import json
import socket
import threading
import time

from box import wait_for


class FakeDaemon:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []  # (monotonic time, bytes)
        self.client = None
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                data, src = self.sock.recvfrom(70000)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.client = src
                self.received.append((time.monotonic(), data))

    def snapshot(self, since=0.0):
        with self.lock:
            return [d for t, d in self.received if t >= since]

    def command(self, cmd, **members):
        assert wait_for(lambda: self.client, 15), "the client sent nothing"
        self.sock.sendto(b"!" + json.dumps(dict(cmd=cmd, **members)).encode(), self.client)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()
