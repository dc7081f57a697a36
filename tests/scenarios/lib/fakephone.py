"""A fake phone running the camera maker's app, joined to the box's access
point: it sends the camera link's datagrams to the bridge port and records
everything that comes back, with its source.

    phone = FakePhone()
    phone.send(datagram)                 # to 127.0.0.1:9004
    phone.keep_sending(datagram, 0.2)    # a datagram every 0.2 s until stop()
    phone.wait_received(lambda ds: ...)
"""
import socket
import threading
import time

BRIDGE_PORT = 9004


class FakePhone:
    def __init__(self, host="127.0.0.1", bridge=("127.0.0.1", BRIDGE_PORT)):
        self.bridge = bridge
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.received = []  # (monotonic time, bytes, source)
        self._cond = threading.Condition()
        self._stop = False
        self._sender = None
        self._sending = False
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._stop:
            try:
                data, src = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.received.append((time.monotonic(), data, src))
                self._cond.notify_all()

    def send(self, data):
        self.sock.sendto(data, self.bridge)

    def keep_sending(self, data, period):
        """Sends `data` every `period` seconds from a thread, as the app's
        own keep-alive does, until stop_sending()."""
        self._sending = True

        def run():
            while self._sending and not self._stop:
                self.send(data)
                time.sleep(period)
        self._sender = threading.Thread(target=run, daemon=True)
        self._sender.start()

    def stop_sending(self):
        self._sending = False
        if self._sender:
            self._sender.join(timeout=2)
        return time.monotonic()

    def datagrams(self, since=0.0):
        with self._cond:
            return [d for t, d, _ in self.received if t >= since]

    def sources(self):
        with self._cond:
            return {src for _, _, src in self.received}

    def wait_received(self, pred, timeout=10):
        with self._cond:
            return self._cond.wait_for(lambda: pred([d for _, d, _ in self.received]), timeout)

    def close(self):
        self._sending = False
        self._stop = True
        self._thread.join(timeout=2)
        self.sock.close()
