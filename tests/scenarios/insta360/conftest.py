import pytest

from faketcpcam import close_all


@pytest.fixture(autouse=True)
def _close_peers():
    yield
    close_all()
