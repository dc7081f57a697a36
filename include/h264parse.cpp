/*
 * Reads an H.264 sequence parameter set bit by bit to get the picture size and, from its VUI, the
 * frame rate. All parsing shares one cursor at file scope (data pointer, length, bit position,
 * truncation flag). read_sps_fields resets that cursor and walks the SPS up to the VUI flag, and
 * parse_sps_frame_rate goes on reading the VUI from where it stopped, so only one parse may run at
 * a time. Reading past the end yields zero bits and sets the truncation flag instead of reading
 * beyond the input.
 */
#include "h264parse.h"

#include <vector>

unsigned int m_nCurrentBit = 0;
unsigned int m_nLength = 0;

static const uint8_t *sps_data = nullptr;
static bool sps_truncated = false;

unsigned int ReadBit()
{
    // Past the last bit the read returns 0 and marks the parse truncated, so callers check
    // sps_truncated once at the end rather than after every field.
    if (m_nCurrentBit >= m_nLength * 8u) {
        sps_truncated = true;
        return 0;
    }
    // Bits are read most significant first: bit 10 is in byte 1, shifted right by 5.
    unsigned int bit = (sps_data[m_nCurrentBit / 8] >> (7 - m_nCurrentBit % 8)) & 1u;
    m_nCurrentBit++;
    return bit;
}

static unsigned int read_bits(unsigned int n)
{
    uint64_t v = 0;
    for (unsigned int i = 0; i < n; i++)
        v = (v << 1) | ReadBit();
    return static_cast<unsigned int>(v);
}

unsigned int read_ue()
{
    unsigned int zeros = 0;
    while (zeros < 32) {
        if (m_nCurrentBit >= m_nLength * 8u) {
            sps_truncated = true;
            return 0;
        }
        if (ReadBit())
            break;
        zeros++;
    }
    // Exp-Golomb: the count of leading zeros, then that many bits. For example 00111 gives zeros 2
    // and bits 11 = 3, so the value is 3 + 3 = 6. The 64-bit sum keeps 1 << 32 defined at the
    // 32-zero cap.
    uint64_t value = (uint64_t(1) << zeros) - 1 + read_bits(zeros);
    return static_cast<unsigned int>(value);
}

static int64_t read_se()
{
    uint64_t k = read_ue();
    // Odd codes map to positive and even codes to negative values: 1→1, 2→-1, 3→2, 4→-2.
    return (k & 1u) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
}

static void skip_scaling_list(int entries)
{
    int last = 8, next = 8;
    for (int j = 0; j < entries && !sps_truncated; j++) {
        if (next != 0)
            next = static_cast<int>(((last + read_se()) % 256 + 256) % 256);
        if (next != 0)
            last = next;
    }
}

static bool is_high_profile(unsigned int profile_idc)
{
    switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118:
        return true;
    default:
        return false;
    }
}

// Reads up to and including vui_parameters_present_flag; false when the
// input ends before it.
static bool read_sps_fields(const uint8_t *data, unsigned int length, int *width, int *height, bool *vui)
{
    // data must start at profile_idc, the byte after the NAL header. Null is treated as empty
    // input.
    sps_data = data;
    m_nLength = data ? length : 0;
    m_nCurrentBit = 0;
    sps_truncated = false;
    // Fewer than three bytes cannot hold profile_idc, the constraint flags and level_idc.
    if (m_nLength < 3)
        return false;

    unsigned int profile_idc = read_bits(8);
    // Jumps past the constraint-flag byte and the level_idc byte.
    m_nCurrentBit = 24;  // constraint flags and level_idc
    read_ue();           // seq_parameter_set_id

    if (is_high_profile(profile_idc)) {
        if (read_ue() == 3)
            ReadBit();   // separate_colour_plane_flag
        read_ue();       // bit_depth_luma_minus8
        read_ue();       // bit_depth_chroma_minus8
        ReadBit();       // qpprime_y_zero_transform_bypass_flag
        if (ReadBit()) { // seq_scaling_matrix_present_flag
            // Six 4x4 lists come first, then two 8x8 lists.
            for (int i = 0; i < 8 && !sps_truncated; i++)
                if (ReadBit())
                    skip_scaling_list(i < 6 ? 16 : 64);
        }
    }

    read_ue();  // log2_max_frame_num_minus4
    unsigned int poc_type = read_ue();
    if (poc_type == 0) {
        read_ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        ReadBit();  // delta_pic_order_always_zero_flag
        read_ue();  // offset_for_non_ref_pic
        read_ue();  // offset_for_top_to_bottom_field
        unsigned int cycle = read_ue();
        for (unsigned int i = 0; i < cycle && !sps_truncated; i++)
            read_ue();
    }

    read_ue();  // max_num_ref_frames
    ReadBit();  // gaps_in_frame_num_value_allowed_flag
    unsigned int w = read_ue();
    unsigned int h = read_ue();
    unsigned int frame_mbs_only = ReadBit();
    if (!frame_mbs_only)
        ReadBit();  // mb_adaptive_frame_field_flag
    ReadBit();      // direct_8x8_inference_flag
    unsigned int left = 0, right = 0, top = 0, bottom = 0;
    if (ReadBit()) {
        left = read_ue();
        right = read_ue();
        top = read_ue();
        bottom = read_ue();
    }
    *vui = ReadBit();
    if (sps_truncated)
        return false;

    // Field-coded pictures crop in units of two field lines, i.e. four frame lines.
    unsigned int crop_unit_y = 2 * (2 - frame_mbs_only);
    *width = static_cast<int>(16u * (w + 1) - 2u * (left + right));
    *height = static_cast<int>(16u * (h + 1) * (2 - frame_mbs_only) - crop_unit_y * (top + bottom));
    // For example, w 119 and h 67 with frame_mbs_only 1 and bottom crop 4 give 16*120 = 1920 by
    // 16*68 - 2*4 = 1080.
    return true;
}

bool parse_sps(const uint8_t *data, unsigned int length, int *width, int *height)
{
    int w = 0, h = 0;
    bool vui = false;
    if (!read_sps_fields(data, length, &w, &h, &vui))
        return false;
    *width = w;
    *height = h;
    return true;
}

bool parse_sps_frame_rate(const uint8_t *data, unsigned int length, double *fps)
{
    // The 32-bit timing fields are mostly zero bytes, so they hold
    // emulation-prevention bytes: parse a copy without them.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(length);
    unsigned int zeros = 0;
    for (unsigned int i = 0; i < length; i++) {
        // Drops a 03 byte that follows two zero bytes: 00 00 03 01 becomes 00 00 01, and the zero
        // count restarts.
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    int width = 0, height = 0;
    bool vui = false;
    if (!read_sps_fields(rbsp.data(), unsigned(rbsp.size()), &width, &height, &vui) || !vui)
        return false;
    // aspect_ratio_idc 255 is Extended_SAR, which carries an explicit 16-bit width and 16-bit
    // height.
    if (ReadBit() && read_bits(8) == 255)  // aspect_ratio_info_present_flag, aspect_ratio_idc
        read_bits(32);                      // sar_width, sar_height
    if (ReadBit())                          // overscan_info_present_flag
        ReadBit();
    if (ReadBit()) {                        // video_signal_type_present_flag
        read_bits(4);                       // video_format, video_full_range_flag
        if (ReadBit())                      // colour_description_present_flag
            read_bits(24);
    }
    if (ReadBit()) {                        // chroma_loc_info_present_flag
        read_ue();
        read_ue();
    }
    // Without timing info the SPS states no rate, so none is reported.
    if (!ReadBit())                         // timing_info_present_flag
        return false;
    unsigned int num_units_in_tick = read_bits(32);
    unsigned int time_scale = read_bits(32);
    if (sps_truncated || num_units_in_tick == 0 || time_scale == 0)
        return false;
    // Two ticks per frame: time_scale counts fields.
    *fps = double(time_scale) / (2.0 * num_units_in_tick);
    // For example, time_scale 60 and num_units_in_tick 1 give 30 fps.
    return true;
}
