#include "usb_stream.h"

#include "camera_telemetry.h"
#include "frame_buffer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>

namespace {

void scan_pocket(const uint8_t *payload, uint32_t len)
{
    scan_dji_stream(nullptr, payload, len);
}

std::atomic<UsbUnitSink> unit_sink{frame_queue_put};
std::atomic<UsbDjiSink> dji_sink{scan_pocket};

// Unit assembly; only the read thread touches it.
uint32_t expected_size;  // 0 = no unit announced
uint32_t collected;
uint8_t unit[USB_UNIT_MAX];

bool frame_marker(const uint8_t *f)
{
    return f[0] == 'U' && f[1] == 0xCC && f[3] == 'W';
}

// The first position that starts 'U' CC 'I'|'J' 'W', looking at 0..fill-5.
size_t find_frame(const uint8_t *buf, uint32_t fill)
{
    for (size_t i = 0; i + 5 <= fill; i++)
        if (frame_marker(buf + i) && (buf[i + 2] == USB_FRAME_DJI || buf[i + 2] == USB_FRAME_VIDEO))
            return i;
    return 0;
}

// `n`: the frame's payload length. A header's length is fixed by its form,
// and a shorter frame has none of the bytes compared.
bool unit_header(UsbVideoForm form, const uint8_t *f, uint32_t n)
{
    static const uint8_t pocket2[] = {0x10, 0x00, 0, 0, 0, 0, 0x01, 0xFF};
    static const uint8_t pocket[] = {0x0C, 0x00, 0, 0, 0, 0, 0x01, 0xFF};
    if (form == UsbVideoForm::pocket2)
        return n == pocket2[0] && memcmp(f + 4, pocket2, sizeof pocket2) == 0 && f[16] == 0x90 &&
               f[17] == 0x11;
    return n == pocket[0] && memcmp(f + 4, pocket, sizeof pocket) == 0;
}

bool starts_with_start_code(const uint8_t *u, uint32_t len)
{
    static const uint8_t four[] = {0, 0, 0, 1};
    static const uint8_t five[] = {0, 0, 0, 0, 1};
    return (len >= 4 && memcmp(u, four, 4) == 0) || (len >= 5 && memcmp(u, five, 5) == 0);
}

void unit_complete(UsbVideoForm form)
{
    bool store = starts_with_start_code(unit, collected);
    if (form == UsbVideoForm::pocket2 && collected == 5)
        store = false;
    if (store)
        unit_sink.load()(unit, collected);
}

// A 'J' frame of the Pocket clients: a unit header, or a piece of the
// announced unit.
void pocket_video(UsbVideoForm form, const uint8_t *f, uint32_t n)
{
    if (unit_header(form, f, n)) {
        bool corrupted = form == UsbVideoForm::pocket2
                             ? collected != expected_size
                             : expected_size && collected && collected != expected_size;
        if (corrupted)
            fprintf(stderr, "previous unit corrupted\n");
        expected_size = f[12] | (f[13] << 8) | ((uint32_t)f[15] << 16);
        collected = 0;
        return;
    }
    if (expected_size == 0)
        return;
    if (collected + n >= USB_UNIT_MAX) {
        expected_size = collected = 0;
        fprintf(stderr, "unit buffer overflow\n");
        return;
    }
    memcpy(unit + collected, f + USB_FRAME_HEADER, n);
    collected += n;
    if (collected < expected_size)
        return;
    if (collected > expected_size) {
        // The Pocket Osmo keeps collecting until a header or the limit.
        if (form == UsbVideoForm::pocket2)
            expected_size = collected = 0;
        return;
    }
    unit_complete(form);
    expected_size = collected = 0;
}

// The wired Osmo: every piece as it is, but not the unit announcement.
void osmo_video(const uint8_t *f, uint32_t n)
{
    static const uint8_t announcement[] = {0, 0, 1, 0xFF};
    if (n == 12 && memcmp(f + USB_FRAME_HEADER, announcement, sizeof announcement) == 0)
        return;
    unit_sink.load()(f + USB_FRAME_HEADER, n);
}

void log_wrong_frame(const uint8_t *f, uint32_t len)
{
    fprintf(stderr, "\n\nSOMETHING WRONG: ");
    fprintf(stderr, "%d bytes: ", (int)len);
    for (uint32_t i = 0; i < std::min<uint32_t>(len, 40); i++)
        fprintf(stderr, "0x%02X,", f[i]);
    fprintf(stderr, "\n");
    fprintf(stderr, "\n\n");
}

void handle_frame(UsbVideoForm form, const uint8_t *f, uint32_t len)
{
    uint32_t n = len - USB_FRAME_HEADER;
    const uint8_t *payload = f + USB_FRAME_HEADER;
    if (form == UsbVideoForm::pocket || form == UsbVideoForm::osmo) {
        if (!frame_marker(f))
            fprintf(stderr, "Wrong packet %02X %02X %02X %02X\n", f[0], f[1], f[2], f[3]);
        else if (f[2] == USB_FRAME_DJI)
            dji_sink.load()(payload, n);
        else if (f[2] != USB_FRAME_VIDEO)
            fprintf(stderr, "Unknown packet type %02X\n", f[2]);
        else if (f[6] || f[7])
            fprintf(stderr, "Strange video packet %02X %02X\n", f[6], f[7]);
        else if (form == UsbVideoForm::osmo)
            osmo_video(f, n);
        else
            pocket_video(form, f, n);
        return;
    }
    if (!frame_marker(f))
        log_wrong_frame(f, len);
    else if (f[2] == USB_FRAME_DJI)
        dji_sink.load()(payload, n);
    else if (f[2] != USB_FRAME_VIDEO)
        fprintf(stderr, "\n\nUnknown type 0x%02X\n\n", f[2]);
    else if (form == UsbVideoForm::phantom)
        unit_sink.load()(payload, n);
    else
        pocket_video(form, f, n);
}

} // namespace

void usb_stream_set_unit_sink(UsbUnitSink sink)
{
    unit_sink.store(sink ? sink : frame_queue_put);
}

void usb_stream_set_dji_sink(UsbDjiSink sink)
{
    dji_sink.store(sink ? sink : scan_pocket);
}

void usb_stream_reset()
{
    expected_size = collected = 0;
}

int usb_stream_parse(UsbVideoForm form, uint8_t *buffer, uint32_t *fill)
{
    for (;;) {
        uint32_t have = *fill;
        size_t p = find_frame(buffer, have);
        // A frame is handled once one byte behind it has arrived.
        if (p + USB_FRAME_HEADER >= have)
            return 0;
        uint32_t len = (uint32_t)(buffer[p + 4] | (buffer[p + 5] << 8)) + USB_FRAME_HEADER;
        // Such a frame could never be taken: waiting for it would hold up
        // every frame behind it until the buffer overflows.
        if (len > USB_FRAME_MAX) {
            memmove(buffer, buffer + p + 1, have - p - 1);
            *fill = (uint32_t)(have - p - 1);
            continue;
        }
        size_t end = p + len;
        if (end >= have)
            return 0;
        handle_frame(form, buffer + p, len);
        memmove(buffer, buffer + end, have - end);
        *fill = (uint32_t)(have - end);
    }
}
