#include "au_framer.h"

#include <cstdlib>
#include <cstring>

#include "ini_reader.h"

namespace {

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

// The next 00 00 01 at or after `from` that has its header byte before
// `size`; `*next` is where a search goes on when there is none.
bool find_start_code(const uint8_t *b, uint32_t from, uint32_t size, uint32_t *at, uint32_t *next)
{
    uint32_t p = from;
    while (size_t(p) + 3 < size) {
        if (b[p + 2] > 1) {
            p += 3;  // no start code ends before p + 3
        } else if (b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) {
            p++;
        } else {
            *at = p;
            return true;
        }
    }
    *next = p;
    return false;
}

// A start code's offset with the one zero of a four-byte start code.
uint32_t code_start(const uint8_t *b, uint32_t p)
{
    return p > 0 && b[p - 1] == 0 ? p - 1 : p;
}

// Whether a unit's first bytes are zeros, a start code and a NAL unit that
// begins an access unit.
bool unit_begins_au(const uint8_t *d, uint32_t n)
{
    uint32_t zeros = 0;
    while (zeros < n && d[zeros] == 0)
        zeros++;
    if (zeros < 2 || size_t(zeros) + 2 > n || d[zeros] != 1)
        return false;
    const uint8_t header = d[zeros + 1];
    const int type = header & 0x1F;
    if ((header & 0x80) != 0)
        return false;
    // A slice's first_mb_in_slice (ue(v): first bit 1 for 0) is in the next byte.
    return opens_unit(type) || (is_slice(type) && size_t(zeros) + 2 < n && (d[zeros + 2] & 0x80) != 0);
}

void drop_front(AuFramer &f, uint32_t n)
{
    f.bytes.erase(f.bytes.begin(), f.bytes.begin() + long(n));
    f.scanned = f.scanned > n ? f.scanned - n : 0;
    f.last_nal = f.last_nal != kNone && f.last_nal >= n ? f.last_nal - n : kNone;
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
    f.last_nal = kNone;
    f.unit_open = false;
    f.picture = false;
    f.sps = -1;
    f.need_key = true;
}

// Finds the NAL units from `scanned` on and cuts the stream into access
// units where they begin.
void scan(AuFramer &f, const AuSink &sink)
{
    uint32_t p;
    while (find_start_code(f.bytes.data(), f.scanned, uint32_t(f.bytes.size()), &p, &f.scanned)) {
        const uint8_t *b = f.bytes.data();
        const uint8_t header = b[p + 3];
        const int type = header & 0x1F;
        if (is_slice(type) && size_t(p) + 4 >= f.bytes.size()) {
            f.scanned = p;  // its first_mb_in_slice has not come yet
            break;
        }
        const bool first_slice = is_slice(type) && (b[p + 4] & 0x80) != 0;
        const bool opens = (header & 0x80) == 0 && (opens_unit(type) || first_slice);
        if (opens && (!f.unit_open || f.picture)) {
            // Zero bytes before the start code go with the unit it opens; the
            // NAL unit before ends with a byte that is not zero.
            const uint32_t floor = f.last_nal == kNone ? 0 : f.last_nal + 1;
            uint32_t start = p;
            while (start > floor && b[start - 1] == 0)
                start--;
            if (f.unit_open)
                finish_unit(f, start, sink);
            else
                drop_front(f, start);
            f.unit_open = true;
            p -= start;
        }
        f.last_nal = p + 3;
        if (f.unit_open && type == kSps && f.sps < 0)
            f.sps = int32_t(code_start(f.bytes.data(), p));
        if (f.unit_open && is_slice(type))
            f.picture = true;
        f.scanned = p + 3;
    }
    // Nothing before an access unit's first start code is kept, but for the
    // zeros that may begin it.
    if (!f.unit_open) {
        uint32_t keep = f.scanned;
        while (keep > 0 && f.bytes[keep - 1] == 0)
            keep--;
        drop_front(f, keep);
    }
}

int take_app_type(void *user, const char *section, const char *name, const char *value)
{
    if (section[0] == '\0' && strcmp(name, "app_type") == 0)
        *static_cast<int *>(user) = int(strtol(value, nullptr, 10) & 0xFF);
    return 1;
}

}  // namespace

void au_framer_reset(AuFramer &f)
{
    forget_all(f);
}

void au_framer_push(AuFramer &f, const FrameSlot &slot, const AuSink &sink)
{
    // After lost video the held access unit may lack its end.
    if (slot.after_gap || f.bytes.size() + slot.length > kAuHeldLimit)
        forget_all(f);
    if (f.whole_units && slot.chunk == 0) {
        // The unit before has ended: what it holds is whole, unless this
        // one goes on with it, and then the one handed on before was cut too.
        if (!unit_begins_au(slot.payload, slot.length))
            forget_all(f);
        else if (f.unit_open && f.picture)
            finish_unit(f, uint32_t(f.bytes.size()), sink);
    }
    f.bytes.insert(f.bytes.end(), slot.payload, slot.payload + slot.length);
    scan(f, sink);
    if (slot.unit_end)
        au_framer_unit_end(f, sink);
}

void au_framer_unit_end(AuFramer &f, const AuSink &sink)
{
    if (f.whole_units && f.unit_open && f.picture)
        finish_unit(f, uint32_t(f.bytes.size()), sink);
}

int32_t au_find_sps(const uint8_t *data, uint32_t length)
{
    uint32_t p;
    uint32_t from = 0;
    while (find_start_code(data, from, length, &p, &from)) {
        if ((data[p + 3] & 0x1F) == kSps)
            return int32_t(code_start(data, p));
        from = p + 3;
    }
    return -1;
}

bool app_type_stores_access_units(int app_type)
{
    switch (app_type) {
    case 3:   // pocket-usb-client
    case 4:   // pocket-wifi-client
    case 5:   // action-wifi-client
    case 10:  // insta360-wifi-client
    case 14:  // pocket2-usb-client
        return true;
    default:
        return false;
    }
}

bool main_ring_stores_access_units(const char *config)
{
    // A file without the key is application type 0, as the daemon reads it.
    int app_type = 0;
    if (ini_parse(config, take_app_type, &app_type) < 0)
        return false;
    return app_type_stores_access_units(app_type);
}
