// H.264 streams for the tests of the ring's readers and writers: access
// units of a chosen shape (lead NAL unit, start codes, slices, sizes) whose
// bytes differ from unit to unit, and the pieces the camera clients store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_stream {

using Bytes = std::vector<uint8_t>;

enum Lead { plain, aud, sei };

struct StreamShape {
    Lead lead = plain;
    bool three_byte = false;  // 00 00 01 start codes
    int slices = 1;           // per picture
    size_t slice_bytes = 400;
    size_t small_slices = 0;  // other than 0: the slice size of pictures that are not key frames
    bool zero_led = false;    // each access unit begins 00 00 00 00 01
};

inline Bytes nal(const StreamShape &s, uint8_t header, size_t body, uint8_t first)
{
    Bytes b = s.three_byte ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    b.push_back(header);
    b.push_back(first);
    for (size_t k = 1; k < body; k++)
        b.push_back(uint8_t(0x11 + (k * 7 + header) % 200));
    return b;
}

// First byte of a slice: first_mb_in_slice, ue(v), 0 is a single 1 bit; others begin with 0.
constexpr uint8_t kFirstSlice = 0x88;
constexpr uint8_t kLaterSlice = 0x2C;

// Access units of a stream with a key frame every `gop` pictures; every
// unit's bytes differ from the others'.
inline std::vector<Bytes> access_units(const StreamShape &s, int count, int gop = 5)
{
    std::vector<Bytes> units;
    for (int i = 0; i < count; i++) {
        const bool key = i % gop == 0;
        Bytes u;
        if (s.zero_led)
            u.push_back(0);
        auto add = [&u](const Bytes &n) { u.insert(u.end(), n.begin(), n.end()); };
        if (s.lead == aud)
            add(nal(s, 0x09, 1, 0xF0));
        if (key) {
            add(nal(s, 0x67, 12, 0x42));
            add(nal(s, 0x68, 4, 0xCE));
        }
        if (s.lead == sei || key)
            add(nal(s, 0x06, 9, 0x05));
        for (int k = 0; k < s.slices; k++) {
            const size_t size = key || s.small_slices == 0 ? s.slice_bytes : s.small_slices;
            Bytes n = nal(s, key ? 0x65 : 0x41, size + size_t(i % 7) * 13, k == 0 ? kFirstSlice : kLaterSlice);
            n.back() = uint8_t(i + 1);
            add(n);
        }
        units.push_back(u);
    }
    return units;
}

inline Bytes joined(const std::vector<Bytes> &parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline std::vector<Bytes> nal_units_of(const std::vector<Bytes> &units, bool three_byte)
{
    std::vector<Bytes> nals;
    for (const Bytes &u : units) {
        size_t begin = 0;
        for (size_t k = 1; k + 3 < u.size(); k++) {
            const bool code = u[k] == 0 && u[k + 1] == 0 && (three_byte ? u[k + 2] == 1 : u[k + 2] == 0 && u[k + 3] == 1);
            if (code) {
                nals.emplace_back(u.begin() + long(begin), u.begin() + long(k));
                begin = k;
                k += 2;
            }
        }
        nals.emplace_back(u.begin() + long(begin), u.end());
    }
    return nals;
}

inline std::vector<Bytes> cut(const Bytes &all, size_t n)
{
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < all.size(); at += n)
        pieces.emplace_back(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + n)));
    return pieces;
}

}  // namespace test_stream
