"""ws-video-server on the main ring: every viewer gets whole access units of
current video that decode, whoever else watches, where each access unit
comes in one store."""
import pytest

from ws_viewers import WHOLE_UNITS, check_viewers


@pytest.mark.parametrize("shape", WHOLE_UNITS)
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "main", shape)
