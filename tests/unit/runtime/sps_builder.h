// Builds H.264 sequence parameter sets bit by bit for the parser and ring tests.
#pragma once

#include <cstdint>
#include <vector>

struct BitWriter {
    std::vector<uint8_t> bytes;
    unsigned bits = 0;

    void bit(unsigned b)
    {
        if (bits % 8 == 0)
            bytes.push_back(0);
        if (b)
            bytes.back() |= uint8_t(0x80 >> (bits % 8));
        bits++;
    }
    void u(unsigned n, uint32_t v)
    {
        for (unsigned i = n; i-- > 0;)
            bit((v >> i) & 1u);
    }
    void ue(uint32_t v)
    {
        uint64_t x = uint64_t(v) + 1;
        unsigned len = 0;
        while ((x >> len) > 1)
            len++;
        for (unsigned i = 0; i < len; i++)
            bit(0);
        for (unsigned i = len + 1; i-- > 0;)
            bit((x >> i) & 1u);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * int64_t(v))); }
};

// A scaling list as coded: the deltas actually written (the list ends early
// when a delta makes the next scale 0).
struct ScalingList {
    int index;                 // 0..7
    std::vector<int> deltas;
};

struct SpsFields {
    unsigned profile_idc = 66;
    unsigned chroma_format_idc = 1;
    std::vector<ScalingList> scaling;  // non-empty: seq_scaling_matrix_present_flag = 1
    bool scaling_matrix = false;
    unsigned poc_type = 0;
    std::vector<int> poc_cycle;        // offsets of pic_order_cnt_type 1
    unsigned width_mbs_minus1 = 79;
    unsigned height_map_units_minus1 = 44;
    bool frame_mbs_only = true;
    bool crop = false;
    unsigned crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
    // VUI: written when `vui` is set; the fields before the timing info are
    // there to be skipped.
    bool vui = false;
    bool aspect_extended = false;      // aspect_ratio_idc 255 with sar_width and sar_height
    bool colour_description = false;   // video signal type with its colour description
    bool chroma_loc = false;
    bool timing = false;
    uint32_t num_units_in_tick = 0, time_scale = 0;
};

// Returns the SPS bytes after the NAL header byte; *size_bits (if given) is
// the number of bits up to and including vui_parameters_present_flag.
inline std::vector<uint8_t> build_sps(const SpsFields &f, unsigned *size_bits = nullptr)
{
    BitWriter w;
    w.u(8, f.profile_idc);
    w.u(8, 0);   // constraint flags
    w.u(8, 40);  // level_idc
    w.ue(0);     // seq_parameter_set_id
    switch (f.profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
        w.ue(f.chroma_format_idc);
        if (f.chroma_format_idc == 3)
            w.bit(0);
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(f.scaling_matrix);
        if (f.scaling_matrix) {
            for (int i = 0; i < 8; i++) {
                const ScalingList *list = nullptr;
                for (const auto &l : f.scaling)
                    if (l.index == i)
                        list = &l;
                w.bit(list != nullptr);
                if (list)
                    for (int d : list->deltas)
                        w.se(d);
            }
        }
        break;
    default:
        break;
    }
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(f.poc_type);
    if (f.poc_type == 0) {
        w.ue(2);
    } else if (f.poc_type == 1) {
        w.bit(0);
        w.se(-2);
        w.se(7);
        w.ue(unsigned(f.poc_cycle.size()));
        for (int o : f.poc_cycle)
            w.se(o);
    }
    w.ue(4);  // max_num_ref_frames
    w.bit(0);
    w.ue(f.width_mbs_minus1);
    w.ue(f.height_map_units_minus1);
    w.bit(f.frame_mbs_only);
    if (!f.frame_mbs_only)
        w.bit(1);
    w.bit(1);  // direct_8x8_inference_flag
    w.bit(f.crop);
    if (f.crop) {
        w.ue(f.crop_left);
        w.ue(f.crop_right);
        w.ue(f.crop_top);
        w.ue(f.crop_bottom);
    }
    w.bit(f.vui);
    if (size_bits)
        *size_bits = w.bits;
    if (f.vui) {
        w.bit(f.aspect_extended);
        if (f.aspect_extended) {
            w.u(8, 255);
            w.u(16, 4);
            w.u(16, 3);
        }
        w.bit(0);  // overscan_info_present_flag
        w.bit(f.colour_description);
        if (f.colour_description) {
            w.u(3, 5);
            w.bit(0);
            w.bit(1);
            w.u(24, 0x010101);
        }
        w.bit(f.chroma_loc);
        if (f.chroma_loc) {
            w.ue(1);
            w.ue(1);
        }
        w.bit(f.timing);
        if (f.timing) {
            w.u(32, f.num_units_in_tick);
            w.u(32, f.time_scale);
            w.bit(1);  // fixed_frame_rate_flag
        }
        w.u(5, 0);  // nal_hrd, vcl_hrd, pic_struct, bitstream_restriction flags
    }
    w.bit(1);  // rbsp stop bit
    while (w.bits % 8)
        w.bit(0);
    return w.bytes;
}

// The SPS as a NAL unit with start code, as a writer stores it.
inline std::vector<uint8_t> sps_nal(const SpsFields &f, unsigned cut_bytes = 0)
{
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x67};
    auto body = build_sps(f);
    nal.insert(nal.end(), body.begin(), body.end() - cut_bytes);
    return nal;
}

// The bytes as a NAL unit carries them: 03 after every two zero bytes that
// a byte of 0..3 follows.
inline std::vector<uint8_t> with_emulation_prevention(const std::vector<uint8_t> &rbsp)
{
    std::vector<uint8_t> out;
    unsigned zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}
