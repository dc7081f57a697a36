import pytest

from fakeobsbot import make_network


@pytest.fixture(scope="module", autouse=True)
def _camera_network():
    make_network()
