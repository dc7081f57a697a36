#include "usb_capture.h"

#include "dji_packet.h"
#include "pocket_cmd.h"
#include "usbcam_cmd.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>

namespace {

std::vector<Bytes> recorded;

int record_packet(const uint8_t *bytes, size_t len)
{
    recorded.emplace_back(bytes, bytes + len);
    return (int)len;
}

} // namespace

UsbCapture::UsbCapture() : first_sequence_(dji_sequence_peek()), capturing_(true)
{
    recorded.clear();
    usb_command_link_init(record_packet);
    testing::internal::CaptureStderr();
}

UsbCapture::~UsbCapture()
{
    if (capturing_)
        testing::internal::GetCapturedStderr();
}

std::vector<std::string> UsbCapture::finish()
{
    capturing_ = false;
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

const std::vector<Bytes> &UsbCapture::packets() const
{
    return recorded;
}

Bytes dji_packet(size_t len, uint8_t type, uint8_t set, uint8_t id, const std::map<size_t, uint8_t> &bytes)
{
    Bytes p(len);
    dji_packet_set_header(p.data(), len);
    p[4] = 0x01;
    p[5] = 0x02;
    p[8] = type;
    p[9] = set;
    p[10] = id;
    for (auto [off, v] : bytes)
        p[off] = v;
    dji_packet_seal(p.data(), len, 7);
    return p;
}

Bytes usb_frame(uint8_t type, const Bytes &payload)
{
    Bytes f = {0x55, 0xCC, type, 0x57, (uint8_t)(payload.size() & 0xFF), (uint8_t)(payload.size() >> 8), 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void select_client(UsbModel model)
{
    usb_client_select(model);
    camera_telemetry_reset();
    usb_stream_reset();
    gimbal_hold().active.store(false);
    telemetry_tracking_restore_cancel();
    if (model != UsbModel::phantom)
        movement_mode = -1;
}
