// The video ring in POSIX shared memory: one writer (the camera client, or the
// outside transcoder for the transcoding ring), up to nine readers, no lock and
// no back-pressure. Each reader has its own read index in the header and its
// own unread flag in every slot.
//
// Header (24 bytes, little-endian u16 fields):
//   0  clear request (non-zero: the writer wipes the segment before its next unit)
//   2  frame number of the last completely stored unit
//   4  write index 0..199
//   4 + 2 * id  read index of reader id (1..9)
// Slot i at 24 + i * stride:
//   0 u32 length (0 = empty), 4 u16 frame number, 6 u8 chunk index, 7 u8 zero,
//   8..17 unread flags of reader ids 0..9, 18 payload.
//
// The writer stores flags and header indexes with release stores after the
// payload; readers load them with acquire loads. Flag 0 (reader id 0 has no
// reader) tells whether the slot holds a stored unit: the writer of this
// tree clears all ten flags before it rewrites a slot's payload. Everything a reader reads
// from a segment (its read index, a slot length) is range-checked before use,
// because the transcoding ring is written by a program outside this tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ring layout is little-endian");

constexpr int FRAME_SLOTS = 200;
constexpr int FRAME_READER_FLAGS = 10;  // flag bytes for reader ids 0..9
constexpr int FRAME_READER_ID_MIN = 1;  // ids with a read index
constexpr int FRAME_READER_ID_MAX = 9;

constexpr size_t FRAME_HEADER_SIZE = 24;
constexpr size_t FRAME_HDR_CLEAR = 0;
constexpr size_t FRAME_HDR_LAST_FRAME = 2;
constexpr size_t FRAME_HDR_WRITE_INDEX = 4;
constexpr size_t frame_hdr_read_index(int id) { return 4 + 2 * static_cast<size_t>(id); }

constexpr size_t FRAME_SLOT_LENGTH = 0;
constexpr size_t FRAME_SLOT_FRAME = 4;
constexpr size_t FRAME_SLOT_CHUNK = 6;
constexpr size_t FRAME_SLOT_ZERO = 7;
constexpr size_t FRAME_SLOT_FLAGS = 8;
constexpr size_t FRAME_SLOT_PAYLOAD = 18;

constexpr uint32_t FRAME_PAYLOAD_MAIN = 300000;
constexpr uint32_t FRAME_PAYLOAD_TRANSCODING = 65000;
constexpr size_t FRAME_STRIDE_MAIN = FRAME_SLOT_PAYLOAD + FRAME_PAYLOAD_MAIN;
constexpr size_t FRAME_STRIDE_TRANSCODING = FRAME_SLOT_PAYLOAD + FRAME_PAYLOAD_TRANSCODING;
constexpr size_t FRAME_BUFFER_SIZE = FRAME_HEADER_SIZE + FRAME_SLOTS * FRAME_STRIDE_MAIN;
constexpr size_t FRAME_BUFFER_TRANSCODING_SIZE = FRAME_HEADER_SIZE + FRAME_SLOTS * FRAME_STRIDE_TRANSCODING;
static_assert(FRAME_BUFFER_SIZE == 60003624 && FRAME_BUFFER_TRANSCODING_SIZE == 13003624);

constexpr const char *FRAME_BUFFER_NAME = "orvanta_framebuffer";
constexpr const char *FRAME_BUFFER_TRANSCODING_NAME = "orvanta_framebuffer_transcoding";
// Two u32: the readers of this tree waiting on the main and the transcoding ring.
constexpr const char *FRAME_WAITERS_NAME = "orvanta_framebuffer_waiters";

constexpr const char *VIDEO_WIDTH_FILE = "/run/orvanta/video_width";
constexpr const char *VIDEO_HEIGHT_FILE = "/run/orvanta/video_height";

enum class FrameRing { main, transcoding };

// One segment's layout and this process's mapping of it (base is null until
// init_frame_buffers or attach_frame_buffers has mapped it).
struct FrameSegment {
    const char *name;
    size_t size;
    size_t stride;
    uint32_t payload_limit;
    uint8_t *base;
};

// The process-wide descriptor of a ring.
FrameSegment &frame_segment(FrameRing ring);

// Opens (or creates, mode 0600) the shared-memory object `name`, sizes it to
// `size` and maps all of it read-write; an existing segment keeps its
// contents, a new one is all zero. Returns null after a message naming the
// segment and the system error.
uint8_t *open_shared_frame_buffer(const char *name, size_t size);

// Writer start-up: removes the picture-size state files, maps both segments,
// zeroes them with the clear request left at 1, and restarts the frame number
// at 0. Returns 0, or 1 when a segment could not be mapped (message logged).
int init_frame_buffers();

// Reader attach: maps both segments and sets each clear request to 1, so the
// writers wipe their rings before their next unit and every reader restarts at
// slot 0, and wakes the readers waiting on either ring. Touches no read index
// and no flag. A segment that this process has
// already mapped is reused. Returns 0, or 1 when a segment could not be mapped.
int attach_frame_buffers();

// Stores one piece of H.264 in the main ring (a piece that begins with an SPS
// also publishes the picture size). frame_queue_put stores a piece of up to
// 300000 bytes in one slot; a longer piece is split into chunks like
// frame_queue_put_chunks does, so no slot is ever overrun. Never blocks.
void frame_queue_put(const void *data, uint32_t len);
void frame_queue_put_chunks(const void *data, uint32_t len);

// True for a piece that begins with an SPS NAL unit (four-byte start code):
// where a decoder can start.
bool starts_with_sps(const uint8_t *p, uint32_t len);

// ---- Storing a unit in pieces ----------------------------------------------
//
// A writer that receives a unit in pieces copies each byte once, straight
// into the ring, instead of joining the pieces in a buffer of its own first:
//
//   frame_unit_begin(len);        // reserves the slots (honours a clear request)
//   frame_unit_append(piece, n);  // ... as the pieces arrive
//   frame_unit_publish();         // or frame_unit_abandon() for a broken unit
//
// The published unit is stored exactly as frame_queue_put_chunks stores the
// same bytes (chunks, frame number, SPS size); readers see nothing of it
// before the publish. Each slot's flags are cleared before its first byte is
// copied, so no reader takes or keeps a copy of a slot being filled, nor of
// one that an abandoned unit left half rewritten. Units of more than 200 slots are refused. One unit at
// a time, on the writer's thread; a frame_queue_put in between abandons it.

// False (nothing reserved) for a length of 0, a length over the ring, or
// when the ring is not mapped.
bool frame_unit_begin(uint32_t len);
// Copies the next n bytes; false, copying nothing, when they would pass the
// reserved length or no unit is open.
bool frame_unit_append(const void *data, uint32_t n);
// The unit's first bytes as stored so far (at most one slot's payload);
// null with *available 0 when no unit is open.
const uint8_t *frame_unit_data(uint32_t *available);
// Stores the bytes appended so far as the unit (nothing when there are none).
void frame_unit_publish();
void frame_unit_abandon();

// ---- The reader loop -------------------------------------------------------
//
// Every reader program runs the same step through one FrameReader:
//
//   FrameReader r;
//   r.id = 3;                 // fixed reader id, 1..9
//   r.poll_ms = 1;            // sleep when nothing is new or after a duplicate
//   r.pause_ms = 0;           // sleep after each consumed slot
//   r.choose_ring = [] { return std::optional<FrameRing>(trans ? FrameRing::transcoding : FrameRing::main); };
//   r.consume = [](const FrameSlot &s) { write(fd, s.payload, s.length); };
//   attach_frame_buffers();
//   frame_reader_run(r);      // on this thread until r.stop is set
//
// choose_ring is asked at every step, so a setting changed at run time
// switches rings at once; returning std::nullopt makes the step examine no
// slot and the loop sleep idle_ms (a reader with nobody to serve), or until
// frame_reader_wake. Without choose_ring the main ring is read.
//
// The reader takes the slot at its read index when its own flag and flag 0
// are set, its length is not 0 and the writer's index is not at it (the
// writer stores payload, fields, flags, then the write index, so the slot at
// its index is the one it stores into next). Every slot from the reader's
// index up to the writer's was stored after the one the reader took last,
// so it hands on units in the writer's order without comparing frame
// numbers: a reader that the writer lapped goes on with what the writer
// stored since and waits at the writer's index. A slot numbered before the
// last one it took is therefore a new writer's, and is handed on at once
// (after a gap), as is everything after a wipe (its read index reset by
// another party). Only a slot with the same (frame number, chunk index) as
// the last one taken is dropped as a duplicate, except right after a wipe.
// The chunks of a unit whose first chunk it lost are taken but not handed on.
//
// consume gets a copy of the payload that the writer did not touch while it
// was made: after the copy flag 0 is still set, the slot's fields are
// unchanged, the writer's index has not come to the slot since the look and
// no wipe has moved the reader's index. A copy that fails this is dropped,
// its own flag set again, and the reader goes on after it (a gap).
//
// Waking on a store: the writers of this tree wake a futex on the header's
// first 32-bit word (clear request and last frame number, which every stored
// unit changes) after each unit, while a reader waits: the readers count
// themselves per ring in a small segment of our own (FRAME_WAITERS_NAME), so
// a store that nobody waits for costs no system call. While nothing is new the loop waits on that
// word instead of sleeping: up to wake_wait_ms on a ring whose writer has
// been seen to wake, up to poll_ms on one whose writer may not (the outside
// transcoder, or any writer that knows nothing of the futex). A unit found
// after a long wait ran out marks the ring's writer as one that does not
// wake; a wake-up with a new unit marks it as one that does (a reader's
// attach_frame_buffers also wakes the waiting readers, so that they choose
// their ring again at once, but vouches for no writer). The main ring starts
// trusted, the transcoding ring not.

// One consumed slot as consume gets it.
struct FrameSlot {
    const uint8_t *payload;  // the reader's intact copy, valid during consume
    uint32_t length;
    uint16_t frame;
    uint8_t chunk;
    bool unit_end;   // the last slot of its unit: shorter than the ring's payload limit,
                     // or the ring shows the unit's end (see FrameReader::unit_ended)
    bool after_gap;  // not the one after the slot handed on before: slots were lost,
                     // a new writer started, the reader switched rings, or it is the first
    FrameRing ring;
};

// What a reader knows of one ring.
struct FrameReaderRing {
    int last_frame = -1;  // pair of the last slot taken and kept; -1/-1: none yet
    int last_chunk = -1;
    unsigned own_index = 0;    // the read index this reader wrote last
    bool index_known = false;
    bool afresh = false;       // a wipe: the next slot is taken whatever its pair
    bool unit_whole = false;   // every slot of the last unit so far was handed on
    bool gap_pending = false;  // a slot was dropped since the last one handed on
    int open_end = -1;         // index of the slot handed on last when its unit's end was not
                               // known yet (full to the payload limit); -1: none
};

struct FrameReader {
    int id = 0;
    unsigned poll_ms = 1;
    unsigned pause_ms = 0;
    unsigned idle_ms = 300;
    std::function<std::optional<FrameRing>()> choose_ring;
    std::function<void(const FrameSlot &slot)> consume;
    // Called by a step that finds nothing new when the unit of the slot
    // handed on last, full to the payload limit and not known then to be
    // its unit's last, has since ended: the header names it as the last unit
    // stored whole and nothing is stored after it. Optional.
    std::function<void(FrameRing ring)> unit_ended;
    unsigned wake_wait_ms = 100;    // longest wait on a ring whose writer wakes
    std::atomic<bool> stop{false};  // set from any thread to end frame_reader_run
    std::atomic<uint32_t> wake_count{0};  // frame_reader_wake's futex word

    // Per ring (index: FrameRing): has its writer been seen to wake readers?
    bool writer_wakes[2] = {true, false};

    FrameReaderRing rings[2];
    int consumed_ring = -1;  // the ring of the slot handed on last

    std::vector<uint8_t> copy;  // the payload's copy handed to consume
};

enum class FrameStep {
    consumed,   // the slot was taken and handed to consume
    nothing,    // nothing new at the read index (or the ring is not mapped): poll again
    duplicate,  // taken, but same (frame, chunk) as the last consumed slot
    rejected,   // taken, but its length exceeds the ring's payload limit, or it is
                // the rest of a unit whose first slots were lost
    idle,       // choose_ring returned no ring; nothing was examined
    raced,      // the writer came to the slot, or wiped it, during the step: dropped
};

// One step of the reader protocol, without sleeping.
FrameStep frame_reader_step(FrameReader &r);

// The step in its parts, each one a stage at which the writer may wipe the
// ring or lap the reader:
//   look   reads the own read index, the write index, then (own flag and
//          flag 0 set) the slot's fields: false when nothing new is there;
//   take   moves the own read index on, unless another party has moved it
//          since the look (false: nothing taken);
//   copy   clears the own flag, copies the payload and checks it (false: not
//          intact; the own flag is set again, and the take is undone where
//          that cannot be mistaken for a wipe's index 0, so the slot is
//          looked at again);
//   hand   the duplicate test and the unit's continuity, then consume.
struct FrameLook {
    unsigned index;
    unsigned write_index;  // the writer's index before the fields were read
    uint32_t length;
    uint16_t frame;
    uint8_t chunk;
    bool afresh;  // the first slot, or the first after a wipe: never a duplicate
};
bool frame_reader_look(FrameReader &r, FrameRing ring, FrameLook *look);
bool frame_reader_take(FrameReader &r, FrameRing ring, const FrameLook &look);
bool frame_reader_copy(FrameReader &r, FrameRing ring, const FrameLook &look);
FrameStep frame_reader_hand(FrameReader &r, FrameRing ring, const FrameLook &look);

// True while the ring's clear request waits for its writer's wipe: what the
// ring holds then was stored before the request.
bool frame_clear_pending(FrameRing ring);

// Sets the clear request of one mapped ring only (a reader that wants that
// ring afresh without costing the other ring's readers their unread slots),
// and wakes the readers waiting on it.
void frame_request_clear(FrameRing ring);

// Runs frame_reader_step until r.stop is set: after nothing it waits for a
// store (see above), after raced it looks again at once, after
// duplicate/rejected it sleeps poll_ms, after consumed pause_ms and after
// idle idle_ms (or until frame_reader_wake).
void frame_reader_run(FrameReader &r);

// Ends an idle wait of frame_reader_run at once (a reader that has somebody
// to serve again).
void frame_reader_wake(FrameReader &r);

// Copies `len` bytes of a consumed payload (the pointer consume got) to `to`
// through the segment's descriptor rather than the mapping, so that the
// reader's page tables never map the payload's pages: a reader that only
// forwards the bytes saves the page faults of each lap over freshly stored
// slots. Bytes outside both mapped segments are copied with memcpy.
void frame_payload_copy(void *to, const void *payload, size_t len);

// Wakes every reader waiting on the ring (the writer does this after each
// stored unit; a writer of its own, such as a test tool, may call it too).
void frame_ring_wake(FrameRing ring);
