// File download to the apps: an app asks for one chunk of a file at an
// offset ("file"/"get"), a sender thread reads it and answers with one
// FileChunk (kind 4). Only regular files under the recording roots (/mnt,
// /media) are served; any other path is answered like a missing file.
#pragma once

#include <cstddef>
#include <cstdint>

enum { FILE_CHUNK_MAX = 59990, FILE_CHUNK_HEADER = 10, FILE_PATH_MAX = 255 };

// Clears the request and starts the sender thread. Returns 0.
int file_transfer_init();

// Records the wanted chunk; a request not served yet is replaced. A path
// longer than FILE_PATH_MAX is refused at once with an empty chunk. The
// offset is taken whole: the chunk's u32 offset reaches past 2 GiB, so a long
// recording can be fetched to its end. One outside 0..UINT32_MAX gets no
// answer, like a failed seek.
void file_request(const char *host, int port, const char *path, int64_t offset);

// One step of the sender: answers the pending request, if any. Returns the
// pause in microseconds that a polling sender would take before the next
// step (100 mid-transfer, 30000 otherwise); the sender thread instead sleeps
// until the next request arrives.
int file_transfer_step();

// Opens `path` for reading when it names a regular file whose resolved path
// lies under /mnt or /media, without following a final symbolic link. The
// name is resolved and checked first; nothing else is ever opened (no FIFO,
// no device). A descriptor, or -1.
int file_open_served(const char *path);
