import os
import sys

import pytest

# The daemon's peers (apps, the camera client) of the relay scenarios.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "relay"))

from relaylib import close_all  # noqa: E402


@pytest.fixture(autouse=True)
def _close_peers():
    yield
    close_all()
