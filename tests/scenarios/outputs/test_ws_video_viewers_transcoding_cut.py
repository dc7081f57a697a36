"""ws-video-server on the transcoding ring, which the transcoder fills with
the camera's pieces: every viewer gets whole access units of current video
that decode, whoever else watches."""
import pytest

from ws_viewers import PIECES, check_viewers


@pytest.mark.parametrize("shape", PIECES)
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "transcoding", shape)
