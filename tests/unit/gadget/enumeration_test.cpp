// The library alone against the fake gadgetfs: the control-file protocol and
// the answer to each standard request.
#include "fake_host.h"
#include "gadget.h"

#include <gtest/gtest.h>
#include <linux/usb/ch9.h>
#include <poll.h>

#include <mutex>

namespace {

// The callback runs on the service thread, so the event list is shared with the test thread under
// this mutex.
std::mutex events_lock;
std::vector<UsbGadgetEvent> events;

void record(UsbGadgetDevice *, const UsbGadgetEvent *e, void *)
{
    std::lock_guard<std::mutex> g(events_lock);
    events.push_back(*e);
}

// Swaps the list out under the lock. It returns every event since the last call and leaves the
// list empty.
std::vector<UsbGadgetEvent> take_events()
{
    std::lock_guard<std::mutex> g(events_lock);
    std::vector<UsbGadgetEvent> out;
    out.swap(events);
    return out;
}

// Opens the accessory device and services its control file on a thread, as
// the gadget glue does.
struct ServicedDevice {
    UsbGadgetDevice *dev = nullptr;
    std::atomic<bool> stop{false};
    std::thread service;

    // fresh_fake runs first so the device opens against a newly laid-out fake directory.
    // take_events then drops anything an earlier test left.
    ServicedDevice()
    {
        fresh_fake();
        take_events();
        dev = usb_gadget_device_open(gadget_descriptors(GadgetRevision::accessory));
        if (!dev)
            return;
        usb_gadget_set_callback(dev, record, nullptr);
        // The 10 ms poll timeout means stop is noticed within about 10 ms. ep0 events are handled
        // only when the control file is readable.
        service = std::thread([this] {
            while (!stop) {
                pollfd p{usb_gadget_ep0_fd(dev), POLLIN, 0};
                if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN))
                    usb_gadget_ep0_events(dev);
            }
        });
    }
    // The thread is joined before the device is closed, so it never services a closed device.
    ~ServicedDevice()
    {
        stop = true;
        if (service.joinable())
            service.join();
        if (dev)
            usb_gadget_device_close(dev);
    }
};

std::string state() { return fake_host_state(); }

size_t event_count()
{
    std::lock_guard<std::mutex> g(events_lock);
    return events.size();
}

} // namespace

TEST(GadgetEnumeration, StandardRequestsAtBothSpeeds)
{
    // Each speed gets a fresh device. Waiting for dev->speed confirms the service thread handled
    // the connect before any request is sent.
    for (uint32_t speed : {USB_GADGET_FULL_SPEED, USB_GADGET_HIGH_SPEED}) {
        SCOPED_TRACE(speed);
        ServicedDevice d;
        ASSERT_NE(d.dev, nullptr);
        ASSERT_EQ(fake_host_connect(speed), 0);
        ASSERT_TRUE(wait_until([&] { return d.dev->speed == speed; }));
        uint8_t packet_lo = speed == USB_GADGET_HIGH_SPEED ? 0x00 : 64;
        uint8_t packet_hi = speed == USB_GADGET_HIGH_SPEED ? 0x02 : 0;
        uint8_t string0[] = {4, 3, 0x09, 0x04};

        // Replies are cut to the requested length. The device descriptor is cut to 8 bytes, and
        // string 45 (0x032D) to 4 bytes while its length byte still says 24 = 2 + 2 × 11 for the
        // full "Orvanta USB". Of the other standard requests, only GET_INTERFACE and SET_INTERFACE
        // on interface 0 are answered; the rest stall.
        struct Case {
            const char *what;
            uint8_t type, request;
            uint16_t value, index, length;
            int result;
            Bytes data; // checked when not empty
            size_t size;
        } cases[] = {
            {"device, 64", 0x80, 6, 0x0100, 0, 64, FAKE_CONTROL_DATA, {}, 18},
            {"device, 8", 0x80, 6, 0x0100, 0, 8, FAKE_CONTROL_DATA, {18, 1, 0x00, 0x02, 0xFF, 0, 0, 0}, 8},
            {"configuration header", 0x80, 6, 0x0200, 0, 9, FAKE_CONTROL_DATA, {9, 2, 32, 0, 1, 2, 250, 0xC0, 1}, 9},
            {"configuration, whole", 0x80, 6, 0x0200, 0, 255, FAKE_CONTROL_DATA,
             {9, 2, 32, 0, 1, 2, 250, 0xC0, 1, 9, 4, 0, 0, 2, 0xFF, 0, 0, 250,
              7, 5, 0x86, 2, packet_lo, packet_hi, 0, 7, 5, 0x02, 2, packet_lo, packet_hi, 0}, 32},
            {"language list", 0x80, 6, 0x0300, 0, 255, FAKE_CONTROL_DATA, Bytes(string0, string0 + 4), 4},
            {"product string, cut", 0x80, 6, 0x032D, 0x0409, 4, FAKE_CONTROL_DATA, {24, 3, 'O', 0}, 4},
            {"unknown string", 0x80, 6, 0x0307, 0x0409, 255, FAKE_CONTROL_STALL, {}, 0},
            {"device qualifier", 0x80, 6, 0x0600, 0, 10, FAKE_CONTROL_STALL, {}, 0},
            {"vendor in", 0xC0, 51, 0, 0, 2, FAKE_CONTROL_STALL, {}, 0},
            {"vendor out", 0x40, 52, 0, 0, 0, FAKE_CONTROL_STALL, {}, 0},
            {"class out", 0x21, 10, 0, 0, 0, FAKE_CONTROL_STALL, {}, 0},
            {"get status", 0x80, 0, 0, 0, 2, FAKE_CONTROL_STALL, {}, 0},
            {"get configuration", 0x80, 8, 0, 0, 1, FAKE_CONTROL_STALL, {}, 0},
            {"set address", 0x00, 5, 3, 0, 0, FAKE_CONTROL_STALL, {}, 0},
            {"get interface", 0x81, 10, 0, 0, 1, FAKE_CONTROL_DATA, {0}, 1},
            {"get interface 1", 0x81, 10, 0, 1, 1, FAKE_CONTROL_STALL, {}, 0},
            {"set interface 1", 0x01, 11, 1, 0, 0, FAKE_CONTROL_STALL, {}, 0},
            {"set interface 0, nothing open", 0x01, 11, 0, 0, 0, FAKE_CONTROL_ACK, {}, 0},
            {"set configuration 3", 0x00, 9, 3, 0, 0, FAKE_CONTROL_STALL, {}, 0},
        };
        for (const Case &c : cases) {
            ControlReply r = host_control(c.type, c.request, c.value, c.index, c.length);
            EXPECT_EQ(r.result, c.result) << c.what;
            EXPECT_EQ(r.data.size(), c.size) << c.what;
            if (!c.data.empty()) {
                EXPECT_EQ(r.data, c.data) << c.what;
            }
        }
        // No request in the list may raise an event, so the connect is the only one.
        EXPECT_TRUE(take_events().size() == 1); // the connect
    }
}

TEST(GadgetEnumeration, SetConfigurationOpensAndClosesBothEndpoints)
{
    ServicedDevice d;
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(fake_host_connect(USB_GADGET_HIGH_SPEED), 0);
    // Value 2 is the one carried in the configuration descriptor's byte 5.
    ASSERT_EQ(set_configuration(2), FAKE_CONTROL_ACK);
    std::vector<UsbGadgetEvent> e = take_events();
    // The expected order is connect first, then the IN endpoint 6 enabled before the OUT endpoint
    // 2.
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].type, USB_GADGET_EVENT_CONNECTED);
    EXPECT_EQ(e[1].type, USB_GADGET_EVENT_ENABLED);
    EXPECT_EQ(e[1].number, 6u);
    EXPECT_EQ(e[2].type, USB_GADGET_EVENT_ENABLED);
    EXPECT_EQ(e[2].number, 2u);
    std::string s = state();
    EXPECT_NE(s.find("ep6in open=1 enabled=1 address=86"), std::string::npos) << s;
    EXPECT_NE(s.find("ep2out open=1 enabled=1 address=02"), std::string::npos) << s;
    EXPECT_NE(usb_gadget_endpoint_by_number(d.dev, 6), nullptr);

    // SET_INTERFACE 0 clears the halt of each open endpoint through the ioctl.
    EXPECT_EQ(host_control(0x01, 11, 0, 0, 0).result, FAKE_CONTROL_ACK);
    s = state();
    EXPECT_NE(s.find("ep6in open=1 enabled=1 address=86 clear_halts=1"), std::string::npos) << s;
    EXPECT_NE(s.find("ep2out open=1 enabled=1 address=02 clear_halts=1"), std::string::npos) << s;

    // Already configured: no free endpoint file is left, the request stalls
    // and what is open stays open.
    EXPECT_EQ(set_configuration(2), FAKE_CONTROL_STALL);
    // The stalled request leaves endpoint 2 in place.
    EXPECT_NE(usb_gadget_endpoint_by_number(d.dev, 2), nullptr);

    ASSERT_EQ(set_configuration(0), FAKE_CONTROL_ACK);
    e = take_events();
    ASSERT_EQ(e.size(), 2u);
    for (const UsbGadgetEvent &x : e)
        EXPECT_EQ(x.type, USB_GADGET_EVENT_DISABLED);
    // The two disabled events may come in either order, so the test checks that their numbers sum
    // to 6 + 2 = 8.
    EXPECT_EQ(e[0].number + e[1].number, 8u);
    EXPECT_EQ(usb_gadget_endpoint_by_number(d.dev, 6), nullptr);
    EXPECT_EQ(usb_gadget_endpoint_by_number(d.dev, 2), nullptr);
    s = state();
    EXPECT_NE(s.find("ep6in open=0"), std::string::npos) << s;
    EXPECT_NE(s.find("ep2out open=0"), std::string::npos) << s;

    // Configured again, and a disconnect reaches the callback.
    ASSERT_EQ(set_configuration(2), FAKE_CONTROL_ACK);
    ASSERT_EQ(fake_host_disconnect(), 0);
    // The disconnect is handled on the service thread. Waiting for speed 0 and at least one event
    // avoids racing it.
    ASSERT_TRUE(wait_until([&] { return d.dev->speed == 0 && event_count() > 0; }));
    e = take_events();
    EXPECT_EQ(e.back().type, USB_GADGET_EVENT_DISCONNECTED);
}

TEST(GadgetEnumeration, EndpointIoOnePacketAtTheConnectionsSpeed)
{
    ServicedDevice d;
    ASSERT_NE(d.dev, nullptr);
    ASSERT_EQ(fake_host_connect(USB_GADGET_FULL_SPEED), 0);
    ASSERT_EQ(set_configuration(2), FAKE_CONTROL_ACK);
    UsbGadgetEndpoint *in = usb_gadget_endpoint_by_number(d.dev, 6);
    UsbGadgetEndpoint *out = usb_gadget_endpoint_by_number(d.dev, 2);
    ASSERT_TRUE(in && out);
    Bytes data = pattern(100, 1);
    // A full-speed packet holds at most 64 bytes, so 65 fails, and 64 goes out whole as a single
    // bulk-in transfer.
    EXPECT_EQ(usb_gadget_endpoint_write(in, data.data(), 65, 0), -1); // longer than a full-speed packet
    EXPECT_EQ(usb_gadget_endpoint_write(in, data.data(), 64, 0), 64);
    Bytes got;
    ASSERT_EQ(fake_host_bulk_in(0x86, got), 0);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 64));
    // 100 bytes from a full-speed host arrive as 64 + 36.
    ASSERT_EQ(fake_host_bulk_out(0x02, data.data(), data.size()), 0);
    uint8_t buffer[64];
    // Each read returns at most one packet: 64, then the 36 left of 100.
    EXPECT_EQ(usb_gadget_endpoint_read(out, buffer, 64, 0), 64);
    EXPECT_EQ(usb_gadget_endpoint_read(out, buffer, 64, 0), 36);
    EXPECT_EQ(Bytes(buffer, buffer + 36), Bytes(data.begin() + 64, data.end()));
}

TEST(GadgetEnumeration, OpenFailsWithoutAKnownController)
{
    // The variable names the controller the fake presents, and an unknown name makes open fail
    // with ENODEV. fresh_fake follows each setenv so the reset fake reflects the new name.
    setenv("FAKE_GADGETFS_UDC", "dummy_udc.0", 1);
    fresh_fake();
    errno = 0;
    EXPECT_EQ(usb_gadget_device_open(gadget_descriptors(GadgetRevision::accessory)), nullptr);
    EXPECT_EQ(errno, ENODEV);
    setenv("FAKE_GADGETFS_UDC", "20980000.usb", 1);
    fresh_fake();
    UsbGadgetDevice *dev = usb_gadget_device_open(gadget_descriptors(GadgetRevision::osmo));
    ASSERT_NE(dev, nullptr);
    // The ep0 name is taken from the controller's name.
    EXPECT_EQ(dev->ep0.name, "20980000.usb");
    EXPECT_NE(state().find("20980000.usb open=1 configured=1"), std::string::npos);
    usb_gadget_device_close(dev);
    // Unset so later tests do not run under this controller name.
    unsetenv("FAKE_GADGETFS_UDC");
}
