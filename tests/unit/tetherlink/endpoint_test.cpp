// The accessory's bulk endpoints come from the claimed interface only, in
// whatever order the configuration lists its interfaces.
#include "tetherlink.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

libusb_endpoint_descriptor ep(uint8_t address, uint8_t attributes)
{
    libusb_endpoint_descriptor e{};
    e.bLength = 7;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = address;
    e.bmAttributes = attributes;
    e.wMaxPacketSize = 512;
    return e;
}

struct Config {
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
    std::vector<libusb_interface_descriptor> alts;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor config{};

    // One alternate setting per interface: (interface number, endpoints).
    Config(std::vector<std::pair<uint8_t, std::vector<libusb_endpoint_descriptor>>> spec)
    {
        for (auto &s : spec)
            endpoints.push_back(s.second);
        alts.resize(spec.size());
        interfaces.resize(spec.size());
        for (size_t i = 0; i < spec.size(); i++) {
            alts[i] = libusb_interface_descriptor{};
            alts[i].bInterfaceNumber = spec[i].first;
            alts[i].bNumEndpoints = static_cast<uint8_t>(endpoints[i].size());
            alts[i].endpoint = endpoints[i].data();
            interfaces[i].altsetting = &alts[i];
            interfaces[i].num_altsetting = 1;
        }
        config.bNumInterfaces = static_cast<uint8_t>(spec.size());
        config.interface = interfaces.data();
    }
};

constexpr uint8_t BULK = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t INTR = LIBUSB_TRANSFER_TYPE_INTERRUPT;

TEST(BulkEndpoint, TakenFromTheClaimedInterfaceOnly)
{
    // adb listed first, the accessory second with an interrupt endpoint ahead.
    Config c({{1, {ep(0x01, BULK), ep(0x81, BULK)}},
              {0, {ep(0x85, INTR), ep(0x04, INTR), ep(0x83, BULK), ep(0x02, BULK)}}});
    EXPECT_EQ(find_bulk_endpoint(&c.config, 0, LIBUSB_ENDPOINT_IN), 0x83);
    EXPECT_EQ(find_bulk_endpoint(&c.config, 0, LIBUSB_ENDPOINT_OUT), 0x02);
    EXPECT_EQ(find_bulk_endpoint(&c.config, 1, LIBUSB_ENDPOINT_IN), 0x81);
}

TEST(BulkEndpoint, NoneWhenTheInterfaceLacksOne)
{
    Config c({{0, {ep(0x81, INTR), ep(0x82, BULK)}}, {1, {ep(0x01, BULK)}}});
    EXPECT_EQ(find_bulk_endpoint(&c.config, 0, LIBUSB_ENDPOINT_OUT), 0);
    EXPECT_EQ(find_bulk_endpoint(&c.config, 2, LIBUSB_ENDPOINT_IN), 0);
}

} // namespace
