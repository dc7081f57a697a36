#include "frame_buffer.h"
#include "mono_clock.h"

#include "file_util.h"
#include "h264parse.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

static FrameSegment main_segment = {FRAME_BUFFER_NAME, FRAME_BUFFER_SIZE, FRAME_STRIDE_MAIN,
                                    FRAME_PAYLOAD_MAIN, nullptr};
static FrameSegment transcoding_segment = {FRAME_BUFFER_TRANSCODING_NAME, FRAME_BUFFER_TRANSCODING_SIZE,
                                           FRAME_STRIDE_TRANSCODING, FRAME_PAYLOAD_TRANSCODING, nullptr};

// Writer state of this process.
static uint16_t frame_number = 0;
static int published_width = 0;
static int published_height = 0;

FrameSegment &frame_segment(FrameRing ring)
{
    return ring == FrameRing::main ? main_segment : transcoding_segment;
}

static uint16_t *u16_at(uint8_t *base, size_t offset)
{
    return reinterpret_cast<uint16_t *>(base + offset);
}

// The header's first 32-bit word (clear request, last frame number): every
// stored unit changes it, so readers wait on it. Shared futexes, since the
// segment is mapped by several processes.
static uint32_t *wake_word(uint8_t *base)
{
    return reinterpret_cast<uint32_t *>(base);
}

// The last frame number's half of the wake word.
static uint16_t last_frame_of(uint32_t word)
{
    return static_cast<uint16_t>(word >> 16);
}

static void futex_wake(uint32_t *word, int op)
{
    syscall(SYS_futex, word, op, INT_MAX, nullptr, nullptr, 0);
}

// How many readers of this tree wait on each ring's word (index: FrameRing),
// in a small segment of our own beside the rings: a writer skips the wake-up
// system call while nobody waits. A reader counts itself before its wait
// and the writer looks after its store, each behind a full barrier, so
// either the writer sees the count or the reader's wait sees the new word
// and does not sleep. A reader that dies while counted only costs wake-ups
// that reach nobody. Readers that know nothing of the count (programs
// outside this tree) do not wait on the futex; they poll, and lose nothing.
constexpr size_t FRAME_WAITERS_SIZE = 2 * sizeof(uint32_t);

static uint8_t *open_segment(const char *name, size_t size, int *fd_out);

// Null when the segment cannot be had: the writers then always wake.
static uint32_t *waiter_counts()
{
    static uint32_t *counts = [] {
        uint8_t *p = open_segment(FRAME_WAITERS_NAME, FRAME_WAITERS_SIZE, nullptr);
        return reinterpret_cast<uint32_t *>(p);
    }();
    return counts;
}

static int ring_index(FrameRing ring)
{
    return ring == FrameRing::main ? 0 : 1;
}

// The writer's wake-up after a store to the ring's word.
static void wake_readers(FrameRing ring)
{
    uint32_t *counts = waiter_counts();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (counts && __atomic_load_n(&counts[ring_index(ring)], __ATOMIC_SEQ_CST) == 0)
        return;
    futex_wake(wake_word(frame_segment(ring).base), FUTEX_WAKE);
}

// 0 when woken, else the error: EAGAIN (the word no longer held `seen`),
// ETIMEDOUT or EINTR.
static int futex_wait(uint32_t *word, uint32_t seen, unsigned ms, int op)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    return syscall(SYS_futex, word, op, seen, &ts, nullptr, 0) == 0 ? 0 : errno;
}

static uint8_t *slot_at(const FrameSegment &seg, unsigned index)
{
    return seg.base + FRAME_HEADER_SIZE + index * seg.stride;
}

// Opens, sizes and maps the segment; *fd_out gets the open descriptor, or
// the descriptor is closed when fd_out is null.
static uint8_t *open_segment(const char *name, size_t size, int *fd_out)
{
    int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT)
        fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "Frame buffer %s: cannot open: %s\n", name, strerror(errno));
        return nullptr;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fprintf(stderr, "Frame buffer %s: cannot set size %zu: %s\n", name, size, strerror(errno));
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int map_errno = errno;
    if (p == MAP_FAILED) {
        close(fd);
        fprintf(stderr, "Frame buffer %s: cannot map: %s\n", name, strerror(map_errno));
        return nullptr;
    }
    if (fd_out)
        *fd_out = fd;
    else
        close(fd);
    // A new object already reads as zeros after ftruncate; writing zeros over
    // it would only commit all of its pages.
    return static_cast<uint8_t *>(p);
}

uint8_t *open_shared_frame_buffer(const char *name, size_t size)
{
    return open_segment(name, size, nullptr);
}

// This process's descriptor of each mapped segment, kept for the wipe.
static int main_fd = -1;
static int transcoding_fd = -1;

static int &segment_fd(const FrameSegment &seg)
{
    return &seg == &main_segment ? main_fd : transcoding_fd;
}

// Maps the segment once per process; later calls reuse the mapping, so a
// reader that attaches again (every viewer connect) does not pile up mappings
// while its reader thread still uses the first one. The daemon attaches from
// its main thread at start and again from a configuration update, which an
// app can send before start-up is done.
static bool map_segment(FrameSegment &seg)
{
    static std::mutex map_lock;
    std::lock_guard<std::mutex> lock(map_lock);
    if (!seg.base)
        seg.base = open_segment(seg.name, seg.size, &segment_fd(seg));
    return seg.base != nullptr;
}

// Zeroes the whole segment by freeing its pages: every mapping then reads
// zeros, and the ring holds in memory only what is stored after the wipe
// (writing zeros would commit all of its pages). memset where the file
// system cannot punch holes.
static void wipe_segment(FrameSegment &seg)
{
    int fd = segment_fd(seg);
    if (fd >= 0 && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(seg.size)) == 0)
        return;
    memset(seg.base, 0, seg.size);
}

static void request_clear(FrameSegment &seg)
{
    __atomic_store_n(u16_at(seg.base, FRAME_HDR_CLEAR), uint16_t(1), __ATOMIC_RELEASE);
}

int init_frame_buffers()
{
    unlink(VIDEO_WIDTH_FILE);
    unlink(VIDEO_HEIGHT_FILE);
    published_width = 0;
    published_height = 0;

    fprintf(stderr, "Init frame buffer %d bytes\n", int(FRAME_BUFFER_SIZE));
    if (!map_segment(main_segment))
        return 1;
    wipe_segment(main_segment);
    request_clear(main_segment);

    fprintf(stderr, "Init frame buffer for transcoding %d bytes\n", int(FRAME_BUFFER_TRANSCODING_SIZE));
    if (!map_segment(transcoding_segment))
        return 1;
    wipe_segment(transcoding_segment);
    request_clear(transcoding_segment);

    frame_number = 0;
    return 0;
}

int attach_frame_buffers()
{
    fprintf(stderr, "Init frame buffer %d bytes\n", int(FRAME_BUFFER_SIZE));
    if (!map_segment(main_segment))
        return 1;
    request_clear(main_segment);
    fprintf(stderr, "Init frame buffer for transcoding %d bytes\n", int(FRAME_BUFFER_TRANSCODING_SIZE));
    if (!map_segment(transcoding_segment))
        return 1;
    request_clear(transcoding_segment);
    // A reader of this process may be waiting on the ring it read before a
    // change of settings: it looks again, and chooses again, at once.
    futex_wake(wake_word(main_segment.base), FUTEX_WAKE);
    futex_wake(wake_word(transcoding_segment.base), FUTEX_WAKE);
    return 0;
}

bool starts_with_sps(const uint8_t *p, uint32_t len)
{
    return len >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && (p[4] & 0x1F) == 7;
}

// Publishes the picture size of a piece that begins with an SPS NAL unit.
static void publish_sps_size(const uint8_t *p, uint32_t len)
{
    if (!starts_with_sps(p, len))
        return;
    int width = 0, height = 0;
    if (!parse_sps(p + 5, len - 5, &width, &height))
        return;  // a cut SPS never replaces a good size
    if (width == 1912)
        width = 1920;
    if (height == 1088)
        height = 1080;
    if (width == published_width && height == published_height)
        return;
    fprintf(stderr, "Live stream video resolution changed to %dx%d\n", width, height);
    published_width = width;
    published_height = height;
    char text[16];
    snprintf(text, sizeof text, "%d", width);
    write_text_file(VIDEO_WIDTH_FILE, text);
    snprintf(text, sizeof text, "%d", height);
    write_text_file(VIDEO_HEIGHT_FILE, text);
}

// The unit being stored: its slots are reserved from the write index on,
// filled in place, and published together. A unit given whole is stored the
// same way, so both forms leave the same bytes in the ring.
static struct {
    bool open;
    uint32_t length;  // bytes reserved
    uint32_t filled;
    unsigned first;   // slot of chunk 0
} pending;

static bool reserve_unit(uint32_t len)
{
    FrameSegment &seg = main_segment;
    pending.open = false;
    if (!seg.base || len == 0 || (len - 1) / seg.payload_limit >= FRAME_SLOTS)
        return false;
    if (__atomic_load_n(u16_at(seg.base, FRAME_HDR_CLEAR), __ATOMIC_ACQUIRE) != 0) {
        wipe_segment(seg);
        fprintf(stderr, "Clear frame shared memory\n");
    }
    unsigned w = __atomic_load_n(u16_at(seg.base, FRAME_HDR_WRITE_INDEX), __ATOMIC_RELAXED);
    pending = {true, len, 0, w >= FRAME_SLOTS ? 0 : w};
    return true;
}

// Clears every flag of a slot whose payload is about to be rewritten, before
// the first new byte: the slots of a unit after its first lie ahead of the
// write index while they are filled, so a reader's copy check sees their
// rewrite through flag 0 (the writer's own, which no reader takes) rather
// than the write index. An abandoned unit leaves its slots unflagged.
static void mark_rewritten(uint8_t *slot)
{
    for (int k = 0; k < FRAME_READER_FLAGS; k++)
        __atomic_store_n(slot + FRAME_SLOT_FLAGS + k, uint8_t(0), __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

// Copies the next n bytes of the unit into its slots (the caller has checked
// that they fit the reservation).
static void fill_unit(const uint8_t *data, uint32_t n)
{
    const FrameSegment &seg = main_segment;
    while (n > 0) {
        uint32_t chunk = pending.filled / seg.payload_limit;
        uint32_t at = pending.filled % seg.payload_limit;
        uint32_t take = n < seg.payload_limit - at ? n : seg.payload_limit - at;
        uint8_t *slot = slot_at(seg, (pending.first + chunk) % FRAME_SLOTS);
        if (at == 0)
            mark_rewritten(slot);
        memcpy(slot + FRAME_SLOT_PAYLOAD + at, data, take);
        pending.filled += take;
        data += take;
        n -= take;
    }
}

// Writes the slot fields and flags of the filled bytes after their payload,
// advances the write index per slot, then the last frame number, and wakes
// the readers.
static void publish_unit()
{
    FrameSegment &seg = main_segment;
    pending.open = false;
    unsigned w = pending.first;
    uint32_t offset = 0;
    uint8_t chunk = 0;
    do {
        uint32_t n = pending.filled - offset < seg.payload_limit ? pending.filled - offset : seg.payload_limit;
        uint8_t *slot = slot_at(seg, w);
        memcpy(slot + FRAME_SLOT_LENGTH, &n, 4);
        memcpy(slot + FRAME_SLOT_FRAME, &frame_number, 2);
        slot[FRAME_SLOT_CHUNK] = chunk;
        slot[FRAME_SLOT_ZERO] = 0;
        for (int k = 0; k < FRAME_READER_FLAGS; k++)
            __atomic_store_n(slot + FRAME_SLOT_FLAGS + k, uint8_t(1), __ATOMIC_RELEASE);
        w = w + 1 >= FRAME_SLOTS ? 0 : w + 1;
        __atomic_store_n(u16_at(seg.base, FRAME_HDR_WRITE_INDEX), uint16_t(w), __ATOMIC_RELEASE);
        offset += n;
        chunk++;
    } while (offset < pending.filled);
    __atomic_store_n(u16_at(seg.base, FRAME_HDR_LAST_FRAME), frame_number, __ATOMIC_RELEASE);
    frame_number++;
    wake_readers(FrameRing::main);
}

static void store_unit(const uint8_t *data, uint32_t len)
{
    if (!reserve_unit(len))
        return;
    fill_unit(data, len);
    publish_unit();
}

bool frame_unit_begin(uint32_t len)
{
    return reserve_unit(len);
}

bool frame_unit_append(const void *data, uint32_t n)
{
    if (!pending.open || !data || n > pending.length - pending.filled)
        return false;
    fill_unit(static_cast<const uint8_t *>(data), n);
    return true;
}

const uint8_t *frame_unit_data(uint32_t *available)
{
    if (!pending.open) {
        *available = 0;
        return nullptr;
    }
    const FrameSegment &seg = main_segment;
    *available = pending.filled < seg.payload_limit ? pending.filled : seg.payload_limit;
    return slot_at(seg, pending.first) + FRAME_SLOT_PAYLOAD;
}

void frame_unit_publish()
{
    uint32_t available;
    const uint8_t *head = frame_unit_data(&available);
    if (!head || pending.filled == 0) {
        pending.open = false;
        return;
    }
    publish_sps_size(head, available);
    publish_unit();
}

void frame_unit_abandon()
{
    pending.open = false;
}

void frame_ring_wake(FrameRing ring)
{
    if (frame_segment(ring).base)
        wake_readers(ring);
}

void frame_queue_put_chunks(const void *data, uint32_t len)
{
    if (!data) {
        fprintf(stderr, "Queue part buf is zero\n");
        return;
    }
    if (len == 0) {
        fprintf(stderr, "Queue part len is zero\n");
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    publish_sps_size(p, len);
    store_unit(p, len);
}

void frame_queue_put(const void *data, uint32_t len)
{
    // Within the payload limit this is one slot; beyond it, splitting keeps
    // the writer inside the slot instead of overrunning into the next one.
    frame_queue_put_chunks(data, len);
}

static std::optional<FrameRing> chosen_ring(FrameReader &r)
{
    return r.choose_ring ? r.choose_ring() : std::optional<FrameRing>(FrameRing::main);
}

static uint16_t *own_read_index(const FrameSegment &seg, const FrameReader &r)
{
    return u16_at(seg.base, frame_hdr_read_index(r.id));
}

static void look_fields(const uint8_t *slot, FrameLook *look)
{
    memcpy(&look->length, slot + FRAME_SLOT_LENGTH, 4);
    memcpy(&look->frame, slot + FRAME_SLOT_FRAME, 2);
    look->chunk = slot[FRAME_SLOT_CHUNK];
}

static uint16_t next_index(unsigned i)
{
    return uint16_t(i + 1 >= FRAME_SLOTS ? 0 : i + 1);
}

// Flag 0 belongs to no reader: it is set while the slot holds a stored
// unit, and cleared by a wipe and while the writer rewrites the slot.
static uint8_t stored_flag(const uint8_t *slot)
{
    return __atomic_load_n(slot + FRAME_SLOT_FLAGS, __ATOMIC_ACQUIRE);
}

bool frame_reader_look(FrameReader &r, FrameRing ring, FrameLook *look)
{
    const FrameSegment &seg = frame_segment(ring);
    if (!seg.base || r.id < FRAME_READER_ID_MIN || r.id > FRAME_READER_ID_MAX)
        return false;
    FrameReaderRing &st = r.rings[ring_index(ring)];
    uint16_t *read_index = own_read_index(seg, r);
    unsigned i = __atomic_load_n(read_index, __ATOMIC_ACQUIRE);
    if (i >= FRAME_SLOTS) {
        i = 0;  // not a value any party of the ring writes; start again at slot 0
        __atomic_store_n(read_index, uint16_t(0), __ATOMIC_RELEASE);
    }
    // Only a wipe moves a reader's index but the reader itself.
    if (st.index_known && i != st.own_index)
        st.afresh = true;
    st.own_index = i;
    st.index_known = true;
    // The writer's index first: a slot it has moved past was stored whole
    // (fields and flags before the index), and the one at its index is the
    // next it stores into, whatever the slot holds now.
    const unsigned w = __atomic_load_n(u16_at(seg.base, FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
    if (w >= FRAME_SLOTS || w == i)
        return false;
    const uint8_t *slot = slot_at(seg, i);
    if (__atomic_load_n(slot + FRAME_SLOT_FLAGS + r.id, __ATOMIC_ACQUIRE) == 0 || stored_flag(slot) == 0)
        return false;
    look->index = i;
    look->write_index = w;
    look_fields(slot, look);
    if (look->length == 0)
        return false;
    look->afresh = st.afresh || st.last_frame < 0;
    return true;
}

bool frame_reader_take(FrameReader &r, FrameRing ring, const FrameLook &look)
{
    const FrameSegment &seg = frame_segment(ring);
    // Another party (a wipe) has moved the index since the look: not taken.
    uint16_t expected = uint16_t(look.index);
    if (!__atomic_compare_exchange_n(own_read_index(seg, r), &expected, next_index(look.index), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return false;
    r.rings[ring_index(ring)].own_index = next_index(look.index);
    return true;
}

// The writer's index went from `from` to `to` (forward, less than a lap)
// and so came to slot i, or is storing into it.
static bool writer_came_to(unsigned i, unsigned from, unsigned to)
{
    if (to >= FRAME_SLOTS)
        return true;
    return (i + FRAME_SLOTS - from) % FRAME_SLOTS <= (to + FRAME_SLOTS - from) % FRAME_SLOTS;
}

bool frame_reader_copy(FrameReader &r, FrameRing ring, const FrameLook &look)
{
    const FrameSegment &seg = frame_segment(ring);
    uint8_t *slot = slot_at(seg, look.index);
    uint8_t *own_flag = slot + FRAME_SLOT_FLAGS + r.id;
    // Cleared before the check: a wipe or a store into the slot since the
    // take fails the check, which sets the flag again.
    __atomic_store_n(own_flag, uint8_t(0), __ATOMIC_RELAXED);
    const uint32_t n = look.length <= seg.payload_limit ? look.length : 0;
    if (r.copy.size() < n)
        r.copy.resize(seg.payload_limit);
    frame_payload_copy(r.copy.data(), slot + FRAME_SLOT_PAYLOAD, n);
    // Any byte copied from a rewrite makes what is read after the fence
    // show it: flag 0 cleared (this writer's marking, a wipe), or the
    // fields or the writer's index moved on (the slot stored again).
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    const bool stored = stored_flag(slot) != 0;
    FrameLook now = look;
    look_fields(slot, &now);
    const unsigned w = __atomic_load_n(u16_at(seg.base, FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
    const unsigned i = __atomic_load_n(own_read_index(seg, r), __ATOMIC_ACQUIRE);
    if (stored && now.length == look.length && now.frame == look.frame && now.chunk == look.chunk &&
        !writer_came_to(look.index, look.write_index, w) && i == next_index(look.index))
        return true;
    // The writer came to the slot during the step (a lap), rewrites it, or
    // wiped the ring. The reader looks at the slot again, to take what the
    // writer stores there in its turn, except where its index wrapped to 0,
    // which a wipe writes too: it then goes on from 0, as after a wipe.
    // Whatever the slot holds now was not taken, so the own flag is set
    // again; on a slot being rewritten or wiped that takes nothing, since a
    // look wants flag 0 set too.
    FrameReaderRing &st = r.rings[ring_index(ring)];
    st.gap_pending = true;
    uint16_t expected = next_index(look.index);
    if (expected != 0 && __atomic_compare_exchange_n(own_read_index(seg, r), &expected, uint16_t(look.index), false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        st.own_index = look.index;
    __atomic_store_n(own_flag, uint8_t(1), __ATOMIC_RELEASE);
    return false;
}

// Whether the ring shows that the slot at `index`, (frame, chunk), full to
// the payload limit, is the last of its unit: the slot after it holds
// another unit's bytes, or nothing is stored after it and the header names
// its unit as the last one stored whole (the writer writes that after the
// unit's last slot). A wipe leaves frame 0 in the header, so for frame 0 in
// the slots that a writer's first unit after a wipe takes it tells nothing.
static bool ring_shows_unit_end(const FrameSegment &seg, unsigned index, uint16_t frame, uint8_t chunk)
{
    // The header before the write index: a unit named there was stored
    // whole before the index was read.
    const uint16_t last = __atomic_load_n(u16_at(seg.base, FRAME_HDR_LAST_FRAME), __ATOMIC_ACQUIRE);
    const unsigned w = __atomic_load_n(u16_at(seg.base, FRAME_HDR_WRITE_INDEX), __ATOMIC_ACQUIRE);
    const unsigned ahead = (w + FRAME_SLOTS - index) % FRAME_SLOTS;
    if (w >= FRAME_SLOTS || ahead == 0)
        return false;  // a lap or a wipe: nothing to tell
    if (ahead == 1)
        return last == frame && !(frame == 0 && index == chunk);
    const uint8_t *after = slot_at(seg, next_index(index));
    if (stored_flag(after) == 0)
        return false;
    FrameLook next;
    look_fields(after, &next);
    return next.length != 0 && !(next.frame == frame && next.chunk == uint8_t(chunk + 1));
}

FrameStep frame_reader_hand(FrameReader &r, FrameRing ring, const FrameLook &look)
{
    FrameReaderRing &st = r.rings[ring_index(ring)];
    const bool known = st.last_frame >= 0;
    if (known && !look.afresh && look.frame == st.last_frame && look.chunk == st.last_chunk)
        return FrameStep::duplicate;
    const bool next_chunk = known && look.frame == st.last_frame && look.chunk == st.last_chunk + 1;
    const bool next_unit = known && look.frame == uint16_t(st.last_frame + 1) && look.chunk == 0;
    const bool whole = look.chunk == 0 || (next_chunk && st.unit_whole);
    st.last_frame = look.frame;
    st.last_chunk = look.chunk;
    st.afresh = false;
    st.unit_whole = whole;
    st.open_end = -1;
    if (!whole || look.length > frame_segment(ring).payload_limit) {
        // The rest of a unit whose first slots were lost, or a slot no
        // writer may store: the unit is not handed on.
        st.unit_whole = false;
        st.gap_pending = true;
        return FrameStep::rejected;
    }
    const int k = ring_index(ring);
    const bool after_gap = !(next_chunk || next_unit) || st.gap_pending || r.consumed_ring != k;
    st.gap_pending = false;
    r.consumed_ring = k;
    const FrameSegment &seg = frame_segment(ring);
    const bool unit_end =
        look.length < seg.payload_limit || ring_shows_unit_end(seg, look.index, look.frame, look.chunk);
    if (!unit_end)
        st.open_end = int(look.index);
    FrameSlot slot{r.copy.data(), look.length, look.frame, look.chunk, unit_end, after_gap, ring};
    if (r.consume)
        r.consume(slot);
    return FrameStep::consumed;
}

// With nothing new to take: the unit of the slot handed on last may have
// ended since (the writer names it in the header after its last slot).
static void look_for_unit_end(FrameReader &r, FrameRing ring)
{
    FrameReaderRing &st = r.rings[ring_index(ring)];
    const FrameSegment &seg = frame_segment(ring);
    if (st.open_end < 0 || r.consumed_ring != ring_index(ring) || !seg.base ||
        !ring_shows_unit_end(seg, unsigned(st.open_end), uint16_t(st.last_frame), uint8_t(st.last_chunk)))
        return;
    st.open_end = -1;
    if (r.unit_ended)
        r.unit_ended(ring);
}

static FrameStep step_on(FrameReader &r, FrameRing ring)
{
    FrameLook look;
    if (!frame_reader_look(r, ring, &look)) {
        look_for_unit_end(r, ring);
        return FrameStep::nothing;
    }
    if (!frame_reader_take(r, ring, look) || !frame_reader_copy(r, ring, look))
        return FrameStep::raced;
    return frame_reader_hand(r, ring, look);
}

void frame_request_clear(FrameRing ring)
{
    FrameSegment &seg = frame_segment(ring);
    if (!seg.base)
        return;
    request_clear(seg);
    futex_wake(wake_word(seg.base), FUTEX_WAKE);
}

bool frame_clear_pending(FrameRing ring)
{
    const FrameSegment &seg = frame_segment(ring);
    return seg.base && __atomic_load_n(u16_at(seg.base, FRAME_HDR_CLEAR), __ATOMIC_ACQUIRE) != 0;
}

FrameStep frame_reader_step(FrameReader &r)
{
    std::optional<FrameRing> ring = chosen_ring(r);
    return ring ? step_on(r, *ring) : FrameStep::idle;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void frame_reader_wake(FrameReader &r)
{
    r.wake_count.fetch_add(1);
    futex_wake(reinterpret_cast<uint32_t *>(&r.wake_count), FUTEX_WAKE_PRIVATE);
}

static void idle_wait(FrameReader &r, uint32_t seen)
{
    futex_wait(reinterpret_cast<uint32_t *>(&r.wake_count), seen, r.idle_ms, FUTEX_WAIT_PRIVATE);
}

void frame_reader_run(FrameReader &r)
{
    // Set after a long wait ran out: a unit found next was stored without a
    // wake-up, so that ring's writer is not trusted to wake us.
    bool long_wait_ran_out = false;
    while (!r.stop.load(std::memory_order_relaxed)) {
        uint32_t idle_seen = r.wake_count.load();
        std::optional<FrameRing> ring = chosen_ring(r);
        if (!ring) {
            long_wait_ran_out = false;
            idle_wait(r, idle_seen);
            continue;
        }
        const int k = *ring == FrameRing::main ? 0 : 1;
        uint8_t *base = frame_segment(*ring).base;
        // Read before the step: a store after this point changes the word, so
        // the wait below returns at once instead of missing it.
        uint32_t seen = base ? __atomic_load_n(wake_word(base), __ATOMIC_ACQUIRE) : 0;
        FrameStep step = step_on(r, *ring);
        if (step == FrameStep::consumed && long_wait_ran_out)
            r.writer_wakes[k] = false;
        long_wait_ran_out = false;
        switch (step) {
        case FrameStep::consumed:
            sleep_ms(r.pause_ms);
            break;
        case FrameStep::raced:
            break;  // look again at once
        case FrameStep::nothing: {
            if (!base) {
                sleep_ms(r.poll_ms);
                break;
            }
            const bool trusted = r.writer_wakes[k] && r.wake_wait_ms > r.poll_ms;
            uint32_t *counts = waiter_counts();
            if (counts)
                __atomic_fetch_add(&counts[k], 1u, __ATOMIC_SEQ_CST);
            int rc = futex_wait(wake_word(base), seen, trusted ? r.wake_wait_ms : r.poll_ms, FUTEX_WAIT);
            if (counts)
                __atomic_fetch_sub(&counts[k], 1u, __ATOMIC_SEQ_CST);
            // Only a wake-up that came with a new unit vouches for the writer:
            // a reader's attach also wakes (it sets the clear request).
            if (rc == 0 && last_frame_of(__atomic_load_n(wake_word(base), __ATOMIC_ACQUIRE)) != last_frame_of(seen))
                r.writer_wakes[k] = true;
            else if (rc == ETIMEDOUT && trusted)
                long_wait_ran_out = true;
            break;
        }
        default:
            sleep_ms(r.poll_ms);
            break;
        }
    }
}

void frame_payload_copy(void *to, const void *payload, size_t len)
{
    const auto at = reinterpret_cast<uintptr_t>(payload);
    for (FrameSegment *seg : {&main_segment, &transcoding_segment}) {
        const auto base = reinterpret_cast<uintptr_t>(seg->base);
        const int fd = segment_fd(*seg);
        if (!seg->base || fd < 0 || at < base || at - base > seg->size || len > seg->size - (at - base))
            continue;
        size_t done = 0;
        while (done < len) {
            ssize_t n = pread(fd, static_cast<uint8_t *>(to) + done, len - done, off_t(at - base + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done < len)
            memcpy(static_cast<uint8_t *>(to) + done, static_cast<const uint8_t *>(payload) + done, len - done);
        return;
    }
    memcpy(to, payload, len);
}
