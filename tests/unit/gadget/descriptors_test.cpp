/*
 * Checks the gadget library's descriptor building without a live device: the ep0 control-file
 * block of both revisions, configuration and endpoint blocks, string descriptors built from UTF-8
 * tables, endpoint lookup and packet size by speed, and refusals of incomplete input. Expected
 * bytes are written out in full, so any layout change shows as a byte mismatch.
 */
#include "gadget.h"
#include "usb-gadget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes config_bytes(uint8_t packet_lo, uint8_t packet_hi)
{
    // Four descriptors of 9, 9, 7 and 7 bytes make 32 in all, matching the stated total length.
    // packet_lo and packet_hi form the little-endian packet size: 64 for full speed, and 0x0200 =
    // 512 for high speed.
    return {9, 2, 32, 0, 1, 2, 250, 0xC0, 1,             // configuration, wTotalLength 32
            9, 4, 0, 0, 2, 0xFF, 0, 0, 250,               // interface
            7, 5, 0x86, 2, packet_lo, packet_hi, 0,       // bulk IN
            7, 5, 0x02, 2, packet_lo, packet_hi, 0};      // bulk OUT
}

Bytes string_bytes(const GadgetStrings *strings, uint8_t index)
{
    // 256 bytes hold anything a one-byte length can state. A return of 0 becomes an empty vector,
    // which the tests read as refusal.
    uint8_t out[256];
    size_t n = usb_gadget_string_descriptor(strings, index, out);
    return Bytes(out, out + n);
}

} // namespace

TEST(GadgetDescriptors, ControlFileBlockOfBothRevisions)
{
    for (GadgetRevision rev : {GadgetRevision::osmo, GadgetRevision::accessory}) {
        const GadgetDescriptorSet *set = gadget_descriptors(rev);
        uint8_t block[512];
        size_t n = usb_gadget_ep0_block(set, block, sizeof block);
        // The block is four zero bytes, then the full-speed and high-speed configurations, then
        // the 18-byte device descriptor last, so n must be 4 + 32 + 32 + 18 = 86.
        Bytes expected = {0, 0, 0, 0};
        Bytes fs = config_bytes(64, 0), hs = config_bytes(0x00, 0x02);
        expected.insert(expected.end(), fs.begin(), fs.end());
        expected.insert(expected.end(), hs.begin(), hs.end());
        const uint8_t device[18] = {18, 1, 0x00, 0x02, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25, 45, 101, 1};
        // Vendor and product bytes are written by gadget_init; compare the rest.
        Bytes got(block, block + n);
        ASSERT_EQ(n, expected.size() + 18);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + long(expected.size())), expected);
        Bytes dev(got.end() - 18, got.end());
        for (int i : {8, 9, 10, 11})
            dev[size_t(i)] = 0;
        EXPECT_EQ(dev, Bytes(device, device + 18));
    }
}

TEST(GadgetDescriptors, ConfigurationBlockSetsTotalLengthAndRefusesBadLists)
{
    static const uint8_t config[9] = {9, 2, 0xAA, 0xBB, 1, 1, 0, 0x80, 50};
    static const uint8_t iface[9] = {9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    static const uint8_t *const list[] = {config, iface, nullptr};
    static const uint8_t *const no_config_first[] = {iface, config, nullptr};
    uint8_t out[64];
    // The 9-byte configuration and 9-byte interface make 18. The function writes that total into
    // bytes 2–3 of its output copy in place of 0xAA, 0xBB.
    ASSERT_EQ(usb_gadget_config_block(list, out, sizeof out), 18u);
    EXPECT_EQ(out[2], 18);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(config[2], 0xAA); // the caller's descriptor is left alone
    // The configuration must come first in the list, and a 10-byte output, shorter than the 18
    // needed, is refused with 0.
    EXPECT_EQ(usb_gadget_config_block(no_config_first, out, sizeof out), 0u);
    EXPECT_EQ(usb_gadget_config_block(list, out, 10), 0u);
}

TEST(GadgetDescriptors, EndpointBlockWithAndWithoutHighSpeed)
{
    const uint8_t fs[7] = {7, 5, 0x86, 2, 64, 0, 0};
    const uint8_t hs[7] = {7, 5, 0x86, 2, 0, 2, 0};
    uint8_t out[32];
    // The block is a four-byte header, then the full-speed descriptor, then the high-speed one
    // when given: 4 + 7 + 7 = 18, or 4 + 7 = 11 without it.
    ASSERT_EQ(usb_gadget_ep_block(fs, hs, out, sizeof out), 18u);
    EXPECT_EQ(Bytes(out, out + 18), (Bytes{1, 0, 0, 0, 7, 5, 0x86, 2, 64, 0, 0, 7, 5, 0x86, 2, 0, 2, 0}));
    ASSERT_EQ(usb_gadget_ep_block(fs, nullptr, out, sizeof out), 11u);
    EXPECT_EQ(Bytes(out, out + 11), (Bytes{1, 0, 0, 0, 7, 5, 0x86, 2, 64, 0, 0}));
}

TEST(GadgetDescriptors, StringsOfBothRevisions)
{
    const GadgetStrings *osmo = gadget_descriptors(GadgetRevision::osmo)->strings;
    const GadgetStrings *acc = gadget_descriptors(GadgetRevision::accessory)->strings;
    auto utf16 = [](const char *ascii) {
        // Builds a string descriptor from ASCII: a length byte of 2 + 2n, type 3, then each
        // character followed by a zero high byte. "Android" gives 2 + 14 = 16, as the last check
        // confirms.
        Bytes b = {uint8_t(2 + 2 * strlen(ascii)), 3};
        for (const char *p = ascii; *p; p++) {
            b.push_back(uint8_t(*p));
            b.push_back(0);
        }
        return b;
    };
    struct Case {
        const GadgetStrings *table;
        uint8_t index;
        Bytes expected;
    } cases[] = {
        {osmo, 0, {4, 3, 0x09, 0x04}},
        {osmo, 25, utf16("Android")},
        {osmo, 45, utf16("Android")},
        {osmo, 101, utf16("00000000")},
        {osmo, 250, utf16("ec21013c")},
        {acc, 25, utf16("Orvanta")},
        {acc, 45, utf16("Orvanta USB")},
        {acc, 250, utf16("The loopback")},
        {acc, 7, {}}, // not in the table
    };
    for (const Case &c : cases)
        EXPECT_EQ(string_bytes(c.table, c.index), c.expected) << int(c.index);
    EXPECT_EQ(string_bytes(osmo, 25).size(), 16u);
}

TEST(GadgetDescriptors, StringUtf8ConversionAndLimits)
{
    std::string long_text(200, 'x');
    GadgetString entries[] = {
        {1, "\xC3\xA9t\xE2\x82\xAC"}, // é t €
        {2, ""},
        {3, "\xF0\x9F\x98\x80"},       // four-byte sequence
        {4, "\xC3"},                   // cut short
        {5, "\xED\xA0\x80"},           // a UTF-16 surrogate
        {6, "\xC3\x28"},               // bad continuation byte
        {7, long_text.c_str()},
    };
    GadgetStrings table{0x0409, entries, 7};
    // UTF-8 é (C3 A9) becomes U+00E9 and € (E2 82 AC) becomes U+20AC, each stored low byte first;
    // three characters make 2 + 6 = 8 bytes.
    EXPECT_EQ(string_bytes(&table, 1), (Bytes{8, 3, 0xE9, 0x00, 't', 0x00, 0xAC, 0x20}));
    EXPECT_EQ(string_bytes(&table, 2), (Bytes{2, 3}));
    // A character needing two UTF-16 units, a truncated sequence, an encoded surrogate and a bad
    // continuation byte each get the whole descriptor refused, not shortened.
    for (uint8_t bad : {3, 4, 5, 6})
        EXPECT_TRUE(string_bytes(&table, bad).empty()) << int(bad);
    Bytes longest = string_bytes(&table, 7);
    // 200 characters would need 402 bytes. The output stops at 126 characters, 2 + 252 = 254, the
    // largest even length a one-byte field holds.
    ASSERT_EQ(longest.size(), 254u);
    EXPECT_EQ(longest[0], 254);
}

TEST(GadgetEndpoints, LookupByNumberAndPacketSizeBySpeed)
{
    const uint8_t fs_in[7] = {7, 5, 0x86, 2, 64, 0, 0}, hs_in[7] = {7, 5, 0x86, 2, 0, 2, 0};
    const uint8_t fs_out[7] = {7, 5, 0x02, 2, 64, 0, 0};
    UsbGadgetDevice dev;
    UsbGadgetEndpoint in, out;
    in.fs_desc = fs_in;
    in.hs_desc = hs_in;
    in.device = &dev;
    out.fs_desc = fs_out;
    out.device = &dev;
    dev.endpoints = &in;
    in.next = &out;
    // Number 0 gives ep0. Other numbers match the endpoint number within the descriptor address,
    // so 6 finds 0x86, while the full address 0x86 finds nothing.
    EXPECT_EQ(usb_gadget_endpoint_by_number(&dev, 0), &dev.ep0);
    EXPECT_EQ(usb_gadget_endpoint_by_number(&dev, 6), &in);
    EXPECT_EQ(usb_gadget_endpoint_by_number(&dev, 2), &out);
    EXPECT_EQ(usb_gadget_endpoint_by_number(&dev, 0x86), nullptr);
    EXPECT_EQ(usb_gadget_endpoint_by_number(&dev, 3), nullptr);

    dev.speed = USB_GADGET_FULL_SPEED;
    // The high-speed descriptor is used only at high speed and only when it is present; out has
    // none and stays at 64.
    EXPECT_EQ(usb_gadget_endpoint_max_packet(&in), 64u);
    dev.speed = USB_GADGET_HIGH_SPEED;
    EXPECT_EQ(usb_gadget_endpoint_max_packet(&in), 512u);
    EXPECT_EQ(usb_gadget_endpoint_max_packet(&out), 64u); // no high-speed twin

    // Too long for one packet, or closed: refused before any write.
    uint8_t bytes[600] = {};
    // These calls are rejected with EINVAL before any I/O: a closed fd of -1, and a length over
    // one packet at the current speed. The made-up fd 1000 is therefore never used.
    in.fd = -1;
    errno = 0;
    EXPECT_EQ(usb_gadget_endpoint_write(&in, bytes, 10, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    in.fd = 1000;
    errno = 0;
    EXPECT_EQ(usb_gadget_endpoint_write(&in, bytes, 513, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    dev.speed = USB_GADGET_FULL_SPEED;
    // At full speed a 65-byte read is refused the same way.
    EXPECT_EQ(usb_gadget_endpoint_read(&in, bytes, 65, 0), -1);
    dev.endpoints = nullptr;
}

TEST(GadgetDevice, OpenRefusesIncompleteSets)
{
    // Each copy of the accessory set has one required pointer cleared. Open refuses each copy, and
    // also a null set. Close of null returns -1.
    GadgetDescriptorSet no_device = *gadget_descriptors(GadgetRevision::accessory);
    no_device.device = nullptr;
    errno = 0;
    EXPECT_EQ(usb_gadget_device_open(&no_device), nullptr);
    EXPECT_EQ(errno, EINVAL);
    GadgetDescriptorSet no_fs = *gadget_descriptors(GadgetRevision::accessory);
    no_fs.full_speed = nullptr;
    EXPECT_EQ(usb_gadget_device_open(&no_fs), nullptr);
    EXPECT_EQ(usb_gadget_device_open(nullptr), nullptr);
    EXPECT_EQ(usb_gadget_device_close(nullptr), -1);
}
