/*
 * Turns the raw channel values that the outside `rc` program writes into the shared RC segment
 * into normalised channel values and per-function outputs, in passes that rc_thread runs under the
 * settings lock. Each pass checks every receiver for found, stale and lost, and calibrates the
 * channels of a calibrating receiver. It then sums channel values by function and runs the menu
 * step, the smoothing of sticks and app speeds, the clamped outputs and the record step, in that
 * order. rc_setup, or rc_open for reads only, must set the segment before the other calls use it.
 * Two wakeups link the threads: rc_work restarts the pass loop after new input, and smoothed_moved
 * restarts the file writer.
 */
#include "rc.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <cjson/cJSON.h>

#include "app_server.h"
#include "config.h"
#include "mono_clock.h"
#include "source_servers.h"
#include "udp_endpoint.h"

namespace {

// An update time older than this, in milliseconds, makes check_receiver treat the receiver as
// lost.
constexpr int32_t RC_STALE_MS = 300;
// A time written after the pass read the clock is slightly ahead of it; one
// further ahead than this is no proof that `rc` still writes.
constexpr int32_t RC_AHEAD_MS = 1000;
// A menu direction counts only beyond ±0.02, so a centred stick's noise fires no events.
constexpr double MENU_THRESHOLD = 0.02;
// Size of one receiver's saved JSON buffer; saved_channels cuts its text to fit.
constexpr size_t SAVED_CHANNELS_MAX = 1410;

struct Axes {
    double pan, tilt, roll;
};

// All RC processing state, in the single instance `rc`. Atomic fields are read or written from
// other threads without the lock; the plain fields are used by passes under settings_lock, or by
// rc_setup before the threads start.
struct RcState {
    // Null until rc_setup or rc_open sets it; afterwards only read.
    std::atomic<RcSegment *> segment{nullptr};
    // The channel settings, the receivers' state bytes and the calibration
    // flags: the apps' commands change them while rc_thread's pass uses them
    // and the status packet reads the states.
    std::mutex settings_lock;
    bool found[RC_RECEIVERS];
    // Remembers that a receiver was calibrating when lost, so that check_receiver resumes
    // calibration instead of reloading the stored settings.
    bool calibrating_when_lost[RC_RECEIVERS];
    // Set by set_app_gimbal_speeds; app_smoothed moves toward it each pass.
    std::atomic<double> app_target[3];
    std::atomic<double> app_smoothed[3];
    std::atomic<double> rc_smoothed[3];
    // rc_smoothed plus app_smoothed per axis, published for the file writer.
    std::atomic<double> total[3];
    // Per-function sum of this pass's channel values. Channels with the same function add up, so a
    // sum can leave -1..1 until it is clamped into the outputs.
    double sums[RC_FUNCTIONS];
    // Last raw value per function in channel order. When several channels share a function, the
    // last one wins, even when its raw value is 0.
    uint16_t raw_scratch[RC_FUNCTIONS];
    // Last sign of the menu output, so the menu toggles only on a rise to positive.
    int menu_switch_sign;
    bool menu_enabled;
    int menu_horizontal;
    int menu_vertical;
    // Last sign of the record outputs, used for edge detection in record_pass.
    int record_level_sign;
    int record_toggle_sign;
    int record_toggle_state;
};

// Zeroed as a global and reset again by rc_setup.
RcState rc;

// rc_thread sleeps while its passes change nothing (below); anything that can
// give a pass work again signals this.
Wakeup &rc_work = *new Wakeup;
// Signalled by a pass that moved a smoothed value, for the file writer.
Wakeup &smoothed_moved = *new Wakeup;

// NaN compares false both ways and gives 0.
int sign_of(double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// NaN becomes 0, so a bad sum never reaches the outputs.
double clamp_unit(double v)
{
    if (std::isnan(v))
        return 0.0;
    return v < -1.0 ? -1.0 : v > 1.0 ? 1.0 : v;
}

// The settings name a function by number; one that is not known means none.
int function_of(const RcChannel &ch) { return ch.function < RC_FUNCTIONS ? int(ch.function) : int(RC_FN_NONE); }

// Relaxed atomic load, because the outside program writes raw values at the same time. It gives a
// whole value but no ordering.
uint16_t load_u16(const uint16_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Called only with "start" or "stop", so the text fits in 64 bytes; n is its formatted length.
void send_record(const char *param)
{
    char text[64];
    int n = snprintf(text, sizeof text, "!{\"cmd\":\"record\",\"param\":\"%s\"}", param);
    send_to_camera_client(reinterpret_cast<const uint8_t *>(text), n);
}

// The packet is static and reused, so only rc_thread may call this. Payload byte 1 carries the
// event.
void broadcast_menu_event(uint8_t event)
{
    static AppPacket packet; // rc_thread only
    packet.payload[0] = 8;
    packet.payload[1] = event;
    packet.header.length = 2;
    broadcast_packet(APP_KIND_CONTROL, &packet);
}

// Moves `value` toward `target` by at most `step`.
double step_toward(double value, double target, double step)
{
    // Never overshoots. Example: value 0, target 0.5, step 0.2 gives 0.2; value 0.45 gives 0.5.
    if (value < target)
        return value + step < target ? value + step : target;
    return value - step > target ? value - step : target;
}

// A smoothing setting gives the step per pass; 0 or below means none.
double smoothing_step(int32_t setting) { return setting > 0 ? 0.01 / setting : 1.0; }

// Widens min and max to every raw value seen, with 0 meaning unset, and keeps the centre at the
// midpoint. Example: min 1000, max 2001 gives centre 1500 by integer division.
void calibrate(RcChannel &ch)
{
    uint16_t raw = load_u16(&ch.raw);
    if (raw == 0) // a dropout must not erase a learned limit
        return;
    if (ch.min == 0 || raw < ch.min)
        ch.min = raw;
    if (ch.max == 0 || raw > ch.max)
        ch.max = raw;
    ch.center = uint16_t(ch.min + (ch.max - ch.min) / 2);
}

// Raw 0 makes passes skip these channels. Value 0 matters because rc_normalise returns the old
// value while raw is 0.
void clear_receiver_channels(RcSegment *seg, int receiver)
{
    for (int i = 0; i < RC_CHANNELS_PER_RECEIVER; i++) {
        RcChannel &ch = seg->channels[receiver * RC_CHANNELS_PER_RECEIVER + i];
        // rc_watch reads the raw values from the main thread.
        __atomic_store_n(&ch.raw, uint16_t(0), __ATOMIC_RELAXED);
        ch.value = 0.0;
    }
}

// A JSON member as an integer; absent, not a number or out of range: false.
bool member_int(const cJSON *object, const char *name, long *out)
{
    // The range test only keeps the conversion to long defined; NaN fails it because both
    // comparisons are false.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item))
        return false;
    double v = item->valuedouble;
    if (!(v > -2147483649.0 && v < 2147483648.0))
        return false;
    *out = long(v);
    return true;
}

// rc_set_channels with the settings lock held.
void apply_channels(RcSegment *seg, int index, const char *channels)
{
    if (!channels || !channels[0])
        return;
    // Index 1 selects RC2's channels; any other index selects RC1's.
    const int base = index == 1 ? RC_CHANNELS_PER_RECEIVER : 0;
    // The read is bounded by the config field size. A parse failure gives null, which is handled
    // as an empty array, and cJSON_Delete accepts null.
    cJSON *json = cJSON_ParseWithLength(channels, strnlen(channels, sizeof ConfigRecord::rc1_channels));
    const cJSON *array = cJSON_IsArray(json) ? json : nullptr;
    const cJSON *element;
    cJSON_ArrayForEach(element, array)
    {
        long ch_number, v;
        // "ch" counts from 1. Elements outside 1..RC_CHANNELS_PER_RECEIVER are skipped, and a
        // later element for the same channel overrides an earlier one.
        if (!cJSON_IsObject(element) || !member_int(element, "ch", &ch_number) || ch_number < 1 ||
            ch_number > RC_CHANNELS_PER_RECEIVER)
            continue;
        RcChannel &ch = seg->channels[base + ch_number - 1];
        if (member_int(element, "min", &v))
            ch.min = uint16_t(v);
        if (member_int(element, "c", &v))
            ch.center = uint16_t(v);
        if (member_int(element, "max", &v))
            ch.max = uint16_t(v);
        if (member_int(element, "i", &v))
            ch.inverted = uint8_t(v);
        if (member_int(element, "e", &v))
            ch.flag = uint8_t(v);
        if (member_int(element, "d", &v))
            ch.deadband = uint16_t(v);
        if (member_int(element, "l", &v))
            ch.scale = uint16_t(v);
        if (member_int(element, "f", &v))
            ch.function = uint8_t(v);
    }
    cJSON_Delete(json);
}

// Copies the stored text while ConfigTextGuard is held and parses it after the guard is released.
// The caller holds settings_lock.
void apply_stored_channels(int receiver)
{
    static char text[sizeof ConfigRecord::rc1_channels]; // rc_thread and start-up only
    {
        ConfigTextGuard guard;
        const ConfigRecord *cfg = config_get();
        snprintf(text, sizeof text, "%s", receiver == 1 ? cfg->rc2_channels : cfg->rc1_channels);
    }
    apply_channels(rc.segment, receiver, text);
}

// Found, stale and lost for one receiver. The update time is read before
// the clock, so a time written after `now` was taken is fresh, not stale,
// as long as it is at most RC_AHEAD_MS ahead.
void check_receiver(RcSegment *seg, int k, int32_t now)
{
    uint32_t *time_field = &seg->last_update[k];
    uint32_t t = __atomic_load_n(time_field, __ATOMIC_ACQUIRE);
    // The first nonzero time since the receiver was lost marks it found.
    if (t != 0 && !rc.found[k]) {
        rc.found[k] = true;
        fprintf(stderr, "RC%d found\n", k + 1);
        if (rc.calibrating_when_lost[k]) {
            // Back during a calibration: go on learning from what was learned.
            rc.calibrating_when_lost[k] = false;
            seg->state[k] = RC_CALIBRATING;
        } else {
            seg->state[k] = RC_ACTIVE;
            // A receiver that returns outside a calibration gets its stored settings back.
            apply_stored_channels(k);
        }
    }
    // Unsigned subtraction handles wraparound. With now 5000: t 4800 gives 200 (fresh), t 5400
    // gives -400 (ahead but fresh), t 4600 gives 400 (stale), t 7000 gives -2000 (past
    // RC_AHEAD_MS, cleared).
    int32_t age = int32_t(uint32_t(now) - t);
    if (t != 0 && (age > RC_STALE_MS || age < -RC_AHEAD_MS)) {
        // Only a time that `rc` has not renewed meanwhile is cleared.
        uint32_t expected = t;
        // If `rc` wrote a new time after the load, the exchange fails and `expected` holds that
        // time, so the receiver stays found this pass.
        if (__atomic_compare_exchange_n(time_field, &expected, 0u, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            t = 0;
        else
            t = expected;
    }
    if (t == 0 && rc.found[k]) {
        rc.found[k] = false;
        rc.calibrating_when_lost[k] = seg->state[k] == RC_CALIBRATING;
        seg->state[k] = RC_ABSENT;
        fprintf(stderr, "RC%d lost\n", k + 1);
        clear_receiver_channels(seg, k);
    }
}

void menu_direction(int *stored, double value, const char *plus_text, uint8_t plus_event,
                    const char *minus_text, uint8_t minus_event)
{
    int dir = value > MENU_THRESHOLD ? 1 : value < -MENU_THRESHOLD ? -1 : 0;
    if (dir == 0 || dir == *stored) {
        *stored = dir;
        return;
    }
    *stored = dir;
    fputs(dir > 0 ? plus_text : minus_text, stderr);
    broadcast_menu_event(dir > 0 ? plus_event : minus_event);
}

void menu_pass(RcSegment *seg)
{
    // Reads the output written by the previous pass, because this step runs before this pass's
    // outputs are stored. Any value at or below 0 rearms the toggle.
    double sw = seg->outputs[RC_FN_MENU];
    if (sw > 0 && rc.menu_switch_sign != 1) {
        rc.menu_switch_sign = 1;
        rc.menu_horizontal = 0;
        rc.menu_vertical = 0;
        rc.menu_enabled = !rc.menu_enabled;
        broadcast_menu_event(rc.menu_enabled ? 2 : 1);
        fputs(rc.menu_enabled ? "RC menu enabled\n" : "RC menu disabled\n", stderr);
    } else if (sw <= 0) {
        rc.menu_switch_sign = sign_of(sw);
    }
    if (!rc.menu_enabled)
        return;
    menu_direction(&rc.menu_horizontal, rc.sums[RC_FN_PAN], "RC menu RIGHT\n", 4, "RC menu LEFT\n", 3);
    menu_direction(&rc.menu_vertical, rc.sums[RC_FN_TILT], "RC menu UP\n", 5, "RC menu DOWN\n", 6);
    // While the menu is enabled, the pan and tilt sticks steer the menu, and smoothing moves the
    // gimbal's stick part toward 0.
    rc.sums[RC_FN_PAN] = 0;
    rc.sums[RC_FN_TILT] = 0;
}

// True when a smoothed value moved.
bool smoothing_pass()
{
    const ConfigRecord *cfg = config_get();
    // Holding the no-smoothing function positive sets the stick step to 1.0 per pass instead of
    // the configured step; app smoothing is unaffected.
    const bool unsmoothed = rc.sums[RC_FN_NO_SMOOTHING] > 0;
    const int32_t rc_settings[3] = {cfg->rc_pan_smooth, cfg->rc_tilt_smooth, cfg->rc_roll_smooth};
    const int32_t app_settings[3] = {cfg->app_pan_smooth, cfg->app_tilt_smooth, cfg->app_roll_smooth};
    const int axes[3] = {RC_FN_PAN, RC_FN_TILT, RC_FN_ROLL};
    bool moved = false;
    for (int a = 0; a < 3; a++) {
        // Example: setting 10 gives a step of 0.001. At 30 ms a pass, going from 0 to 1 takes 1000
        // passes, or 30 s.
        double rc_step = unsmoothed ? 1.0 : smoothing_step(rc_settings[a]);
        double rc_value = step_toward(rc.rc_smoothed[a], rc.sums[axes[a]], rc_step);
        double app_value = step_toward(rc.app_smoothed[a], rc.app_target[a], smoothing_step(app_settings[a]));
        moved = moved || rc_value != rc.rc_smoothed[a] || app_value != rc.app_smoothed[a];
        rc.rc_smoothed[a] = rc_value;
        rc.app_smoothed[a] = app_value;
        rc.total[a] = rc_value + app_value;
        // The outputs for pan, tilt and roll carry the smoothed stick and app values combined.
        rc.sums[axes[a]] = rc_value + app_value;
    }
    return moved;
}

// Reads this pass's outputs. Any change of the level sign sends start when nonzero and stop at 0,
// so going from +1 to -1 sends start again; each change of the toggle to nonzero flips the record
// state.
void record_pass(RcSegment *seg)
{
    int level = sign_of(seg->outputs[RC_FN_RECORD_LEVEL]);
    if (level != rc.record_level_sign) {
        rc.record_level_sign = level;
        send_record(level != 0 ? "start" : "stop");
    }
    int toggle = sign_of(seg->outputs[RC_FN_RECORD_TOGGLE]);
    if (toggle != rc.record_toggle_sign) {
        rc.record_toggle_sign = toggle;
        if (toggle != 0) {
            rc.record_toggle_state = !rc.record_toggle_state;
            send_record(rc.record_toggle_state ? "start" : "stop");
        }
    }
}

// Every 30 ms while a pass has work; once a pass has changed nothing and no
// receiver is there, the next would change nothing either, so the thread
// sleeps until new gimbal speeds, settings or a receiver (rc_watch) arrive.
void rc_thread()
{
    for (;;) {
        uint64_t seen = wakeup_count(rc_work);
        if (rc_pass(now_ms()))
            sleep_ms(30);
        else
            wakeup_wait(rc_work, seen, -1);
    }
}

// Writes only when the triple differs from the last one written. When fopen fails, `seen` keeps
// the old triple, so the next call tries again.
void write_triple(const char *path, const double v[3], double seen[3])
{
    if (v[0] == seen[0] && v[1] == seen[1] && v[2] == seen[2])
        return;
    FILE *f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "%f,%f,%f", v[0], v[1], v[2]);
    fclose(f);
    memcpy(seen, v, 3 * sizeof(double));
}

void smooth_values_thread()
{
    // Starting from -10000 makes the first call find a difference and write all three files.
    double seen[3][3];
    for (auto &triple : seen)
        for (double &v : triple)
            v = -10000;
    // Every 100 ms while the values move; asleep while they stand still.
    for (;;) {
        uint64_t moved = wakeup_count(smoothed_moved);
        RcSmoothed s = rc_smoothed();
        write_triple("/run/orvanta/smooth_ptd_app_values", s.app, seen[0]);
        write_triple("/run/orvanta/smooth_ptd_rc_values", s.rc, seen[1]);
        write_triple("/run/orvanta/smooth_ptd_total_values", s.total, seen[2]);
        // Sleeping before the wait limits writing to one round per 100 ms.
        sleep_ms(100);
        wakeup_wait(smoothed_moved, moved, -1);
    }
}

// `n` adds what snprintf would have written, so after a cut it can pass `size`. It is pulled back
// to size-2 so that ']' and the terminator fit.
int saved_channels(const RcSegment *seg, int receiver, char *text, size_t size)
{
    size_t n = 0;
    text[n++] = '[';
    for (int i = 0; i < RC_CHANNELS_PER_RECEIVER && n < size; i++) {
        const RcChannel &ch = seg->channels[receiver * RC_CHANNELS_PER_RECEIVER + i];
        int w = snprintf(text + n, size - n, "%s{\"ch\":%d,\"min\":%d,\"max\":%d,\"c\":%d,\"i\":%d,\"e\":%d,\"d\":%d,\"l\":%d,\"f\":%d}",
                         i ? "," : "", i + 1, ch.min, ch.max, ch.center, ch.inverted, ch.flag, ch.deadband,
                         ch.scale, ch.function);
        n += w > 0 ? size_t(w) : 0;
    }
    if (n + 2 > size)
        n = size - 2;
    text[n++] = ']';
    text[n] = '\0';
    return int(n);
}

} // namespace

// Example: min 1000, centre 1500, max 2000, deadband 20, raw 1760 gives delta 260 and span 480, so
// the value is 240/480 = 0.5. Inverted this is -0.5; with scale 50 it is 0.25.
double rc_normalise(RcChannel *ch)
{
    uint16_t raw = load_u16(&ch->raw);
    if (raw == 0)
        return ch->value;
    const int center = ch->center, deadband = ch->deadband;
    const int delta = int(double(raw) - double(center));
    double value = 0.0;
    // A span of zero or less (an uncalibrated channel) gives 0, never a division by it.
    if (delta < -deadband) {
        int span = center - ch->min - deadband;
        value = span > 0 ? double(delta + deadband) / span : 0.0;
    } else if (delta > deadband) {
        int span = ch->max - center - deadband;
        value = span > 0 ? double(delta - deadband) / span : 0.0;
    }
    if (ch->inverted)
        value = -value;
    // A scale outside 1..100 is written back into the settings, so callers hold settings_lock.
    if (ch->scale >= 1 && ch->scale <= 100)
        value *= ch->scale * 0.01;
    else
        ch->scale = 100;
    return clamp_unit(value);
}

// Resets all passes' state. A segment that rc_open already opened is reused.
bool rc_setup()
{
    fprintf(stderr, "Init RC\n");
    for (int a = 0; a < 3; a++) {
        rc.app_target[a] = 0;
        rc.app_smoothed[a] = 0;
        rc.rc_smoothed[a] = 0;
        rc.total[a] = 0;
    }
    for (int k = 0; k < RC_RECEIVERS; k++) {
        rc.found[k] = false;
        rc.calibrating_when_lost[k] = false;
    }
    rc.menu_switch_sign = 0;
    rc.menu_enabled = false;
    rc.menu_horizontal = rc.menu_vertical = 0;
    rc.record_level_sign = rc.record_toggle_sign = rc.record_toggle_state = 0;
    RcSegment *seg = rc.segment;
    if (!seg) {
        seg = rc_segment_open();
        if (!seg) {
            fprintf(stderr, "Failed to open raw RC shared memory\n");
            return false;
        }
    }
    for (RcChannel &ch : seg->channels) {
        uint16_t raw = load_u16(&ch.raw);
        // Clears every setting but keeps raw, which the outside program keeps writing.
        memset(&ch, 0, sizeof ch);
        ch.raw = raw;
    }
    for (double &out : seg->outputs)
        out = 0.0;
    rc.segment = seg;
    return true;
}

// The threads start only when the segment is available.
void rc_init()
{
    if (rc_setup()) {
        std::thread(rc_thread).detach();
        std::thread(smooth_values_thread).detach();
    }
    fprintf(stderr, "Init RC done\n");
}

bool rc_pass(int32_t now)
{
    RcSegment *seg = rc.segment;
    if (!seg)
        return false;
    std::lock_guard<std::mutex> lock(rc.settings_lock);
    for (int k = 0; k < RC_RECEIVERS; k++)
        check_receiver(seg, k, now);
    // A receiver with a live update time never stays absent, whatever set its state byte.
    for (int k = 0; k < RC_RECEIVERS; k++)
        if (seg->state[k] == RC_ABSENT && __atomic_load_n(&seg->last_update[k], __ATOMIC_ACQUIRE) != 0)
            seg->state[k] = RC_ACTIVE;

    // Any found receiver keeps the passes running every 30 ms.
    bool signal = rc.found[0] || rc.found[1];
    memset(rc.sums, 0, sizeof rc.sums);
    memset(rc.raw_scratch, 0, sizeof rc.raw_scratch);
    for (int i = 0; i < RC_CHANNELS; i++) {
        RcChannel &ch = seg->channels[i];
        // Channel i belongs to receiver i / RC_CHANNELS_PER_RECEIVER.
        if (seg->state[i / RC_CHANNELS_PER_RECEIVER] == RC_CALIBRATING)
            calibrate(ch);
        const int f = function_of(ch);
        const uint16_t raw = load_u16(&ch.raw);
        // Stored before the zero check, so a silent channel reports 0 for its function.
        rc.raw_scratch[f] = raw;
        if (raw == 0)
            continue;
        signal = true;
        ch.value = rc_normalise(&ch);
        if (f != RC_FN_NONE)
            rc.sums[f] += ch.value;
    }
    // Published in one copy after every channel has been read.
    memcpy(seg->raw_by_function, rc.raw_scratch, sizeof rc.raw_scratch);

    menu_pass(seg);
    bool moved = smoothing_pass();
    if (moved)
        wakeup_signal(smoothed_moved);
    bool outputs_changed = false;
    for (int f = 0; f < RC_FUNCTIONS; f++) {
        double out = clamp_unit(rc.sums[f]);
        outputs_changed = outputs_changed || out != seg->outputs[f];
        seg->outputs[f] = out;
    }
    record_pass(seg);
    // Without a receiver or a raw value the next pass reads what this one
    // read; if this one changed nothing (the menu and record steps see the
    // outputs they saw), neither would the next.
    return signal || moved || outputs_changed;
}

// Runs without the lock and uses relaxed reads, since it only decides whether to wake rc_thread.
void rc_watch()
{
    RcSegment *seg = rc.segment;
    if (!seg)
        return;
    bool input = __atomic_load_n(&seg->last_update[0], __ATOMIC_RELAXED) != 0 ||
                 __atomic_load_n(&seg->last_update[1], __ATOMIC_RELAXED) != 0;
    for (int i = 0; i < RC_CHANNELS && !input; i++)
        input = load_u16(&seg->channels[i].raw) != 0;
    if (input)
        wakeup_signal(rc_work);
}

void rc_open()
{
    if (!rc.segment)
        rc.segment = rc_segment_open();
}

// The speeds are not clamped here; smoothing moves toward whatever is given.
void set_app_gimbal_speeds(double pan, double tilt, double roll)
{
    rc.app_target[0] = pan;
    rc.app_target[1] = tilt;
    rc.app_target[2] = roll;
    wakeup_signal(rc_work);
}

// Each value is read separately, so the three arrays can come from different passes.
RcSmoothed rc_smoothed()
{
    RcSmoothed s;
    for (int a = 0; a < 3; a++) {
        s.app[a] = rc.app_smoothed[a];
        s.rc[a] = rc.rc_smoothed[a];
        s.total[a] = rc.total[a];
    }
    return s;
}

// The lock makes the byte read consistent with a pass in progress.
uint8_t rc_get_state(int index)
{
    RcSegment *seg = rc.segment;
    if (!seg || index < 0 || index >= RC_RECEIVERS)
        return 0;
    std::lock_guard<std::mutex> lock(rc.settings_lock);
    return seg->state[index];
}

void rc_set_channels(int index, const char *channels)
{
    RcSegment *seg = rc.segment;
    if (!seg) {
        fprintf(stderr, "Failed to get shared RC buffer\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(rc.settings_lock);
        apply_channels(seg, index, channels);
    }
    wakeup_signal(rc_work);
}

// At least 3 bytes are needed for "[]" and the terminator. Writes stop at size-1 and `n` is pulled
// back to size-2, so ']' and '\0' always fit.
void rc_get_channels(int index, char *text, size_t size)
{
    if (size == 0)
        return;
    memset(text, 0, size);
    RcSegment *seg = rc.segment;
    if (!seg || size < 3)
        return;
    const int base = index == 1 ? RC_CHANNELS_PER_RECEIVER : 0;
    std::lock_guard<std::mutex> lock(rc.settings_lock);
    size_t n = 0;
    text[n++] = '[';
    for (int i = 0; i < RC_CHANNELS_PER_RECEIVER && n < size - 2; i++) {
        const RcChannel &ch = seg->channels[base + i];
        int w = snprintf(text + n, size - 1 - n,
                         "%s{\"raw\":%d,\"min\":%d,\"max\":%d,\"c\":%d,\"i\":%d,\"val\":%1.3f,\"d\":%d,\"e\":%d,\"l\":%d,\"f\":%d}",
                         i ? "," : "", load_u16(&ch.raw), ch.min, ch.max, ch.center, ch.inverted, ch.value,
                         ch.deadband, ch.flag, ch.scale, ch.function);
        n += w > 0 ? size_t(w) : 0;
    }
    if (n > size - 2)
        n = size - 2;
    text[n] = ']';
    text[n + 1] = '\0';
}

// The texts are built under the lock; config_set_text and config_save run outside it.
void rc_save_channels()
{
    RcSegment *seg = rc.segment;
    if (!seg)
        return;
    ConfigRecord *cfg = config_get();
    char text[2][SAVED_CHANNELS_MAX];
    int n[2];
    {
        std::lock_guard<std::mutex> lock(rc.settings_lock);
        n[0] = saved_channels(seg, 0, text[0], sizeof text[0]);
        n[1] = saved_channels(seg, 1, text[1], sizeof text[1]);
    }
    config_set_text(cfg, "rc1_channels", text[0], size_t(n[0]));
    config_set_text(cfg, "rc2_channels", text[1], size_t(n[1]));
    config_save();
}

void rc_set_state(int index, int state)
{
    // The index comes from an app: counted from 1 in 64 bits, so that the
    // largest int does not overflow.
    const long long number = index + 1LL;
    fprintf(stderr, "Set RC%lld state %d\n", number, state);
    RcSegment *seg = rc.segment;
    // Only indexes 0 and 1 are receivers. Other indexes only log, although cases 3 and 4 still
    // save the settings.
    const bool receiver = seg && (index == 0 || index == 1);
    RcChannel *channels = receiver ? &seg->channels[index * RC_CHANNELS_PER_RECEIVER] : nullptr;
    // The save takes the lock itself and writes a file: it runs between
    // the locked steps.
    auto activate = [&] {
        if (!receiver)
            return;
        std::lock_guard<std::mutex> lock(rc.settings_lock);
        rc.calibrating_when_lost[index] = false;
        seg->state[index] = RC_ACTIVE;
    };
    switch (state) {
    case 2: {
        fprintf(stderr, "RC%lld begin calibration min/max\n", number);
        if (!receiver)
            return;
        std::lock_guard<std::mutex> lock(rc.settings_lock);
        // Setting min, max and centre to the current raw value lets calibrate widen from the
        // stick's present position; a raw 0 leaves them unset.
        seg->state[index] = RC_CALIBRATING;
        for (int i = 0; i < RC_CHANNELS_PER_RECEIVER; i++) {
            uint16_t raw = load_u16(&channels[i].raw);
            channels[i].min = channels[i].max = channels[i].center = raw;
        }
        break;
    }
    case 3:
        fprintf(stderr, "RC%lld finish calibration min/max\n", number);
        rc_save_channels();
        activate();
        break;
    case 4:
        fprintf(stderr, "RC%lld calibration center\n", number);
        if (receiver) {
            // Each centre becomes the current stick position.
            std::lock_guard<std::mutex> lock(rc.settings_lock);
            for (int i = 0; i < RC_CHANNELS_PER_RECEIVER; i++)
                channels[i].center = load_u16(&channels[i].raw);
        }
        rc_save_channels();
        activate();
        break;
    default:
        break;
    }
    // Wakes rc_thread so the next pass uses the new state.
    wakeup_signal(rc_work);
}
