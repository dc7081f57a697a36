"""ws-video-server on the main ring: every viewer gets current video that
decodes, whoever else watches, whatever the camera client's pieces."""
import pytest

from ws_viewers import SHAPES, check_viewers


@pytest.mark.parametrize("shape", list(SHAPES))
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "main", shape)

