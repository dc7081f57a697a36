/*
 * Reads the three GPIO inputs through pigpio when it was found at build time, or else through
 * files that simulate the pin levels, and turns those levels into recording and shot actions.
 * gpio_inputs_setup must run first: it sets the pull-ups and records whether each button is
 * already held. After that, gpio_inputs_poll runs once per pass of the main loop. Each input is
 * acted on only once 300 ms have passed since the shared hold_off_ms timestamp. Whichever input
 * gets past that wait stamps hold_off_ms with the current time, whether or not it acted.
 */
#include "gpio.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#ifdef ORV_HAVE_PIGPIO
#include <pigpio.h>

int gpio_initialise()
{
    // Removes any pid file left at this path before pigpio starts.
    unlink("/var/run/pigpio.pid");
    gpioCfgSocketPort(8890);
    gpioCfgDMAchannels(8, 6);
    // The daemon drives the pins itself; nobody needs pigpio's socket.
    gpioCfgInterfaces(PI_DISABLE_SOCK_IF);
    return gpioInitialise();
}

void gpio_set_input_pullup(unsigned pin)
{
    gpioSetMode(pin, PI_INPUT);
    gpioSetPullUpDown(pin, PI_PUD_UP);
}

int gpio_read_level(unsigned pin)
{
    // Any value other than 0 counts as high.
    return gpioRead(pin) == 0 ? 0 : 1;
}

#else

static const char *sim_dir()
{
    const char *dir = getenv("GPIO_SIM_DIR");
    // An unset or empty variable falls back to /run/gpio-sim.
    return dir && *dir ? dir : "/run/gpio-sim";
}

// Without pigpio no pin of the board is read: said once, at the start.
int gpio_initialise()
{
    fprintf(stderr, "Built without pigpio: the board's GPIO inputs are not read (simulated levels in %s)\n",
            sim_dir());
    return 0;
}

// The simulated pin keeps its mode in "<pin>.mode" so a test can see it.
void gpio_set_input_pullup(unsigned pin)
{
    char path[256];
    snprintf(path, sizeof path, "%s/%u.mode", sim_dir(), pin);
    // If the file cannot be created, the mode is simply not recorded.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    static const char mode[] = "input pull-up";
    ssize_t n = write(fd, mode, sizeof mode - 1);
    (void)n;
    close(fd);
}

// With the pull-up, a pin nobody drives reads high.
int gpio_read_level(unsigned pin)
{
    char path[256];
    snprintf(path, sizeof path, "%s/%u", sim_dir(), pin);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A missing file reads as released.
    if (fd < 0)
        return 1;
    char c = '1';
    ssize_t n = read(fd, &c, 1);
    close(fd);
    // Only a first byte of '0' reads low. An empty file, "1" or any other byte reads high, so a
    // file holding "0\n" gives 0.
    return n == 1 && c == '0' ? 0 : 1;
}

#endif

static const int64_t hold_off_period_ms = 300;

static bool hold_off_passed(const GpioInputState *state, int64_t now)
{
    // The test is strictly greater than. After a stamp at 1000 ms, the next input is taken at 1301
    // ms, not at 1300 ms.
    return now - state->hold_off_ms > hold_off_period_ms;
}

void gpio_inputs_setup(GpioInputState *state, const GpioInputConfig *config)
{
    const uint8_t pins[3] = {*config->recording_gpio, *config->recording_btn_gpio,
                             *config->shot_btn_gpio};
    for (uint8_t pin : pins)
        if (pin != 0)
            gpio_set_input_pullup(pin);
    // With the stamp at 0, the first poll acts once the clock is past 300 ms.
    state->hold_off_ms = 0;
    state->record_pressed = pins[1] != 0 && gpio_read_level(pins[1]) == 0;
    state->shot_pressed = pins[2] != 0 && gpio_read_level(pins[2]) == 0;
}

void gpio_inputs_poll(GpioInputState *state, const GpioInputConfig *config,
                      const GpioInputActions *actions)
{
    uint8_t pin = *config->recording_gpio;
    if (pin != 0) {
        int level = gpio_read_level(pin);
        int64_t now = actions->clock();
        if (hold_off_passed(state, now)) {
            // The trigger pin sets the level rather than toggling it: low starts recording while
            // it is off, and high stops it while it is on.
            if (level == 0 && *config->recording_enabled == 0)
                actions->set_recording(1);
            else if (level != 0 && *config->recording_enabled != 0)
                actions->set_recording(0);
            state->hold_off_ms = now;
        }
    }

    pin = *config->recording_btn_gpio;
    if (pin != 0) {
        int level = gpio_read_level(pin);
        int64_t now = actions->clock();
        if (hold_off_passed(state, now)) {
            // The button acts only on the press edge. Its flag must clear on a release before it
            // can toggle again.
            if (level == 0 && !state->record_pressed) {
                state->record_pressed = 1;
                actions->set_recording(*config->recording_enabled == 0 ? 1 : 0);
            } else if (level != 0) {
                state->record_pressed = 0;
            }
            state->hold_off_ms = now;
        }
    }

    pin = *config->shot_btn_gpio;
    // While recording, the shot button is not read at all, and its pressed flag keeps its last
    // value.
    if (pin != 0 && *config->recording_enabled == 0) {
        int level = gpio_read_level(pin);
        int64_t now = actions->clock();
        if (hold_off_passed(state, now)) {
            if (level == 0 && !state->shot_pressed) {
                actions->make_shot();
                state->shot_pressed = 1;
            } else if (level != 0) {
                state->shot_pressed = 0;
            }
            state->hold_off_ms = now;
        }
    }
}
