import pytest

from pipecamlib import stop_all


@pytest.fixture(autouse=True)
def _stop_peers():
    """No fake daemon, helper or RTSP camera outlives its test."""
    yield
    stop_all()
