"""The supervisor fixture of the supervisor scenarios."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "daemon"))

from supervisor_box import Supervisors  # noqa: E402


@pytest.fixture
def supervisor(box):
    """supervisor(settings, *args): writes the configuration and starts
    orvanta-supervisor; .log() is its standard error. Nothing of the box may
    outlive it."""
    s = Supervisors()
    yield s
    leftovers = s.stop()
    assert not leftovers, leftovers


@pytest.fixture
def real_boot(box):
    """/boot an ext2 image of its own that the daemon's save really unmounts
    and mounts again; PATH for the supervisor in .env."""
    from real_boot import RealBoot, real_mount_path
    boot = RealBoot()
    boot.env = real_mount_path()
    yield boot
    boot.close()
