// The USB clients' camera stream: UsbLinkFrames ('U' CC type 'W', u16 LE
// payload length at 4-5, payload from byte 8) that carry DJI packet bytes
// (type 'I') or video (type 'J'). The gadget's read thread appends each bulk
// read to its buffer and calls parse_usb_stream, which takes every complete
// frame off the front.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t USB_UNIT_MAX = 300000;
constexpr size_t USB_FRAME_HEADER = 8;
constexpr uint8_t USB_FRAME_DJI = 'I';
constexpr uint8_t USB_FRAME_VIDEO = 'J';
// The longest frame the gadget's receive buffer can hold with a byte behind
// it: a longer length marks a header that is not one.
constexpr uint32_t USB_FRAME_MAX = 49485;

// How video arrives: Pocket 2 and Pocket Osmo announce each unit with a
// header frame (16- and 12-byte payload) and carry it in the 'J' frames that
// follow; the Phantom's every 'J' payload is one unit; the wired Osmo's every
// 'J' payload is one piece of H.264, stored as it is, and its 12-byte unit
// announcements are dropped.
enum class UsbVideoForm { pocket2, pocket, phantom, osmo };

// Where finished units go: frame_queue_put unless replaced (tests).
using UsbUnitSink = void (*)(const void *unit, uint32_t len);
void usb_stream_set_unit_sink(UsbUnitSink sink);

// Where 'I' payloads go: the Pocket family's scan_dji_stream unless replaced
// (the Osmo decoder, tests).
using UsbDjiSink = void (*)(const uint8_t *payload, uint32_t len);
void usb_stream_set_dji_sink(UsbDjiSink sink);

// Takes every complete frame off the front of buffer[0..*fill) that has at
// least one byte behind it and lowers *fill by what it took. DJI payloads go
// to the DJI sink, video to the unit sink. A length above USB_FRAME_MAX drops
// the first byte and searches again. Returns 0.
int usb_stream_parse(UsbVideoForm form, uint8_t *buffer, uint32_t *fill);

// Forgets a unit being assembled (tests; the process keeps its state).
void usb_stream_reset();
