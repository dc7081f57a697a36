"""A name server that never answers, for the box only: a UDP socket on
127.0.0.1:53 of the sandbox's network namespace that takes queries and drops
them, and /etc/resolv.conf and /etc/hosts bound over, in the sandbox's own
mount namespace, by files of the test. A lookup of a name that /etc/hosts
lacks waits LOOKUP_SECONDS (SLOW_LOOKUP_SECONDS with slow_silent_dns) and
fails."""
import os
import socket
import subprocess
import tempfile

import pytest

LOOKUP_SECONDS = 2
SLOW_LOOKUP_SECONDS = 30  # the longest time-out the C library's resolver takes
MOUNT = "/bin/mount"
UMOUNT = "/bin/umount"


class SilentResolver:
    def __init__(self, lookup_seconds=LOOKUP_SECONDS):
        # The binds below must never reach the host's /etc.
        assert os.environ.get("ORV_TREE") and socket.gethostname() == "orvanta-sandbox", \
            "only inside scripts/sandbox"
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.bind(("127.0.0.1", 53))
        self.dir = tempfile.mkdtemp(prefix="silentdns.")
        self.hosts = os.path.join(self.dir, "hosts")
        self.bound = []
        self._bind("/etc/resolv.conf",
                   f"nameserver 127.0.0.1\noptions timeout:{lookup_seconds} attempts:1\n")
        self._bind("/etc/hosts", "127.0.0.1\tlocalhost\n")

    def _bind(self, target, text):
        path = os.path.join(self.dir, os.path.basename(target))
        with open(path, "w") as f:
            f.write(text)
        subprocess.run([MOUNT, "--bind", path, target], check=True)
        self.bound.append(target)

    def add_host(self, name, address="127.0.0.1"):
        """The name resolves from now on (through /etc/hosts, written in place)."""
        with open(self.hosts, "a") as f:
            f.write(f"{address}\t{name}\n")

    def close(self):
        for target in reversed(self.bound):
            subprocess.run([UMOUNT, target], check=False)
        self.bound = []
        self.listener.close()


def _resolver(lookup_seconds):
    r = SilentResolver(lookup_seconds)
    yield r
    r.close()


@pytest.fixture
def silent_dns():
    """The SilentResolver for one test, its binds undone at its end."""
    yield from _resolver(LOOKUP_SECONDS)


@pytest.fixture
def slow_silent_dns():
    """The same with lookups that wait SLOW_LOOKUP_SECONDS."""
    yield from _resolver(SLOW_LOOKUP_SECONDS)
