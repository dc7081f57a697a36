// The daemon's video relay: FrameBuffer reader 1, which sends every slot to
// the apps as kind-1 pieces, to the client of the TCP server on port 5252 as
// the same pieces without a header, and to the UDP restream receivers in
// blocks of `stream_udp_blocksize` bytes from the video source port; the
// video source server on UDP 5001 and the video-lost watchdog.
#pragma once

#include <cstddef>
#include <cstdint>

enum { VIDEO_PIECE_SIZE = 1300, RESTREAM_BLOCK_MAX = 65507 };

// Calls piece(offset, size) for the consecutive pieces of at most `size`
// bytes that cover `length` bytes; the last one holds the rest.
template <typename Fn> inline void for_each_piece(size_t length, size_t size, Fn piece)
{
    for (size_t offset = 0; offset < length; offset += size)
        piece(offset, length - offset < size ? length - offset : size);
}

// The restream block size to use for a configured value: the value itself
// within 1..65507, 65507 above it, 0 (no restream) below 1.
inline size_t restream_block_size(int32_t configured)
{
    if (configured < 1)
        return 0;
    return configured > RESTREAM_BLOCK_MAX ? size_t(RESTREAM_BLOCK_MAX) : size_t(configured);
}

// Opens the TCP server for the one video client (0, or 1 on a set-up failure).
int tcp_server_init(int port);

// Opens the video source server, attaches both FrameBuffer segments and
// starts the reader and the watchdog threads. 0, or -1.
int video_source_init(int port);

// 1 while video flows (a slot relayed, or a datagram on the video source
// port, within the last second or two), else 0.
uint8_t is_video_found();
