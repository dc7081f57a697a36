#include "stub_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "frame_buffer.h"
#include "h264parse.h"
#include "pipe_video.h"

int stub_open(const char *path)
{
    return open(path, O_RDONLY | O_CLOEXEC);
}

size_t stub_read_block(int fd, unsigned char *buf)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        ssize_t n = read(fd, buf, STUB_BLOCK_SIZE);
        if (n < 0 && errno == EINTR) {
            attempt--;
            continue;
        }
        if (n > 0)
            return static_cast<size_t>(n);
        if (n < 0 || lseek(fd, 0, SEEK_SET) < 0)
            return 0;
    }
    return 0;
}

namespace {

// The cutter's sink has no context: the clip stub_load fills, one load at a time.
StubClip *loading;
bool unit_has_picture;  // the access unit being gathered holds a coded slice
double loading_fps;     // 0 until an SPS with timing info is seen

bool is_slice(int type)
{
    return type == 1 || type == 5;
}

// The cutter cuts at four-byte start codes only, which every access unit's
// first NAL unit has; NAL units behind three-byte ones stay in the piece.
bool piece_has_slice(const uint8_t *p, uint32_t length)
{
    for (uint32_t i = 0; i + 3 < length; i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && is_slice(p[i + 3] & 0x1F))
            return true;
    return false;
}

// A piece from the cutter: at least NAL_MIN_UNIT bytes, a four-byte start code first.
void take_piece(const void *data, uint32_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const int type = p[4] & 0x1F;
    // A new access unit begins at an SEI, SPS, PPS, AUD or prefix unit after a
    // picture, or at a slice whose first_mb_in_slice (ue(v), first bit) is 0.
    const bool begins_unit = is_slice(type) ? (p[5] & 0x80) != 0 : (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
    if (unit_has_picture && begins_unit) {
        loading->unit_ends.push_back(loading->bytes.size());
        unit_has_picture = false;
    }
    loading->bytes.insert(loading->bytes.end(), p, p + length);
    if (piece_has_slice(p, length))
        unit_has_picture = true;
    if (loading_fps == 0 && starts_with_sps(p, length)) {
        double fps = 0;
        if (parse_sps_frame_rate(p + 5, length - 5, &fps) && fps >= 1 && fps <= 120)
            loading_fps = fps;
    }
}

}  // namespace

bool stub_load(StubClip *clip, const char *path)
{
    *clip = StubClip();
    int fd = stub_open(path);
    if (fd < 0)
        return false;
    loading = clip;
    unit_has_picture = false;
    loading_fps = 0;
    NalCutter cutter;
    cutter.sink = take_piece;
    ssize_t n;
    while ((n = nal_cutter_read(cutter, fd, 65536)) > 0) {
    }
    close(fd);
    if (n == 0)
        nal_cutter_flush(cutter);
    if (unit_has_picture)
        clip->unit_ends.push_back(clip->bytes.size());
    else
        clip->bytes.resize(clip->unit_ends.empty() ? 0 : clip->unit_ends.back());
    loading = nullptr;
    clip->frame_us = static_cast<int64_t>(1e6 / (loading_fps != 0 ? loading_fps : STUB_DEFAULT_FPS) + 0.5);
    if (n < 0 || clip->unit_ends.empty()) {
        *clip = StubClip();
        return false;
    }
    return true;
}
