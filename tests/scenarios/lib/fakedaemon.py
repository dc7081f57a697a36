"""The control daemon's data source port on loopback: collects what a camera
client sends over its DaemonLink and sends CameraCommands back to it."""
import json
import socket

from box import wait_for
from udpreceiver import UdpReceiver


class FakeDaemon(UdpReceiver):
    def __init__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        super().__init__(sock)

    @property
    def client(self):
        """Where the client sends from (and takes commands), once it has sent."""
        return self.last_sender

    def snapshot(self, since=0.0):
        return [d for _, d, _ in self.entries(since)]

    def command(self, cmd, **members):
        assert wait_for(lambda: self.client, 15), "the client sent nothing"
        self.sock.sendto(b"!" + json.dumps(dict(cmd=cmd, **members)).encode(), self.client)
