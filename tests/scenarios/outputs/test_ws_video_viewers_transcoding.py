"""ws-video-server on the transcoding ring: every viewer gets current video
that decodes, whoever else watches, whatever the pieces."""
import pytest

from ws_viewers import check_viewers


@pytest.mark.parametrize("shape", ["access-units-aud", "nal-3byte", "cut4000-aud"])
def test_viewers_get_current_whole_video(box, shape):
    check_viewers(box, "transcoding", shape)
