// What each camera client stores in the main ring, through its own store
// path, read back as the streamers read it: a type is taken to store whole
// access units only where its client really stores one per unit.
#include "access_units.h"
#include "au_framer.h"
#include "dji_wifi_variant.h"
#include "frame_buffer.h"
#include "insta_link.h"
#include "usb_stream.h"
#include "wifi_intake.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

using namespace test_stream;

// The camera's side of one client: the stream's access units as its
// transport carries them (datagrams, bulk reads, messages), each handed to
// the client's own store path.
struct CameraClient {
    const char *client;
    StreamShape shape;  // pictures as large as the transport carries as one unit
    std::function<std::vector<Bytes>(const std::vector<Bytes> &)> transport;
    std::function<void(const Bytes &)> receive;
};

// The gadget's read step: each bulk read of up to 512 bytes appended to its
// 50,000-byte buffer, which is emptied past 49,486 bytes, then parsed.
void usb_bulk_read(UsbVideoForm form, const Bytes &read)
{
    static uint8_t buffer[50000];
    static uint32_t fill;
    memcpy(buffer + fill, read.data(), read.size());
    fill += uint32_t(read.size());
    if (fill > 49486)
        fill = 0;
    usb_stream_parse(form, buffer, &fill);
}

Bytes usb_frame(uint8_t type, const Bytes &payload)
{
    Bytes f = {'U', 0xCC, type, 'W', uint8_t(payload.size()), uint8_t(payload.size() >> 8), 0, 0};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The USB stream in 512-byte reads; a DJI frame at the end, so that the last
// video frame has a byte behind it.
std::vector<Bytes> usb_reads(const std::vector<Bytes> &frames)
{
    Bytes stream = joined(frames);
    const Bytes tail = usb_frame('I', Bytes(4, 0));
    stream.insert(stream.end(), tail.begin(), tail.end());
    return cut(stream, 512);
}

// Pocket Osmo (12-byte payload) or Pocket 2 (16-byte) unit header, then the
// unit in 'J' frames of 40,000 bytes.
std::vector<Bytes> pocket_usb(const std::vector<Bytes> &units, bool pocket2)
{
    std::vector<Bytes> frames;
    for (const Bytes &u : units) {
        const auto n = uint32_t(u.size());
        Bytes header = {0, 0, 0x01, 0xFF, uint8_t(n), uint8_t(n >> 8), 0, uint8_t(n >> 16)};
        if (pocket2)
            header.insert(header.end(), {0x90, 0x11, 0, 0, 0, 0, 0, 0});
        else
            header.insert(header.end(), {0, 0, 0, 0});
        frames.push_back(usb_frame('J', header));
        for (const Bytes &piece : cut(u, 40000))
            frames.push_back(usb_frame('J', piece));
    }
    return usb_reads(frames);
}

// The Phantom's 'J' frames: each picture in payloads of 40,000 bytes.
std::vector<Bytes> phantom_usb(const std::vector<Bytes> &units)
{
    std::vector<Bytes> frames;
    for (const Bytes &u : units)
        for (const Bytes &piece : cut(u, 40000))
            frames.push_back(usb_frame('J', piece));
    return usb_reads(frames);
}

// DJI Wi-Fi video datagrams of 1,400 bytes: a unit-start datagram announces
// each unit's length (Osmo Action: 16 bits and FF 00 4C at bytes 26-28).
std::vector<Bytes> dji_wifi(const std::vector<Bytes> &units, bool action)
{
    std::vector<Bytes> datagrams;
    for (const Bytes &u : units) {
        const auto n = uint32_t(u.size());
        Bytes d(20, 0);
        d[6] = 2;
        d.insert(d.end(), {0, 0, 0x01, 0xFF, uint8_t(n), uint8_t(n >> 8), 0, uint8_t(n >> 16), 0, 0, 0, 0});
        if (action) {
            d[26] = 0xFF;
            d[27] = 0x00;
            d[28] = 0x4C;
        }
        size_t at = std::min<size_t>(u.size(), 1400 - d.size());
        d.insert(d.end(), u.begin(), u.begin() + long(at));
        datagrams.push_back(d);
        while (at < u.size()) {
            const size_t take = std::min<size_t>(u.size() - at, 1380);
            Bytes c(20, 0);
            c[6] = 2;
            c.insert(c.end(), u.begin() + long(at), u.begin() + long(at + take));
            datagrams.push_back(c);
            at += take;
        }
    }
    return datagrams;
}

// Insta360 video messages as the receive thread hands them on (the payload
// after the length): type 1, 00 00, sub-type 0x20 at message byte 7, one
// frame from message byte 17.
std::vector<Bytes> insta_messages(const std::vector<Bytes> &units)
{
    std::vector<Bytes> payloads;
    for (const Bytes &u : units) {
        Bytes p = {INSTA_TYPE_VIDEO, 0, 0, 0x20};
        p.resize(INSTA_VIDEO_DATA_AT, 0);
        p.insert(p.end(), u.begin(), u.end());
        payloads.push_back(p);
    }
    return payloads;
}

void dji_wifi_receive(DjiWifiModel model, const Bytes &d)
{
    dji_wifi_select(model);
    handle_camera_datagram(d.data(), d.size());
}

// Every client whose store path runs here, by application type; key frames
// of four slices, each picture larger than one piece of its transport.
const std::map<int, CameraClient> &camera_clients()
{
    static const std::map<int, CameraClient> clients = {
        {3, {"pocket-usb-client", {aud, false, 4, 30000, 9000},
             [](const std::vector<Bytes> &u) { return pocket_usb(u, false); },
             [](const Bytes &r) { usb_bulk_read(UsbVideoForm::pocket, r); }}},
        {4, {"pocket-wifi-client", {aud, false, 4, 30000, 9000},
             [](const std::vector<Bytes> &u) { return dji_wifi(u, false); },
             [](const Bytes &d) { dji_wifi_receive(DjiWifiModel::pocket, d); }}},
        {5, {"action-wifi-client", {sei, false, 4, 15000, 4000},  // 16-bit unit lengths
             [](const std::vector<Bytes> &u) { return dji_wifi(u, true); },
             [](const Bytes &d) { dji_wifi_receive(DjiWifiModel::action, d); }}},
        {8, {"phantom-usb-client", {aud, false, 4, 30000, 9000}, phantom_usb,
             [](const Bytes &r) { usb_bulk_read(UsbVideoForm::phantom, r); }}},
        {10, {"insta360-wifi-client", {aud, false, 4, 180000, 20000}, insta_messages,
              [](const Bytes &p) { insta_handle_payload(p.data(), uint32_t(p.size())); }}},
        {14, {"pocket2-usb-client", {aud, false, 4, 30000, 9000},
              [](const std::vector<Bytes> &u) { return pocket_usb(u, true); },
              [](const Bytes &r) { usb_bulk_read(UsbVideoForm::pocket2, r); }}},
        {15, {"pocket2-wifi-client", {aud, false, 4, 30000, 9000},
              [](const std::vector<Bytes> &u) { return dji_wifi(u, false); },
              [](const Bytes &d) { dji_wifi_receive(DjiWifiModel::pocket2, d); }}},
    };
    return clients;
}

}  // namespace

// Each client's stream, stored by the client's own code and read back from
// the ring with the framer set as the streamers set it for the client's
// application type: every access unit goes on whole, in order (from a
// writer of whole units each at its unit's end, from any other the last
// one waits for the next). A type taken as whole whose client stores a
// picture in several units fails here (its pictures are dropped as cut),
// and so does a whole type whose client's store path is not driven here.
TEST(WriterUnits, TypesTakenAsWholeStoreEveryAccessUnitInOneUnit)
{
    mkdir("/run/orvanta", 0755);
    usb_stream_set_dji_sink([](const uint8_t *, uint32_t) {});
    for (int type = 0; type < 16; type++) {
        const auto it = camera_clients().find(type);
        if (it == camera_clients().end()) {
            EXPECT_FALSE(app_type_stores_access_units(type))
                << "type " << type << " is taken as whole, but no store path of its client is driven here";
            continue;
        }
        const CameraClient &c = it->second;
        SCOPED_TRACE(c.client);
        ASSERT_EQ(init_frame_buffers(), 0);
        usb_stream_reset();
        FrameReader r;
        r.id = 2;
        AuFramer framer;
        framer.whole_units = app_type_stores_access_units(type);
        std::vector<Bytes> got;
        const AuSink sink = [&got](const AccessUnit &au) { got.emplace_back(au.data, au.data + au.length); };
        r.consume = [&](const FrameSlot &s) { au_framer_push(framer, s, sink); };
        r.unit_ended = [&](FrameRing) { au_framer_unit_end(framer, sink); };

        const std::vector<Bytes> units = access_units(c.shape, 16);
        ASSERT_GT(units[0].size(), 49486u);
        for (const Bytes &piece : c.transport(units)) {
            c.receive(piece);
            while (frame_reader_step(r) != FrameStep::nothing) {
            }
        }
        const size_t want = units.size() - (framer.whole_units ? 0 : 1);
        ASSERT_EQ(got.size(), want);
        for (size_t i = 0; i < want; i++)
            EXPECT_EQ(got[i], units[i]) << i;
    }
}
