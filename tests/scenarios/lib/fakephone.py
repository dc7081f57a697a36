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

from udpreceiver import UdpReceiver

BRIDGE_PORT = 9004


class FakePhone(UdpReceiver):
    def __init__(self, host="127.0.0.1", bridge=("127.0.0.1", BRIDGE_PORT)):
        self.bridge = bridge
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        sock.bind((host, 0))
        self._sender = None
        self._sending = False
        self.last_sent = None  # time.monotonic() of the latest send
        super().__init__(sock, bufsize=65536)

    def send(self, data):
        self.sock.sendto(data, self.bridge)
        self.last_sent = time.monotonic()

    def keep_sending(self, data, period):
        """Sends `data` every `period` seconds from a thread, as the app's
        own keep-alive does, until stop_sending()."""
        self._sending = True

        def run():
            while self._sending and self.running:
                self.send(data)
                time.sleep(period)
        self._sender = threading.Thread(target=run, daemon=True)
        self._sender.start()

    def stop_sending(self):
        """Stops the keep-alive; returns the time of the phone's last datagram."""
        self._sending = False
        if self._sender:
            self._sender.join(timeout=2)
        return self.last_sent

    def datagrams(self, since=0.0):
        return [d for _, d, _ in self.entries(since)]

    def sources(self):
        return {src for _, _, src in self.entries()}

    def wait_received(self, pred, timeout=10):
        return self.wait_until(lambda entries: pred([d for _, d, _ in entries]), timeout)

    def close(self):
        self._sending = False
        super().close()
