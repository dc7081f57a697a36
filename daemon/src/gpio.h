// GPIO inputs: the record level trigger, the record toggle button and the shot
// button. Backed by pigpio where its header was found at build time, else by a
// simulated backend whose levels are files in $GPIO_SIM_DIR (one file per pin,
// named by the pin number, holding 0 or 1; a missing file reads 1).
#pragma once

#include "config.h"

#include <cstdint>

// Initialises the GPIO library (pigpio: socket port 8890, DMA channels 8 and 6,
// socket interface disabled). Negative on failure. The simulated backend says
// that the board's pins are not read.
int gpio_initialise();
// Puts `pin` in input mode with the internal pull-up.
void gpio_set_input_pullup(unsigned pin);
// Level of `pin`: 0 (low, pressed) or 1.
int gpio_read_level(unsigned pin);

// State of the three inputs between passes of the main loop.
struct GpioInputState {
    int64_t hold_off_ms;    // shared by all three inputs
    uint8_t record_pressed;
    uint8_t shot_pressed;
};

// What the inputs act on. `clock` gives milliseconds of a monotonic clock.
struct GpioInputActions {
    int64_t (*clock)();
    void (*set_recording)(int on);
    void (*make_shot)();
};

// Pin numbers and the recording switch, re-read on every pass because other
// threads change them. 0 means the input is not used.
struct GpioInputConfig {
    const ConfigNumber<uint8_t> *recording_gpio;
    const ConfigNumber<uint8_t> *recording_btn_gpio;
    const ConfigNumber<uint8_t> *shot_btn_gpio;
    const ConfigNumber<int32_t> *recording_enabled;
};

// Sets the used pins to input with pull-up and takes the buttons' initial
// pressed flags, so a button held down at start acts only after a release.
void gpio_inputs_setup(GpioInputState *state, const GpioInputConfig *config);
// One pass of the main loop over the three inputs.
void gpio_inputs_poll(GpioInputState *state, const GpioInputConfig *config,
                      const GpioInputActions *actions);
