"""The receive side that the UDP fakes of the scenarios share: a bound socket
drained by a thread of its own, every datagram kept with its arrival time and
sender, and a condition to wait on.

    class FakeThing(UdpReceiver):
        def __init__(self):
            super().__init__(udp_socket())   # any bound UDP socket
        def on_datagram(self, data, sender):  # optional: counts, under the lock
            ...
    thing.entries(since)      # [(monotonic time, bytes, (host, port))]
    thing.wait_until(lambda entries: ..., timeout)

A subclass with `keep = False` logs nothing and sees each datagram only in
on_datagram (a long fast stream checked as it comes).
"""
import socket
import threading
import time

from box import scaled


class UdpReceiver:
    keep = True  # log every datagram

    def __init__(self, sock, bufsize=70000):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.port = sock.getsockname()[1]
        self.bufsize = bufsize
        self.log = []  # (monotonic time, bytes, sender)
        self.last_sender = None
        self.cond = threading.Condition()
        self.running = True
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def on_datagram(self, data, sender):
        """Called with the lock held for every datagram, after it is logged."""

    def _receive(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(self.bufsize)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.cond:
                if self.keep:
                    self.log.append((time.monotonic(), data, sender))
                self.last_sender = sender
                self.on_datagram(data, sender)
                self.cond.notify_all()

    def entries(self, since=0.0):
        with self.cond:
            return [e for e in self.log if e[0] >= since]

    def wait_until(self, pred, timeout=10):
        """Waits until pred(entries) holds; its last value."""
        with self.cond:
            return self.cond.wait_for(lambda: pred(list(self.log)), scaled(timeout))

    def clear(self):
        with self.cond:
            self.log.clear()

    def close(self):
        self.running = False
        if threading.current_thread() is not self.thread:
            self.thread.join(timeout=2)
        self.sock.close()
