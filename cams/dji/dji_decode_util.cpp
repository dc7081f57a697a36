/*
 * Code-to-text tables and formatters for DJI camera telemetry fields, plus the packet check and
 * the clock the decoders use. dji_telemetry_packet_ok checks the start byte and the length byte,
 * and the CRCs when asked. The text helpers turn raw shutter, aperture, EV and duration values
 * into display strings.
 */
#include "dji_decode_util.h"

#include <stdlib.h>

#include "dji_packet.h"
#include "mono_clock.h"

const CodeText dji_resolutions[8] = {
    {4, "1280x720"}, {10, "1920x1080"}, {16, "3840x2160"}, {22, "4096x2160"}, {24, "2704x1520"},
    {31, "2720x1530"}, {48, "4000x3000"}, {52, "2720x2040"}};

const CodeText dji_framerates[10] = {
    {1, "24"}, {2, "25"}, {3, "30"}, {4, "48"}, {5, "50"}, {6, "60"}, {7, "120"},
    {8, "240"}, {19, "200"}, {10, "100"}};

const CodeText dji_iso_sets[7] = {
    {3, "100"}, {4, "200"}, {5, "400"}, {6, "800"}, {7, "1600"}, {8, "3200"}, {9, "6400"}};

const CodeText dji_evs[18] = {
    {7, "-3.0"}, {8, "-2.7"}, {9, "-2.3"}, {10, "-2.0"}, {11, "-1.7"}, {12, "-1.3"},
    {13, "-1.0"}, {14, "-0.7"}, {15, "-0.3"}, {17, "+0.3"}, {18, "+0.7"}, {19, "+1.0"},
    {20, "+1.3"}, {21, "+1.7"}, {22, "+2.0"}, {23, "+2.3"}, {24, "+2.7"}, {25, "+3.0"}};

const CodeText dji_colors[11] = {
    {1, "art"}, {4, "black white"}, {5, "vivid"}, {6, "d-cinelike"}, {7, "portrait"},
    {14, "beach"}, {16, "dream"}, {18, "classic"}, {19, "nostalgia"}, {23, "d-log"}, {52, "d-clike"}};

const CodeText dji_white_balances[5] = {
    {0, "auto"}, {1, "sunny"}, {2, "cloudy"}, {4, "incandescent"}, {5, "neon"}};

const CodeText dji_image_modes[3] = {{2, "shutter"}, {3, "aperture"}, {4, "manual"}};

const CodeText dji_shot_modes[3] = {{0, "RAW"}, {1, "JPG"}, {2, "JPG+RAW"}};

// Shutter speed from three bytes. If b1 is 0, the value is whole seconds with b2 as the fraction.
// If b1 has bit 7 set, the value is a fraction 1/n with n = b0 + (b1 - 0x80) * 256; for example,
// b0 = 244 and b1 = 0x81 give "1/500". For any other b1, nothing is written.
void dji_shutter_text(char *out, size_t size, uint32_t v)
{
    unsigned b0 = v & 0xFF, b1 = (v >> 8) & 0xFF, b2 = (v >> 16) & 0xFF;
    if (b1 == 0) {
        if (b2)
            snprintf(out, size, "%u.%u\"", b0, b2);
        else
            snprintf(out, size, "%u\"", b0);
    } else if (b1 & 0x80) {
        unsigned n = b0 + (b1 - 0x80) * 256;
        if (b2)
            snprintf(out, size, "1/%u.%u", n, b2);
        else
            snprintf(out, size, "1/%u", n);
    }
}

// Whole f-numbers print without decimals: 200 gives "2" and 280 gives "2.8".
void dji_aperture_text(char *out, size_t size, uint16_t hundredths)
{
    if (hundredths % 100 == 0)
        snprintf(out, size, "%1.0f", hundredths / 100.0);
    else
        snprintf(out, size, "%1.1f", hundredths / 100.0);
}

// An unlisted code, such as 16, returns "0" and sets the value to 0; code 17 returns "+0.3" and
// sets 0.3.
const char *dji_ev_text(int code, float *value)
{
    const char *ev = code_text(dji_evs, code, nullptr);
    *value = ev ? (float)strtod(ev, nullptr) : 0.0f;
    return ev ? ev : "0";
}

// Requires at least 10 bytes and a byte 1 equal to the low byte of len. The CRC-16 over all but
// the last two bytes is compared little-endian, then the CRC-8 over the first three bytes.
bool dji_telemetry_packet_ok(const uint8_t *packet, size_t len, bool crcs)
{
    if (!packet || len < 10 || packet[0] != DJI_START || packet[1] != (uint8_t)len)
        return false;
    if (!crcs)
        return true;
    uint16_t stored = (uint16_t)(packet[len - 2] | (packet[len - 1] << 8));
    if (dji_crc16(packet, len - 2) != stored) {
        fprintf(stderr, "CRC16 wrong\n");
        return false;
    }
    if (dji_crc8(packet, 3) != packet[DJI_OFF_CRC8]) {
        fprintf(stderr, "CRC8 wrong\n");
        return false;
    }
    return true;
}

// Maps 0 to 1, so that 0 can mean "never" in the records' time fields.
uint32_t telemetry_clock_ms()
{
    uint32_t ms = (uint32_t)monotonic_ms();
    return ms ? ms : 1;
}

// Hours are padded to two digits only when below 10: 3725 seconds gives "01:02:05", and 12 hours
// prints "12" without padding.
void format_duration(uint32_t seconds, char *out, size_t size)
{
    unsigned h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    snprintf(out, size, "%s%u:%02u:%02u", h < 10 ? "0" : "", h, m, s);
}
