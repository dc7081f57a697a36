"""Shared fixtures of the scenario tests. They run inside scripts/sandbox."""
import os
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))

from box import Box  # noqa: E402


def pytest_configure(config):
    if not os.environ.get("ORV_TREE"):
        raise pytest.UsageError("scenario tests run only inside scripts/sandbox")


@pytest.fixture
def box():
    """The sandbox with helpers to run the installed programs; every program
    started through it is killed when the test ends, and state is reset."""
    b = Box()
    b.reset()
    yield b
    b.stop_all()
