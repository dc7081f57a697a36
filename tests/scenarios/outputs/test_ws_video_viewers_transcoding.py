"""ws-video-server on the transcoding ring: every viewer gets whole access
units of current video that decode, whoever else watches, whether the
transcoder copies the camera's units or stores units of several slots."""
import pytest

from ws_viewers import TRANSCODER_SHAPES, WHOLE_UNITS, check_viewers


@pytest.mark.parametrize("shape", WHOLE_UNITS + list(TRANSCODER_SHAPES))
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "transcoding", shape)
