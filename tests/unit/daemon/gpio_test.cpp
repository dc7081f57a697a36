// The GPIO inputs on the simulated backend: levels are files in $GPIO_SIM_DIR.
#include "gpio.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string sim_path(unsigned pin, const char *suffix = "")
{
    const char *dir = getenv("GPIO_SIM_DIR");
    return std::string(dir ? dir : "/run/gpio-sim") + "/" + std::to_string(pin) + suffix;
}

// level 0 or 1 writes the file; -1 removes it (an undriven pin).
void set_level(unsigned pin, int level)
{
    std::string path = sim_path(pin);
    if (level < 0) {
        unlink(path.c_str());
        return;
    }
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(level ? "1\n" : "0\n", f);
    fclose(f);
}

int64_t clock_now;
int64_t clock_step; // added after every reading, so time moves within a pass
int64_t fake_clock()
{
    int64_t t = clock_now;
    clock_now += clock_step;
    return t;
}

ConfigNumber<uint8_t> pin_level_trigger, pin_toggle, pin_shot;
ConfigNumber<int32_t> recording_enabled;
std::string events;

// Stands for the configuration update of "rec": it switches the setting.
void set_recording(int on)
{
    events += on ? "rec1 " : "rec0 ";
    recording_enabled = on;
}

void make_shot()
{
    events += "shot ";
}

const GpioInputConfig inputs = {&pin_level_trigger, &pin_toggle, &pin_shot, &recording_enabled};
const GpioInputActions actions = {fake_clock, set_recording, make_shot};

struct Pass {
    int64_t at_ms;
    int level_trigger, toggle, shot; // levels of the three pins for this pass
    const char *events;              // what the pass must do
    int recording = -1;              // set by another thread before the pass
};

struct Sequence {
    const char *name;
    uint8_t pins[3];
    int start_levels[3];
    int32_t recording;
    int64_t step_ms;
    std::vector<Pass> passes;
};

class GpioInputs : public ::testing::TestWithParam<Sequence> {};

TEST_P(GpioInputs, FollowSequence)
{
    const Sequence &s = GetParam();
    for (unsigned pin : {17u, 22u, 27u})
        set_level(pin, -1);
    pin_level_trigger = s.pins[0];
    pin_toggle = s.pins[1];
    pin_shot = s.pins[2];
    for (int i = 0; i < 3; i++)
        if (s.pins[i])
            set_level(s.pins[i], s.start_levels[i]);
    recording_enabled = s.recording;
    clock_step = s.step_ms;

    GpioInputState state;
    gpio_inputs_setup(&state, &inputs);
    for (const Pass &p : s.passes) {
        const int levels[3] = {p.level_trigger, p.toggle, p.shot};
        for (int i = 0; i < 3; i++)
            if (s.pins[i])
                set_level(s.pins[i], levels[i]);
        if (p.recording >= 0)
            recording_enabled = p.recording;
        events.clear();
        clock_now = p.at_ms;
        gpio_inputs_poll(&state, &inputs, &actions);
        EXPECT_EQ(events, p.events) << s.name << " at " << p.at_ms;
    }
}

// Levels: 0 pressed / low, 1 released / high, -1 no file (reads high).
INSTANTIATE_TEST_SUITE_P(
    Table, GpioInputs,
    ::testing::Values(
        Sequence{"level trigger follows the pin with a 300 ms hold-off", {17, 0, 0}, {1, 1, 1}, 0, 0,
                 {{1000, 0, 1, 1, "rec1 "},
                  {1100, 0, 1, 1, ""},
                  {1200, 1, 1, 1, ""},
                  {1300, 1, 1, 1, ""},
                  {1400, 1, 1, 1, "rec0 "},
                  {1500, 0, 1, 1, ""},
                  {1700, 0, 1, 1, ""}, // exactly 300 ms: not yet
                  {1701, 0, 1, 1, "rec1 "},
                  {2100, 0, 1, 1, ""}}}, // already on
        Sequence{"level trigger with an undriven pin switches recording off", {17, 0, 0}, {-1, 1, 1}, 1, 0,
                 {{1000, -1, 1, 1, "rec0 "}, {1400, -1, 1, 1, ""}}},
        Sequence{"toggle button flips once per press", {0, 22, 0}, {1, 1, 1}, 0, 0,
                 {{1000, 1, 0, 1, "rec1 "},
                  {1400, 1, 0, 1, ""}, // held
                  {1800, 1, 1, 1, ""}, // released
                  {1900, 1, 0, 1, ""}, // inside the hold-off
                  {2200, 1, 0, 1, "rec0 "},
                  {2600, 1, 1, 1, ""},
                  {3000, 1, 0, 1, "rec1 "}}},
        Sequence{"a button held at start acts only after a release", {0, 22, 27}, {1, 0, 0}, 0, 0,
                 {{1000, 1, 0, 0, ""},
                  {1400, 1, 1, 1, ""},
                  {1800, 1, 0, 1, "rec1 "}}},
        Sequence{"shot button shoots once per press and not while recording", {0, 0, 27}, {1, 1, 1}, 0, 0,
                 {{1000, 1, 1, 0, "shot "},
                  {1400, 1, 1, 0, ""},
                  {1800, 1, 1, 1, ""},
                  {2200, 1, 1, 0, "shot "}}},
        // Not even read: a reading would have taken the hold-off at 1000.
        Sequence{"shot button is not read while recording", {0, 0, 27}, {1, 1, 1}, 1, 0,
                 {{1000, 1, 1, 0, ""},
                  {1100, 1, 1, 0, "shot ", 0}}},
        // The level trigger takes the shared hold-off whenever it passes the
        // test, so the button only gets a turn when the time crosses the mark
        // between the two readings of one pass.
        Sequence{"level trigger starves the button unless time moves within a pass", {17, 22, 0}, {1, 1, 1}, 0, 0,
                 {{1000, 1, 0, 1, ""},
                  {1100, 1, 0, 1, ""},
                  {1301, 1, 0, 1, ""},
                  {1602, 1, 0, 1, ""}}},
        Sequence{"button acts when the mark passes between readings", {17, 22, 0}, {1, 1, 1}, 0, 2,
                 {{1000, 1, 1, 1, ""},
                  {1299, 1, 0, 1, "rec1 "},   // trigger at 1299 fails, button at 1301 passes
                  {1400, 1, 0, 1, ""},
                  {1602, 1, 0, 1, "rec0 "}}}) // trigger (high, recording on) switches off
);

TEST(GpioInputsSetup, ConfiguresOnlyUsedPinsAsPulledUpInputs)
{
    for (unsigned pin : {5u, 6u, 13u})
        unlink(sim_path(pin, ".mode").c_str());
    pin_level_trigger = 5;
    pin_toggle = 0;
    pin_shot = 13;
    GpioInputState state;
    gpio_inputs_setup(&state, &inputs);
    EXPECT_EQ(access(sim_path(5, ".mode").c_str(), F_OK), 0);
    EXPECT_NE(access(sim_path(6, ".mode").c_str(), F_OK), 0);
    EXPECT_EQ(access(sim_path(13, ".mode").c_str(), F_OK), 0);
}

TEST(GpioLevel, MissingFileReadsHighAndFileContentIsTheLevel)
{
    set_level(9, -1);
    EXPECT_EQ(gpio_read_level(9), 1);
    set_level(9, 0);
    EXPECT_EQ(gpio_read_level(9), 0);
    set_level(9, 1);
    EXPECT_EQ(gpio_read_level(9), 1);
}

} // namespace
