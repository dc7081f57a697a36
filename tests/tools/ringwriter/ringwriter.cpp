// Test writer of the video ring: stores an Annex-B clip piece by piece as a
// camera client does, so readers (relay, output streamers) can be fed.
//
//   ringwriter [--slot | --transcoding [--chunk-pause MS]] [--nal | --cut N [--spread]]
//              [--fps N] [--loops N] CLIP
//
// Pieces are access units (a new unit starts at an SPS, PPS, SEI or AUD after
// a picture, or at a picture whose first_mb_in_slice is 0), NAL units with
// --nal, or N bytes cut anywhere with --cut N (as a receiver of a byte stream
// stores them; the bytes of each access unit arrive at its time, and a piece
// waits for the unit that completes it). --slot stores with frame_queue_put
// instead of frame_queue_put_chunks. --spread stores the pieces of an access
// unit one by one over its frame interval instead of at once (pieces so small
// that one picture takes more slots than the ring has).
// --transcoding writes the transcoding ring as the outside transcoder does:
// each piece in slots of up to 65000 bytes in the ring's storing order
// (payload, fields, flags, write index, and after the last slot the last
// frame number), pausing --chunk-pause ms after each slot of a piece of
// several slots; a clear request wipes the ring first. It wakes no reader.
// --fps paces the access units (0: as fast as possible). Exit 0 when done.
#include "frame_buffer.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

struct Piece {
    size_t begin, end;
    bool picture;  // holds a coded slice
};

static size_t header_offset(const std::vector<uint8_t> &d, const Piece &p)
{
    return d[p.begin + 2] == 1 ? p.begin + 3 : p.begin + 4;
}

static std::vector<Piece> split_nals(const std::vector<uint8_t> &d)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Piece> nals;
    for (size_t k = 0; k < starts.size(); k++) {
        Piece p = {starts[k], k + 1 < starts.size() ? starts[k + 1] : d.size(), false};
        size_t h = header_offset(d, p);
        p.picture = h < p.end && ((d[h] & 0x1F) == 1 || (d[h] & 0x1F) == 5);
        nals.push_back(p);
    }
    return nals;
}

static std::vector<Piece> split_access_units(const std::vector<uint8_t> &d)
{
    std::vector<Piece> units;
    bool seen_picture = false;
    for (const Piece &nal : split_nals(d)) {
        size_t h = header_offset(d, nal);
        if (h >= nal.end)
            continue;
        int type = d[h] & 0x1F;
        bool slice = nal.picture;
        bool first_mb0 = slice && h + 1 < nal.end && (d[h + 1] & 0x80);
        bool starts_new = seen_picture && ((type >= 6 && type <= 9) || first_mb0);
        if (units.empty() || starts_new) {
            units.push_back({nal.begin, nal.end, false});
            seen_picture = false;
        } else {
            units.back().end = nal.end;
        }
        if (slice) {
            seen_picture = true;
            units.back().picture = true;
        }
    }
    return units;
}

static void store_transcoding(const uint8_t *data, uint32_t len, unsigned pause_ms)
{
    static uint16_t frame = 0;
    uint8_t *base = frame_segment(FrameRing::transcoding).base;
    auto u16 = [base](size_t off) { return reinterpret_cast<uint16_t *>(base + off); };
    if (__atomic_load_n(u16(FRAME_HDR_CLEAR), __ATOMIC_ACQUIRE) != 0) {
        memset(base, 0, FRAME_BUFFER_TRANSCODING_SIZE);
        fprintf(stderr, "Clear frame shared memory\n");
    }
    uint8_t chunk = 0;
    for (uint32_t off = 0; off < len; off += FRAME_PAYLOAD_TRANSCODING, chunk++) {
        const uint32_t n = len - off < FRAME_PAYLOAD_TRANSCODING ? len - off : FRAME_PAYLOAD_TRANSCODING;
        unsigned w = __atomic_load_n(u16(FRAME_HDR_WRITE_INDEX), __ATOMIC_RELAXED) % FRAME_SLOTS;
        uint8_t *slot = base + FRAME_HEADER_SIZE + w * FRAME_STRIDE_TRANSCODING;
        memcpy(slot + FRAME_SLOT_PAYLOAD, data + off, n);
        memcpy(slot + FRAME_SLOT_LENGTH, &n, 4);
        memcpy(slot + FRAME_SLOT_FRAME, &frame, 2);
        slot[FRAME_SLOT_CHUNK] = chunk;
        slot[FRAME_SLOT_ZERO] = 0;
        for (int k = 0; k < FRAME_READER_FLAGS; k++)
            __atomic_store_n(slot + FRAME_SLOT_FLAGS + k, uint8_t(1), __ATOMIC_RELEASE);
        __atomic_store_n(u16(FRAME_HDR_WRITE_INDEX), uint16_t((w + 1) % FRAME_SLOTS), __ATOMIC_RELEASE);
        if (pause_ms > 0 && len > FRAME_PAYLOAD_TRANSCODING)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    __atomic_store_n(u16(FRAME_HDR_LAST_FRAME), frame, __ATOMIC_RELEASE);
    frame++;
}

int main(int argc, char **argv)
{
    bool one_slot = false, nal_units = false, spread = false, transcoding = false;
    unsigned chunk_pause_ms = 0;
    double fps = 0;
    long loops = 1;
    size_t cut = 0;
    static const option opts[] = {
        {"slot", no_argument, nullptr, 's'},
        {"nal", no_argument, nullptr, 'n'},
        {"fps", required_argument, nullptr, 'f'},
        {"loops", required_argument, nullptr, 'l'},
        {"cut", required_argument, nullptr, 'c'},
        {"spread", no_argument, nullptr, 'p'},
        {"transcoding", no_argument, nullptr, 't'},
        {"chunk-pause", required_argument, nullptr, 'P'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case 's': one_slot = true; break;
        case 'n': nal_units = true; break;
        case 'f': fps = atof(optarg); break;
        case 'l': loops = atol(optarg); break;
        case 'c': cut = size_t(atol(optarg)); break;
        case 'p': spread = true; break;
        case 't': transcoding = true; break;
        case 'P': chunk_pause_ms = unsigned(atol(optarg)); break;
        default: return 1;
        }
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: ringwriter [--slot | --transcoding [--chunk-pause MS]] [--nal | --cut N [--spread]] "
                        "[--fps N] [--loops N] CLIP\n");
        return 1;
    }
    std::ifstream f(argv[optind], std::ios::binary);
    std::vector<uint8_t> clip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (clip.empty()) {
        fprintf(stderr, "ringwriter: cannot read %s\n", argv[optind]);
        return 1;
    }
    std::vector<Piece> pieces = nal_units ? split_nals(clip) : split_access_units(clip);
    if (init_frame_buffers() != 0)
        return 1;

    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    const auto period = fps > 0 ? std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps))
                                : clock::duration::zero();
    auto store = [=](const uint8_t *data, uint32_t len) {
        if (transcoding)
            store_transcoding(data, len, chunk_pause_ms);
        else if (one_slot)
            frame_queue_put(data, len);
        else
            frame_queue_put_chunks(data, len);
    };
    std::vector<uint8_t> pending;  // --cut: bytes of the next piece so far
    size_t stored = 0;
    for (long loop = 0; loop < loops; loop++) {
        for (const Piece &p : pieces) {
            const uint8_t *data = clip.data() + p.begin;
            uint32_t len = uint32_t(p.end - p.begin);
            if (cut == 0) {
                store(data, len);
                stored++;
            } else {
                pending.insert(pending.end(), data, data + len);
                size_t at = 0;
                const size_t count = pending.size() / cut;
                for (; pending.size() - at >= cut; at += cut, stored++) {
                    store(pending.data() + at, uint32_t(cut));
                    if (spread && period != clock::duration::zero())
                        std::this_thread::sleep_for(period / (2 * count));
                }
                pending.erase(pending.begin(), pending.begin() + long(at));
            }
            // With --nal, pace on the NAL units that carry a picture.
            if (period != clock::duration::zero() && (!nal_units || p.picture)) {
                next += period;
                std::this_thread::sleep_until(next);
            }
        }
    }
    if (!pending.empty()) {
        store(pending.data(), uint32_t(pending.size()));
        stored++;
    }
    fprintf(stderr, "ringwriter: %zu pieces stored\n", stored);
    return 0;
}
