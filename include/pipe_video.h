// Video from a child pipeline whose standard output is an H.264 Annex-B byte
// stream (gst-launch-1.0 pulling an RTSP camera, adb screen recording through
// gst-launch-1.0, raspivid): the stream is cut at every 00 00 00 01 start code
// and each NAL unit goes into the main ring.
//
// Two layers:
//   NalCutter       the cut buffer, for a client that runs its own reader loop
//                   (picam-client reads raspivid with it);
//   pipe_video_*    one reader per process: a watchdog thread starts a reader
//                   run, restarts it a second after its pipeline ends, stops a
//                   pipeline that stays silent, and keeps the stream-active flag.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Cut buffer size and the smallest unit worth storing.
constexpr size_t NAL_CUT_BUFFER = 300000;
constexpr size_t NAL_MIN_UNIT = 7;
// A unit still growing when the buffer is full makes the buffer grow up to
// this size, so a unit larger than one ring slot reaches the chunked writer
// whole; a buffer without any start code is dropped at NAL_CUT_BUFFER.
constexpr size_t NAL_CUT_BUFFER_MAX = 2000000;

using NalSink = void (*)(const void *unit, uint32_t length);

struct NalCutter {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(NAL_CUT_BUFFER);
    size_t fill = 0;
    // Scan state kept between passes, so each byte is looked at once.
    bool unit_open = false; // buffer[0..4) is the start code of a unit in progress
    size_t scanned = 0;     // positions below this hold no further start code
    bool sps_held = false;  // the unit in progress is an SPS with its PPS behind it
    NalSink sink = nullptr; // null: the main ring's chunked writer
};

// Empties the buffer (a new pipeline run starts with no stale bytes).
void nal_cutter_reset(NalCutter &c);

// One read of up to read_size bytes from fd into the buffer, then every
// finished unit is stored. Returns what read returned (0 at the end of the
// stream, -1 on an error; EINTR is retried).
ssize_t nal_cutter_read(NalCutter &c, int fd, size_t read_size);

// The same for bytes already in memory (taken in pieces of read_size).
void nal_cutter_feed(NalCutter &c, const uint8_t *bytes, size_t length, size_t read_size);

// At the end of the stream: stores the unit in progress, which no start code
// will close, and empties the buffer.
void nal_cutter_flush(NalCutter &c);

// A unit is stored when the next start code arrives; an SPS waits for the
// PPS right behind it and both are stored as one piece, so a reader that
// takes one slot always gets both parameter sets. Units shorter than
// NAL_MIN_UNIT are dropped.

// ---- The process's pipe reader ----------------------------------------------

// One run's pipeline: stages[0] | stages[1] | ..., each an argv run without a
// shell (found on PATH). log_line, when not empty, is logged as it stands
// before the start; the builder masks secrets in it.
struct PipeCommand {
    std::vector<std::vector<std::string>> stages;
    std::string log_line;
};

struct PipeVideoSource {
    size_t read_size = 4096;
    // Builds the next run's pipeline. False when nothing can run now (the
    // builder logs why); it is asked again a second later.
    bool (*build)(PipeCommand *command) = nullptr;
    // Logged when a run's output ends; null logs nothing.
    const char *end_line = nullptr;
    // "read %d bytes" for every read of the pipeline's output.
    bool log_reads = false;
};

// A run whose pipeline gives no byte for this long is stopped (SIGKILL) and
// started again; the stream has long been reported lost by then.
constexpr int64_t PIPE_STALL_MS = 10000;
// No data for longer than this: "Video stream lost", stream-active 0.
constexpr int64_t PIPE_LOST_MS = 2000;

// Sets up both rings as init_frame_buffers does (removing the picture-size
// files), then starts the watchdog, which starts the first run within a
// second. 0, or -1 when a ring cannot be mapped (logged; nothing started).
// Call once per process.
int pipe_video_init(const PipeVideoSource &source);

// 1 while reads return data, 0 once none came for PIPE_LOST_MS, and 0 before
// the first byte of a run. The loss timer starts with each read, so a run
// that starts and gives nothing is reported lost ("Video stream lost") too.
bool pipe_video_active();

// Quotes a value for gst-launch-1.0's pipeline grammar, which joins its
// arguments into one description: double quotes around it, a backslash
// before every '"' and '\'. The value then stays one property value whatever
// it holds.
std::string gst_quoted(const std::string &value);

// False for a value that no quoting keeps whole: gst-launch-1.0's lexer takes
// a backslash before the closing quote as an escaped quote and runs on into
// the next quoted value, so a value ending in a backslash could reshape the
// pipeline. Such a value must not be used.
bool gst_quotable(const std::string &value);
