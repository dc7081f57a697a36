/*
 * Checks two parts of the DJI Wi-Fi link: the command header that wifi_link_header writes for each
 * camera model, and handle_camera_datagram, which gathers camera data datagrams and scans them for
 * DjiPackets. Found packets update the shared CameraTelemetry, and each datagram's echo value is
 * kept. The selected model is global state that both parts read, so each test selects a model
 * first and selects the Pocket again after switching models.
 */
#include "camera_telemetry.h"
#include "dji_packet.h"
#include "dji_wifi_variant.h"
#include "wifi_intake.h"
#include "wifi_link.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

using Bytes = std::vector<uint8_t>;

// Each row gives a model, the packet length and echo passed in, and the first 12 header bytes
// expected. Bytes 12 to 31 must match one fixed table in every row, byte 32 must equal the packet
// length and byte 33 must be zero, so the last row expects 40 in h[32].
TEST(WifiLinkHeader, CommandHeaderPerVariant)
{
    struct Row { DjiWifiModel model; size_t packet_len; uint16_t echo; Bytes first12; };
    const Row rows[] = {
        {DjiWifiModel::pocket, 14, 0, {0x30, 0x80, 0x27, 0x90, 0, 0, 0x04, 0x03, 0xF8, 0xFF, 0x00, 0x00}},
        {DjiWifiModel::pocket2, 14, 0x1234, {0x30, 0x80, 0x27, 0x90, 0, 0, 0x04, 0x03, 0x2C, 0x12, 0x34, 0x12}},
        {DjiWifiModel::action, 14, 0, {0x30, 0x80, 0x30, 0x32, 0, 0, 0x04, 0xB6, 0xF8, 0xFF, 0x00, 0x00}},
        {DjiWifiModel::pocket, 40, 8, {0x4A, 0x80, 0x27, 0x90, 0, 0, 0x04, 0x79, 0x00, 0x00, 0x08, 0x00}},
    };
    for (const auto &r : rows) {
        // wifi_link_header reads the globally selected model, so the model is switched before each
        // row.
        dji_wifi_select(r.model);
        uint8_t h[WIFI_LINK_HEADER_SIZE];
        wifi_link_header(h, r.packet_len, r.echo);
        EXPECT_EQ(Bytes(h, h + 12), r.first12) << (int)r.model << " " << r.packet_len;
        const uint8_t rest[] = {0, 0, 0, 0, 0x80, 0x91, 0x80, 0x91, 0, 0, 0, 0, 0xE8, 0x91, 0xE8, 0x91, 0, 0, 0, 0};
        EXPECT_EQ(Bytes(h + 12, h + 32), Bytes(rest, rest + sizeof rest));
        // Only one byte of the length is checked here, and every row keeps the length below 256.
        EXPECT_EQ(h[32], r.packet_len);
        EXPECT_EQ(h[33], 0);
    }
    // Leaves the Pocket selected for later tests, whichever row ran last.
    dji_wifi_select(DjiWifiModel::pocket);
}

namespace {

// Wraps a payload as a camera data datagram: a 20-byte zeroed head with 1 at byte 6, the byte the
// short-datagram test fills with its type, and the payload from offset 20.
Bytes data_datagram(const Bytes &payload)
{
    Bytes d(20 + payload.size());
    d[6] = 1;
    std::copy(payload.begin(), payload.end(), d.begin() + 20);
    return d;
}

// A sealed 62-byte DjiPacket with 24 at byte 44. The USB decoder test expects "DJI Pocket Osmo"
// for the same length and byte, as the cut loop below does.
Bytes status_packet()
{
    Bytes p(62);
    dji_packet_set_header(p.data(), p.size());
    p[44] = 24;
    dji_packet_seal(p.data(), p.size(), 0);
    return p;
}

} // namespace

// Camera data is scanned once more than 500 bytes are held; a packet cut
// between two datagrams is completed by the second one.
TEST(CameraDataIntake, ScansAfter500BytesAndJoinsCutPackets)
{
    dji_wifi_select(DjiWifiModel::pocket);
    camera_telemetry_reset();
    CameraTelemetry *t = get_camera_telemetry();
    Bytes status = status_packet();

    // 438 bytes of 0xEE before the 62-byte packet make the held data exactly 500 bytes, one short
    // of what starts a scan.
    Bytes first(500 - status.size(), 0xEE);
    first.insert(first.end(), status.begin(), status.end());  // exactly 500 bytes
    Bytes d = data_datagram(first);
    handle_camera_datagram(d.data(), d.size());
    EXPECT_EQ(t->camera_detected, 0);
    // Telemetry is already reported active after this datagram, although no packet has been found
    // yet.
    EXPECT_EQ(is_telemetry_active(), 1);
    Bytes one = data_datagram({0xEE});
    handle_camera_datagram(one.data(), one.size());
    EXPECT_EQ(t->camera_detected, 1);  // 501 bytes: scanned

    // Each cut splits the status packet between two datagrams: after its first byte, inside its
    // head, in the middle, or one byte before its end.
    for (size_t cut : {1, 2, 3, 30, 61}) {
        camera_telemetry_reset();
        // With cuts of 30 and 61 this datagram already holds 510 and 541 bytes, so a scan runs and
        // meets only part of the packet. The unused bytes have to survive until the next datagram.
        Bytes a(480, 0x11);
        a.insert(a.end(), status.begin(), status.begin() + cut);
        Bytes b(status.begin() + cut, status.end());
        // The 500 filler bytes behind the rest push the held data past 500 again, so the completed
        // packet gets scanned.
        b.insert(b.end(), 500, 0x22);
        Bytes da = data_datagram(a), db = data_datagram(b);
        handle_camera_datagram(da.data(), da.size());
        EXPECT_EQ(t->camera_detected, 0) << cut;
        handle_camera_datagram(db.data(), db.size());
        EXPECT_EQ(t->camera_detected, 1) << cut;
        EXPECT_STREQ(t->camera_model, "DJI Pocket Osmo");
    }
}

// Datagrams shorter than their headers read nothing outside themselves (the
// sanitizers watch) and only leave their echo value.
TEST(CameraDataIntake, ShortDatagramsOnlyGiveTheirEcho)
{
    for (DjiWifiModel model : {DjiWifiModel::pocket, DjiWifiModel::pocket2, DjiWifiModel::action}) {
        dji_wifi_select(model);
        for (uint8_t type : {1, 2}) {
            // The lengths sit on the bounds this test fills: byte 6 exists from length 7, bytes 10
            // and 11 from 12, bytes 22 and 23 from 24, and 20 is the head size data_datagram uses.
            for (size_t len : {0, 6, 7, 11, 12, 19, 20, 23, 24, 28, 31}) {
                std::vector<uint8_t> d(len, 0);
                if (len > 6)
                    d[6] = type;
                if (len >= 24) {
                    d[22] = 0x01;
                    d[23] = 0xFF;
                }
                if (len >= 12) {
                    // Bytes 10 and 11 form the echo, low byte first, so type 2 with length 24 must
                    // read back as 0x0218.
                    d[10] = (uint8_t)len;
                    d[11] = type;
                }
                // Heap copies of the exact size, so a read past the end is caught.
                auto *exact = new uint8_t[len ? len : 1];
                if (len)
                    memcpy(exact, d.data(), len);
                handle_camera_datagram(exact, len);
                delete[] exact;
                // Below 12 bytes there are no echo bytes, so only the absence of out-of-bounds
                // reads is checked.
                if (len >= 12) {
                    EXPECT_EQ(camera_echo_value(), (type << 8) | len);
                }
            }
        }
    }
    dji_wifi_select(DjiWifiModel::pocket);
}
