#include "au_framer.h"

#include "mono_clock.h"

namespace {

// A stream that shows no access unit's end for this long is dropped: the
// framer then waits for a key frame again.
constexpr size_t kHeldLimit = 8u << 20;
constexpr uint32_t kNone = UINT32_MAX;

enum NalType { kSlice = 1, kSlicePartA = 2, kIdr = 5, kSei = 6, kSps = 7, kAud = 9 };

bool is_slice(int type)
{
    return type == kSlice || type == kSlicePartA || type == kIdr;
}

// NAL units that open an access unit when they follow a picture.
bool opens_unit(int type)
{
    return (type >= kSei && type <= kAud) || (type >= 14 && type <= 18);
}

void drop_front(AuFramer &f, uint32_t n)
{
    f.bytes.erase(f.bytes.begin(), f.bytes.begin() + long(n));
    f.scanned = f.scanned > n ? f.scanned - n : 0;
    if (f.unit_first != kNone)
        f.unit_first = f.unit_first > n ? f.unit_first - n : 0;
}

// Hands on (or drops, while waiting for a key frame) the access unit that
// fills bytes[0, end), and forgets it.
void finish_unit(AuFramer &f, uint32_t end, const AuSink &sink)
{
    if (f.picture && !(f.need_key && f.sps < 0)) {
        const AccessUnit au{f.bytes.data(), end, f.sps, f.need_key};
        f.need_key = false;
        sink(au);
    }
    drop_front(f, end);
    f.unit_open = false;
    f.picture = false;
    f.sps = -1;
}

void forget_all(AuFramer &f)
{
    f.bytes.clear();
    f.scanned = 0;
    f.unit_first = kNone;
    f.unit_open = false;
    f.picture = false;
    f.sps = -1;
    f.need_key = true;
    f.told_at_end = false;
}

// What a stored unit's first bytes say of the stream's units: whether they
// begin an access unit, ending the one held, which filled whole units when
// it began where a unit began.
void learn(AuFramer &f, bool unit_begins_au)
{
    f.unit_first = kNone;
    if (unit_begins_au) {
        if (!f.unit_open || !f.picture || !f.at_unit_start)
            return;  // the stream's start, or units that held more than one
        if (f.aligned < 2)
            f.aligned++;
        if (f.sps >= 0 && f.unit_of > 1)
            f.key_whole = true;
        return;
    }
    f.aligned = 0;
    f.split = true;
    // What was handed on at the last unit's end goes on in this one: the
    // decoder got it cut.
    if (f.told_at_end)
        f.need_key = true;
}

// Finds the NAL units from `scanned` on and cuts the stream into access
// units where they begin.
void scan(AuFramer &f, const AuSink &sink)
{
    while (size_t(f.scanned) + 3 < f.bytes.size()) {
        const uint32_t p = f.scanned;
        const uint8_t *b = f.bytes.data();
        if (b[p + 2] > 1) {
            f.scanned += 3;  // no start code ends before p + 3
            continue;
        }
        if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) {
            f.scanned++;
            continue;
        }
        const uint8_t header = b[p + 3];
        const int type = header & 0x1F;
        // A slice's first_mb_in_slice (ue(v): first bit 1 for 0) is in the next byte.
        if (is_slice(type) && size_t(p) + 4 >= f.bytes.size())
            break;
        const bool first_slice = is_slice(type) && (b[p + 4] & 0x80) != 0;
        const bool opens = (header & 0x80) == 0 && (opens_unit(type) || first_slice);
        const bool boundary = opens && (!f.unit_open || f.picture);
        const bool at_unit_start = p == f.unit_first;
        if (at_unit_start)
            learn(f, boundary);
        if (boundary) {
            // A four-byte start code's first zero goes with the unit it opens.
            const uint32_t start = p > 0 && b[p - 1] == 0 ? p - 1 : p;
            if (f.unit_open)
                finish_unit(f, start, sink);
            else
                drop_front(f, start);
            f.told_at_end = false;
            f.unit_open = true;
            f.at_unit_start = at_unit_start;
            f.unit_of = f.units;
        }
        const uint32_t q = f.scanned;
        if (f.unit_open && type == kSps && f.sps < 0)
            f.sps = int32_t(q > 0 && f.bytes[q - 1] == 0 ? q - 1 : q);
        if (f.unit_open && is_slice(type))
            f.picture = true;
        f.scanned = q + 3;
    }
    // Nothing before an access unit's first start code is kept.
    if (!f.unit_open && f.scanned > 1)
        drop_front(f, f.scanned - 1);
}

}  // namespace

void au_framer_reset(AuFramer &f)
{
    forget_all(f);
    f.units = 0;
    f.aligned = 0;
    f.key_whole = false;
    f.split = false;
    f.cut_anywhere = false;
    f.unit_incomplete = false;
    f.last_push_ms = 0;
}

void au_framer_push(AuFramer &f, const FrameSlot &slot, const AuSink &sink)
{
    f.last_push_ms = monotonic_ms();
    // After lost video the writer may be a new one, storing another shape.
    if (slot.after_gap)
        au_framer_reset(f);
    if (f.bytes.size() + slot.length > kHeldLimit)
        forget_all(f);
    if (slot.chunk == 0) {
        if (f.units < 3)
            f.units++;
        const uint8_t *d = slot.payload;
        const uint32_t n = slot.length;
        const auto at = uint32_t(f.bytes.size());
        if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1)
            f.unit_first = at;
        else if (n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1)
            f.unit_first = at + 1;
        else {
            f.cut_anywhere = true;
            learn(f, false);
        }
    }
    f.bytes.insert(f.bytes.end(), slot.payload, slot.payload + slot.length);
    scan(f, sink);
    f.unit_incomplete = !slot.unit_end;
    // In a stream whose units are access units, the held one is whole.
    if (slot.unit_end && f.aligned >= 2 && f.key_whole && !f.split && f.unit_first == kNone && f.unit_open &&
        f.picture && f.at_unit_start) {
        finish_unit(f, uint32_t(f.bytes.size()), sink);
        f.told_at_end = true;
    }
}

void au_framer_idle(AuFramer &f, int64_t now_ms, const AuSink &sink)
{
    if (!f.unit_open || !f.picture || f.unit_incomplete || f.cut_anywhere || now_ms - f.last_push_ms < kAuPauseMs)
        return;
    finish_unit(f, uint32_t(f.bytes.size()), sink);
    f.told_at_end = true;
}

bool au_framer_holding(const AuFramer &f)
{
    return f.unit_open && f.picture;
}
