#include "automove.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "camstate.h"
#include "config.h"
#include "mono_clock.h"
#include "rc.h"
#include "source_servers.h"
#include "proc_util.h"

namespace {

constexpr const char *STATE_FILE = "/run/orvanta/automovements_state";
constexpr int LIST_LOG_MAX = 1200; // the list setting's width
constexpr int FIELDS = 11;
constexpr int REQUIRED_FIELDS = 10;

struct SmoothSpeed {
    double speed, tolerance;
};

SmoothSpeed smooth_speed_for(int setting)
{
    static const SmoothSpeed table[] = {{0.005, 0.8}, {0.01, 0.8}, {0.05, 2.5}, {0.1, 5.0}, {0.2, 5.0}, {0.5, 5.0}};
    if (setting >= 1 && setting <= 6)
        return table[setting - 1];
    return {0.001, 0.8};
}

struct AutoMovement {
    std::mutex list_lock; // the list is replaced whole while the thread reads it
    MovementEntry entries[AUTOMOVE_MAX_ENTRIES];
    std::atomic<int> count{0};
    std::atomic<int> current{0};
    std::atomic<int> enabled{0};
    std::atomic<int> running{-1}; // smooth movement in progress
    std::atomic<int> nearest{0};
    std::atomic<int> requested{-1}; // a move asked for by an app
    // Counts the stops: a step or wait begun before a stop sees it changed.
    std::atomic<unsigned> stops{0};
    std::mutex speeds_lock; // a stop and a step never interleave their speeds
    double sent[3];
    int resend_count;
    bool speeds_set;
    const uint8_t *camstate;
    bool pose_published;
    bool no_pose_logged;
};

AutoMovement am;

// Signalled by every request, start, stop and new list: the thread's waits
// end on it instead of looking every few milliseconds.
Wakeup &am_event = *new Wakeup;

bool entry_at(int index, MovementEntry *out)
{
    std::lock_guard<std::mutex> lock(am.list_lock);
    if (index < 0 || index >= am.count)
        return false;
    *out = am.entries[index];
    return true;
}

// The gimbal pose in tenths of a degree; false until the camera client has
// published one (a fresh segment holds only zeros).
bool camera_pose(double pose[3])
{
    int16_t raw[3] = {0, 0, 0};
    if (am.camstate)
        memcpy(raw, am.camstate, sizeof raw);
    if (raw[0] || raw[1] || raw[2])
        am.pose_published = true;
    for (int a = 0; a < 3; a++)
        pose[a] = raw[a] / 10.0;
    return am.pose_published;
}

void set_speeds_locked(double pan, double tilt, double roll)
{
    set_app_gimbal_speeds(pan, tilt, roll);
    am.speeds_set = true;
}

// Sends the step's speeds and records whether a smooth movement runs, unless
// a stop came after the step began; repeats unchanged speeds every 11th step.
void send_step_speeds(const double speeds[3], int running, unsigned stops_at_start)
{
    std::lock_guard<std::mutex> lock(am.speeds_lock);
    if (am.stops != stops_at_start)
        return;
    am.running = running;
    if (speeds[0] == am.sent[0] && speeds[1] == am.sent[1] && speeds[2] == am.sent[2]) {
        if (++am.resend_count < 11)
            return;
    }
    am.resend_count = 0;
    memcpy(am.sent, speeds, sizeof am.sent);
    set_speeds_locked(speeds[0], speeds[1], speeds[2]);
}

// False when auto movement was stopped or an app asked for a move
// meanwhile: the wait ends then, and the move runs at once.
bool wait_ms(int64_t ms, unsigned stops_at_start)
{
    int64_t end = monotonic_ms() + ms;
    for (;;) {
        uint64_t seen = wakeup_count(am_event);
        if (am.stops != stops_at_start || am.requested >= 0)
            return false;
        int64_t left = end - monotonic_ms();
        if (left <= 0)
            return true;
        wakeup_wait(am_event, seen, left);
    }
}

bool wait_seconds(int seconds, unsigned stops_at_start)
{
    fprintf(stderr, "\tWaiting %d seconds\n", seconds);
    return wait_ms(int64_t(seconds) * 1000, stops_at_start);
}

void command(const char *cmd, const char *param, const char *value = "", const char *value2 = "",
             const char *value3 = "")
{
    send_camera_command(cmd, "", param, value, value2, value3);
}

void run_discrete(int index, const MovementEntry &e, unsigned stops)
{
    fprintf(stderr, "Starting auto movement number %d/%d\n", index + 1, am.count.load());
    char v1[10], v2[10], v3[10];
    if (e.pan != AUTOMOVE_NO_POSE && e.tilt != AUTOMOVE_NO_POSE && e.roll != AUTOMOVE_NO_POSE) {
        fprintf(stderr, "\tMoving to pan %1.1f tilt %1.1f roll %1.1f\n", e.pan, e.tilt, e.roll);
        snprintf(v1, sizeof v1, "%1.1f", e.pan * 10);
        snprintf(v2, sizeof v2, "%1.1f", e.tilt * 10);
        snprintf(v3, sizeof v3, "%1.1f", e.roll * 10);
        command("position", "abs", v1, v2, v3);
        if (!wait_ms(1000, stops))
            return;
        if (e.hold != 0)
            command("position", "hold", v1, v2, v3);
    }
    if (e.ev >= -3.0 && e.ev <= 3.0) {
        fprintf(stderr, "\tSet EV %1.1f\n", e.ev);
        snprintf(v1, sizeof v1, "%1.1f", e.ev);
        command("ev", v1);
        if (!wait_ms(100, stops))
            return;
    }
    if (e.zoom >= 1.0 && e.zoom <= 8.0) {
        fprintf(stderr, "\tSet zoom %1.1f\n", e.zoom);
        // 2.3 x 100 is 229.99999999999997 in binary: the epsilon keeps the
        // hundredths that the list text gave.
        snprintf(v1, sizeof v1, "%d", int(e.zoom * 100 + 1e-6));
        command("dzoom", "set", v1);
        if (!wait_ms(100, stops))
            return;
    }
    if (e.afx >= 0 && e.afx <= 1 && e.afy >= 0 && e.afy <= 1) {
        command("focus", "type", "af");
        if (!wait_ms(1000, stops))
            return;
        fprintf(stderr, "\tSet AF point %f, %f\n", e.afx, e.afy);
        snprintf(v1, sizeof v1, "%1f", e.afx);
        snprintf(v2, sizeof v2, "%1f", e.afy);
        command("focus", "point", v1, v2);
        if (!wait_ms(100, stops))
            return;
    }
    if (e.mf >= 0 && e.mf <= 100) {
        command("focus", "type", "mf");
        if (!wait_ms(1000, stops))
            return;
        fprintf(stderr, "\tSet MF %1.0f\n", e.mf + 1);
        snprintf(v1, sizeof v1, "%1.0f", e.mf + 1);
        command("focus", "manual", v1);
        if (!wait_ms(100, stops))
            return;
    }
    if (e.shot != 0) {
        if (!wait_seconds(e.delay > 1 ? e.delay : 1, stops))
            return;
        fprintf(stderr, "\tMaking shot\n");
        command("shot", "");
    }
}

void run_smooth_step(int index, const MovementEntry &e, unsigned stops)
{
    double pose[3];
    if (!camera_pose(pose)) {
        // Without a published pose the errors would be against 0, 0, 0.
        if (!am.no_pose_logged) {
            am.no_pose_logged = true;
            fprintf(stderr, "Auto movement: no gimbal pose from the camera, smooth movement waits\n");
        }
        am.running = -1;
        wait_ms(200, stops);
        return;
    }
    double speeds[3];
    bool arrived = automove_smooth_speeds(config_get()->automove_smooth_speed, e.pan - pose[0],
                                          e.tilt - pose[1], e.roll - pose[2], speeds);
    // Arrived: the zero speeds go out before anything else happens.
    send_step_speeds(speeds, arrived ? -1 : index, stops);
    if (arrived) {
        if (!am.enabled) {
            fprintf(stderr, "Movement ID %d finished\n", index);
        } else {
            if (e.delay > 0 && !wait_seconds(e.delay, stops))
                return;
            int next = am.current + 1;
            am.current = next;
            fprintf(stderr, "Start new movement ID %d\n", next);
        }
    }
    wait_ms(200, stops);
}

void move_now(int index)
{
    MovementEntry e;
    if (!entry_at(index, &e))
        return;
    am.current = index;
    unsigned stops = am.stops;
    int mode = config_get()->automove_smooth;
    if (mode == 0)
        run_discrete(index, e, stops);
    else if (mode == 1)
        run_smooth_step(index, e, stops);
}

// A smooth movement that nothing drives any more (its list is gone, or the
// mode is now discrete): nothing else would ever stop its speeds.
void end_running_movement()
{
    std::lock_guard<std::mutex> lock(am.speeds_lock);
    if (am.running == -1)
        return;
    am.running = -1;
    am.sent[0] = am.sent[1] = am.sent[2] = 0;
    set_speeds_locked(0, 0, 0);
}

// One entry of the running list: its commands, its wait, then the list goes
// on with the next entry (unless auto movement was stopped meanwhile).
void discrete_step(int index)
{
    unsigned stops = am.stops;
    MovementEntry e;
    if (!entry_at(index, &e))
        return;
    move_now(index);
    if (wait_seconds(e.delay > 1 ? e.delay : 1, stops) && am.enabled)
        am.current = index + 1;
}

void update_nearest()
{
    double pose[3];
    camera_pose(pose);
    std::lock_guard<std::mutex> lock(am.list_lock);
    double best = 10000;
    for (int i = 0; i < am.count; i++) {
        const MovementEntry &e = am.entries[i];
        double d = fabs(e.pan - pose[0]) + fabs(e.tilt - pose[1]) + fabs(e.roll - pose[2]);
        if (d < best) {
            best = d;
            am.nearest = i;
        }
    }
}

void movement_thread()
{
    for (;;) {
        uint64_t seen = wakeup_count(am_event);
        int count = am.count;
        if (am.current >= count)
            am.current = 0;
        else if (am.current < 0)
            am.current = count - 1;
        if (count == 0 || config_get()->automove_smooth != 1)
            end_running_movement();
        int requested = am.requested.exchange(-1);
        if (requested >= 0) {
            // While the list runs in discrete mode, the entry asked for
            // takes the place of the current one, so it runs once.
            if (config_get()->automove_smooth == 0 && am.enabled)
                discrete_step(requested);
            else
                move_now(requested);
            continue;
        }
        if (count == 0) { // nothing to do until a list arrives
            wakeup_wait(am_event, seen, -1);
            continue;
        }
        update_nearest();
        if (am.running == -1 && !am.enabled) {
            // Idle: the nearest entry once a second, a request at once.
            wakeup_wait(am_event, seen, 1000);
            continue;
        }
        if (!is_data_found()) {
            std::unique_lock<std::mutex> lock(am.speeds_lock);
            if (am.speeds_set) {
                set_app_gimbal_speeds(0, 0, 0);
                am.speeds_set = false;
            }
            lock.unlock();
            wakeup_wait(am_event, seen, 1000);
            continue;
        }
        if (config_get()->automove_smooth == 0) {
            discrete_step(am.current);
        } else {
            move_now(am.current);
        }
        sleep_ms(10);
    }
}

// A field as a double; empty gives `empty`.
double field_double(const char *text, size_t len, double empty)
{
    if (len == 0)
        return empty;
    char buf[64];
    snprintf(buf, sizeof buf, "%.*s", int(len < sizeof buf ? len : sizeof buf - 1), text);
    double v = strtod(buf, nullptr);
    return std::isfinite(v) ? v : 0.0;
}

// An integer field, limited to the i32 range of the entry's fields.
int32_t field_int(const char *text, size_t len)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.*s", int(len < sizeof buf ? len : sizeof buf - 1), text);
    long v = strtol(buf, nullptr, 10);
    return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

double angle(double v) { return fabs(v) <= AUTOMOVE_MAX_ANGLE ? v : AUTOMOVE_NO_POSE; }

void write_state_file(int state)
{
    FILE *f = fopen(STATE_FILE, "w");
    if (!f)
        return;
    fprintf(f, "%d", state);
    fclose(f);
}

} // namespace

int automove_parse_list(const char *list, MovementEntry entries[AUTOMOVE_MAX_ENTRIES])
{
    memset(entries, 0, sizeof(MovementEntry) * AUTOMOVE_MAX_ENTRIES);
    int count = 0;
    const char *p = list;
    while (count < AUTOMOVE_MAX_ENTRIES && *p) {
        const char *end = strchr(p, ';');
        size_t entry_len = end ? size_t(end - p) : strlen(p);
        const char *field[FIELDS];
        size_t field_len[FIELDS];
        int fields = 0;
        const char *f = p;
        while (fields < FIELDS) {
            const char *comma = static_cast<const char *>(memchr(f, ',', entry_len - size_t(f - p)));
            size_t n = comma ? size_t(comma - f) : entry_len - size_t(f - p);
            field[fields] = f;
            field_len[fields] = n;
            fields++;
            if (!comma)
                break;
            f = comma + 1;
        }
        if (fields >= REQUIRED_FIELDS) {
            MovementEntry &e = entries[count++];
            e.pan = angle(field_double(field[0], field_len[0], AUTOMOVE_NO_POSE));
            e.tilt = angle(field_double(field[1], field_len[1], AUTOMOVE_NO_POSE));
            e.roll = angle(field_double(field[2], field_len[2], AUTOMOVE_NO_POSE));
            e.zoom = field_double(field[3], field_len[3], -1);
            e.ev = field_double(field[4], field_len[4], -1000);
            e.afx = field_double(field[5], field_len[5], -1);
            e.afy = field_double(field[6], field_len[6], -1);
            int32_t delay = field_int(field[7], field_len[7]);
            e.delay = delay < 0 ? 0 : delay > AUTOMOVE_MAX_DELAY_S ? int32_t(AUTOMOVE_MAX_DELAY_S) : delay;
            e.shot = field_int(field[8], field_len[8]);
            e.mf = field_double(field[9], field_len[9], -1);
            e.hold = fields > 10 ? field_int(field[10], field_len[10]) : 0;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return count;
}

bool automove_smooth_speeds(int smooth_speed, double dpan, double dtilt, double droll, double speeds[3])
{
    const SmoothSpeed s = smooth_speed_for(smooth_speed);
    auto ratio = [](double r) {
        r = fabs(r);
        return std::isnan(r) || r < 1 ? 1.0 : r > 5 ? 5.0 : r;
    };
    const double rt = ratio(dpan / dtilt);
    const double rr = ratio(dpan / droll);
    // One test decides both the speed of an axis and arrival, so an arrived
    // gimbal never gets a speed.
    auto off = [&](double d) { return fabs(d) >= s.tolerance; };
    speeds[0] = off(dpan) ? (dpan > 0 ? -s.speed : s.speed) : 0.0;
    speeds[1] = off(dtilt) ? (dtilt > 0 ? s.speed / rt : -s.speed / rt) : 0.0;
    speeds[2] = off(droll) ? (droll > 0 ? -s.speed / rr : s.speed / rr) : 0.0;
    return !off(dpan) && !off(dtilt) && !off(droll);
}

void automove_init()
{
    fprintf(stderr, "Auto movement init\n");
    am.current = 0;
    am.count = 0;
    am.camstate = camstate_open();
    std::thread(movement_thread).detach();
}

void automove_set_list(const char *list)
{
    if (!list)
        return;
    fprintf(stderr, "Auto movement set list %s\n", log_text(list, strnlen(list, LIST_LOG_MAX)).c_str());
    MovementEntry parsed[AUTOMOVE_MAX_ENTRIES];
    int count = automove_parse_list(list, parsed);
    {
        std::lock_guard<std::mutex> lock(am.list_lock);
        memcpy(am.entries, parsed, sizeof parsed);
        am.count = count;
    }
    wakeup_signal(am_event);
    fprintf(stderr, "Added %d movements:\n", count);
    for (int i = 0; i < count; i++) {
        const MovementEntry &e = parsed[i];
        fprintf(stderr,
                "\tnumber %d pan %1.1f tilt %1.1f roll %1.1f zoom %1.1f ev %1.1f afx %f afy %f mf %1.0f delay %d shot %d hold %d\n",
                i, e.pan, e.tilt, e.roll, e.zoom, e.ev, e.afx, e.afy, e.mf, e.delay, e.shot, e.hold);
    }
    fprintf(stderr, "\n");
}

void automove_set_state(int state)
{
    if (state != 0) {
        fprintf(stderr, "Auto movement start\n");
    } else {
        fprintf(stderr, "Auto movement stop\n");
        std::lock_guard<std::mutex> lock(am.speeds_lock);
        am.stops++;
        am.running = -1;
        am.requested = -1;
        am.sent[0] = am.sent[1] = am.sent[2] = 0;
        set_speeds_locked(0, 0, 0);
    }
    am.enabled = state != 0;
    write_state_file(state);
    wakeup_signal(am_event);
}

void automove_move(int index)
{
    if (index < 0 || index >= am.count)
        return;
    am.current = index;
    am.requested = index;
    wakeup_signal(am_event);
}

void automove_move_next()
{
    int next = am.current + 1;
    automove_move(next >= am.count ? 0 : next);
}

void automove_move_prev()
{
    int prev = am.current - 1;
    automove_move(prev < 0 ? am.count - 1 : prev);
}

uint8_t automove_is_enabled() { return am.enabled ? 1 : 0; }
uint8_t automove_current_index() { return uint8_t(am.current.load()); }
uint8_t automove_count() { return uint8_t(am.count.load()); }
uint8_t automove_nearest_index() { return uint8_t(am.nearest.load()); }
