import pytest

from relaylib import close_all


@pytest.fixture(autouse=True)
def _close_peers():
    """No fake app or receiver outlives its test (an app that kept its hello
    going would register with the next test's daemon)."""
    yield
    close_all()
