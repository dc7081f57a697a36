// Host-side helpers over the fake gadgetfs for the gadget tests.
#pragma once

#include "fake_gadgetfs.h"
#include "usb-gadget.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct ControlReply {
    int result;
    Bytes data;
};

ControlReply host_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);
ControlReply get_descriptor(uint8_t kind, uint8_t index, uint16_t length);
int set_configuration(uint16_t value);

// The host's enumeration: connect at `speed`, read the device, configuration
// and string descriptors, select configuration 2. Checks each answer.
void enumerate(uint32_t speed);

// Lays the fake directory out afresh for one test.
void fresh_fake();

template <typename Pred> bool wait_until(Pred p, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Bytes with a pattern that shows loss, duplication and reordering.
Bytes pattern(size_t size, uint32_t seed);

size_t count_of(const std::string &text, const std::string &needle);
