/*
 * Host-side helpers shared by the gadget tests. They wrap the fake gadgetfs control call into a
 * ControlReply, form GET_DESCRIPTOR and SET_CONFIGURATION requests, and run a full enumeration.
 * They also reset the fake directory and produce patterned bytes and substring counts for checking
 * data and logs.
 */
#include "fake_host.h"

#include <gtest/gtest.h>
#include <linux/usb/ch9.h>

ControlReply host_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    ControlReply r;
    r.result = fake_host_control(type, request, value, index, length, r.data);
    return r;
}

ControlReply get_descriptor(uint8_t kind, uint8_t index, uint16_t length)
{
    // wValue packs the descriptor type in the high byte and the index in the low byte, so string
    // 45 is requested as 0x032D.
    return host_control(0x80, USB_REQ_GET_DESCRIPTOR, uint16_t(kind << 8 | index), 0, length);
}

int set_configuration(uint16_t value)
{
    return host_control(0x00, USB_REQ_SET_CONFIGURATION, value, 0, 0).result;
}

void enumerate(uint32_t speed)
{
    // A failed ASSERT here returns only from enumerate; callers keep running unless they check for
    // a fatal failure.
    ASSERT_EQ(fake_host_connect(speed), 0);
    ControlReply device = get_descriptor(USB_DT_DEVICE, 0, 64);
    ASSERT_EQ(device.result, FAKE_CONTROL_DATA);
    ASSERT_EQ(device.data.size(), 18u);
    ControlReply head = get_descriptor(USB_DT_CONFIG, 0, 9);
    ASSERT_EQ(head.result, FAKE_CONTROL_DATA);
    ASSERT_EQ(head.data.size(), 9u);
    // The total length is read low byte first from bytes 2–3 and then requested whole.
    // head.data[5] supplies the value for SET_CONFIGURATION.
    uint16_t total = uint16_t(head.data[2] | head.data[3] << 8);
    ControlReply config = get_descriptor(USB_DT_CONFIG, 0, total);
    ASSERT_EQ(config.data.size(), total);
    for (uint8_t index : {0, 25, 45, 101})
        ASSERT_EQ(get_descriptor(USB_DT_STRING, index, 255).result, FAKE_CONTROL_DATA) << int(index);
    ASSERT_EQ(set_configuration(head.data[5]), FAKE_CONTROL_ACK);
}

void fresh_fake()
{
    setenv("FAKE_GADGETFS_DIR", "/tmp/fakegadgetfs-test", 1);
    fake_gadgetfs_reset();
}

Bytes pattern(size_t size, uint32_t seed)
{
    Bytes b(size);
    // The seed sets a distinct start for a linear congruential sequence. Each byte is bits 16–23
    // of the state, so equal sizes with different seeds give different data.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = uint8_t(x >> 16);
    }
    return b;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Restarting the search at pos + 1 counts overlapping matches too.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}
