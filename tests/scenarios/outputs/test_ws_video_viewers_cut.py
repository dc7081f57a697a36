"""ws-video-server on the main ring: every viewer gets whole access units of
current video that decode, whoever else watches, where the camera client's
pieces split them (NAL units, pieces cut anywhere)."""
import pytest

from ws_viewers import PIECES, check_viewers


@pytest.mark.parametrize("shape", PIECES)
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "main", shape)
