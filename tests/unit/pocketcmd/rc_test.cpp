// The Pocket family's RC mapping thread, one cycle at a time: function
// outputs written into the RC segment -> log lines and DjiPackets.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "camera_telemetry.h"
#include "dji_decode_util.h"
#include "dji_wifi_variant.h"
#include "pocket_cmd.h"
#include "rc_cycles.h"
#include "rc_segment.h"
#include "sent_packets.h"

namespace {

using TelemetrySetup = void (*)(CameraTelemetry &t);

using Out = RcOut;

// One scenario: the model and movement mode to start with, an optional telemetry setup, the
// outputs written before each cycle, and the stderr lines and packets expected from all cycles
// together, in order.
struct RcCase {
    const char *name;
    DjiWifiModel model;
    int mode;  // movement_mode
    TelemetrySetup setup;
    std::vector<std::vector<Out>> cycles;  // outputs changed before each cycle
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
};

const DjiWifiModel P = DjiWifiModel::pocket, P2 = DjiWifiModel::pocket2, A = DjiWifiModel::action;

// The readiness hook always reports the camera ready, so no case is held back waiting for it.
bool camera_ready()
{
    return true;
}

// Installed by rc_control_reset in start: the hook above plus the real pocket_cmd senders, so the
// captured packets are the ones those senders build.
const PocketRcCalls calls = {camera_ready,          pocket_cmd_gimbal_speed,   pocket_cmd_gimbal_speed_int,
                             pocket_cmd_set_gimbal_abs_norm, pocket_cmd_start_tracking, pocket_cmd_stop_tracking};

// Digital zoom z (100 = none): the camera gets z - 100.
ExpectedPacket zoom(int z)
{
    static std::deque<std::string> keep;  // grows without moving what it holds
    char hex[16];
    // The offset goes out low byte first after 09 00 00; zoom 152 gives 52 = 0x34, so the payload
    // is 09 00 00 34 00.
    snprintf(hex, sizeof hex, "090000%02X%02X", (z - 100) & 0xFF, (z - 100) >> 8);
    // ExpectedPacket holds only a pointer to its payload, so each string must outlive the expected
    // list that uses it.
    keep.push_back(hex);
    return cam(0x34, keep.back().c_str());
}

const ExpectedPacket tracking_stop = cam(0xA6, "0000000000 00000000 00000000 00000000 00000000");
// The fixed box 0.5, 0.5, 0.1, 0.17 as floats.
const ExpectedPacket tracking_box = cam(0xA6, "010000 0E00 0000003F 0000003F CDCCCC3D 7B142E3E");
// The log shows one decimal, so the box height 0.17 appears as 0.2.
const char *const start_line = "Start tracking 0.5 0.5 0.1 0.2";

void zoom_150(CameraTelemetry &t)
{
    // A maximum of 400 with the current value at 150 leaves room for single steps either way.
    t.dzoom_max = 400;
    t.dzoom_current = 150;
}

void zoom_near_both_ends(CameraTelemetry &t)
{
    // One step in from 199 reaches the maximum of 200, and later steps in stay at 200.
    t.dzoom_max = 200;
    t.dzoom_current = 199;
}

// The last tracking report came `age` ms ago.
template <uint32_t age>
void tracked(CameraTelemetry &t)
{
    // Because age is a template argument, each instance is a plain function that fits
    // TelemetrySetup.
    t.tracking_time = telemetry_clock_ms() - age;
}

void video_mode(CameraTelemetry &t)
{
    // In the Action case the photo/video press then switches to photo.
    t.camera_mode_code = 1;
}

// Every function that only the Osmo Pocket and the Pocket 2 map, pressed.
const std::vector<Out> pocket_only = {
    {RC_FN_PAN, 1.0},        {RC_FN_TILT, 1.0},
    {RC_FN_ROLL, 1.0},       {RC_FN_GIMBAL_CENTER, 1.0},
    {RC_FN_ORIENTATION_LOCK, 1.0}, {RC_FN_ORIENTATION_LOCK_TOGGLE, 1.0},
    {RC_FN_FOCUS_MODE, 1.0}, {RC_FN_AE_LOCK, 1.0},
    {RC_FN_TRACKING, 1.0},   {RC_FN_DIGITAL_ZOOM, 1.0},
    {RC_FN_DIGITAL_ZOOM + 1, 1.0}, {RC_FN_DIGITAL_ZOOM + 2, 1.0},
};

// outs is taken by value, so appending leaves pocket_only unchanged.
std::vector<Out> with(std::vector<Out> outs, std::initializer_list<Out> more)
{
    outs.insert(outs.end(), more);
    return outs;
}

class PocketRc : public testing::Test {
protected:
    void SetUp() override
    {
        segment = rc_segment_open();
        ASSERT_NE(segment, nullptr);
    }
    void TearDown() override
    {
        // Resets what start sets, so the next test begins with the mode unknown, no app zoom rate
        // and an empty segment.
        movement_mode = -1;
        zoom_rate = 0;
        memset(segment, 0, sizeof *segment);
    }

    void start(DjiWifiModel model, int mode, TelemetrySetup setup)
    {
        // Clearing the segment first keeps outputs left by the previous case from carrying into
        // this one.
        memset(segment, 0, sizeof *segment);
        dji_wifi_select(model);
        movement_mode = mode;
        zoom_rate = 0;
        // Telemetry is reset before the case's setup writes its own fields.
        camera_telemetry_reset();
        if (setup)
            setup(*get_camera_telemetry());
        rc_control_reset(calls);
    }

    void run(const std::vector<RcCase> &cases)
    {
        for (const RcCase &c : cases) {
            SCOPED_TRACE(c.name);
            start(c.model, c.mode, c.setup);
            // Made after start, so the recorded sequence base, packets and stderr cover only this
            // case's cycles.
            SendCapture capture;
            for (const std::vector<Out> &outs : c.cycles) {
                // Only the named outputs are written, so every other output keeps its last value;
                // an empty cycle means the same outputs are still held.
                rc_apply(segment, outs);
                rc_control_pass();
            }
            std::vector<std::string> log = capture.finish();
            // The segment-opening lines appear only for whichever case opens it first, so they are
            // dropped before comparing.
            log.erase(std::remove_if(log.begin(), log.end(), rc_segment_log), log.end());
            EXPECT_EQ(log, c.log);
            expect_packets(capture.packets(), c.sent, capture.first_sequence());
        }
    }

    RcSegment *segment = nullptr;
};

TEST_F(PocketRc, Pocket2ZoomFunctionsHeldAndReleased)
{
    // The case names number the functions: Z is 18, Z + 1 is 19 and Z + 2 is 20.
    const int Z = RC_FN_DIGITAL_ZOOM;
    run({
        // The cycle it moves steps twice: at the edge and as held.
        {"19 held: zoom out one step per cycle; the release sends the value once", P2, 0, zoom_150,
         {{{Z + 1, 1.0}}, {}, {{Z + 1, 0.0}}, {}},
         {"Set digital zoom 149", "Set digital zoom 148", "Set digital zoom 147", "Set digital zoom 147"},
         {zoom(149), zoom(148), zoom(147), zoom(147)}},
        {"20 held: zoom in, kept at the camera's maximum", P2, 0, zoom_near_both_ends,
         {{{Z + 2, 1.0}}, {}, {{Z + 2, 0.0}}},
         {"Set digital zoom 200", "Set digital zoom 200", "Set digital zoom 200", "Set digital zoom 200"},
         {zoom(200), zoom(200), zoom(200), zoom(200)}},
        {"18 at -1 zooms out, 19 at -1 zooms in", P2, 0, zoom_150,
         {{{Z, -1.0}}, {{Z, 0.0}}, {{Z + 1, -1.0}}, {{Z + 1, 0.0}}},
         {"Set digital zoom 149", "Set digital zoom 148", "Set digital zoom 148", "Set digital zoom 149",
          "Set digital zoom 150", "Set digital zoom 150"},
         {zoom(149), zoom(148), zoom(148), zoom(149), zoom(150), zoom(150)}},
        {"switch flipped from one side to the other turns round at once", P2, 0, zoom_150,
         {{{Z + 2, 1.0}}, {{Z + 2, -1.0}}},
         {"Set digital zoom 151", "Set digital zoom 152", "Set digital zoom 151", "Set digital zoom 150"},
         {zoom(151), zoom(152), zoom(151), zoom(150)}},
        {"before the movement mode is known: the edge step only", P2, -1, zoom_150,
         {{{Z + 1, 1.0}}, {}, {}},
         {"Set digital zoom 149"},
         {zoom(149)}},
        {"the app's zoom rate drives the held step alike", P2, 0,
         [](CameraTelemetry &t) { zoom_150(t), zoom_rate = 2; },
         {{}, {}},
         {"Set digital zoom 152", "Set digital zoom 154"},
         {zoom(152), zoom(154)}},
        {"the Osmo Pocket has no zoom functions", P, 0, zoom_150,
         {{{Z, 1.0}, {Z + 1, 1.0}, {Z + 2, 1.0}}, {}},
         {},
         {}},
    });
}

// Starting always sends a stop packet and then the fixed box, while a press during tracking sends
// only the stop. A 2500 ms old report still counts as tracking, while a 3001 ms old one is lost.
TEST_F(PocketRc, TrackingButtonAndTrackingLost)
{
    run({
        {"22 without tracking starts it on the fixed box; the release does nothing", P, 0, nullptr,
         {{{RC_FN_TRACKING, 1.0}}, {{RC_FN_TRACKING, 0.0}}},
         {"Stop tracking", start_line},
         {tracking_stop, tracking_box}},
        {"22 while tracking stops it", P2, 0, tracked<100>,
         {{{RC_FN_TRACKING, -1.0}}},
         {"Stop tracking"},
         {tracking_stop}},
        {"a report 3001 ms old is lost once, and the next press starts tracking", P, 0, tracked<3001>,
         {{}, {}, {{RC_FN_TRACKING, 1.0}}},
         {"Tracking lost", "Stop tracking", start_line},
         {tracking_stop, tracking_box}},
        {"a report 2500 ms old is still tracking", P2, 0, tracked<2500>,
         {{}, {{RC_FN_TRACKING, 1.0}}},
         {"Stop tracking"},
         {tracking_stop}},
        {"no tracking check before the movement mode is known", P, -1, tracked<10000>,
         {{}, {}},
         {},
         {}},
    });
}

// On the Action, the Pocket-only functions are ignored even when they are pressed together with
// camera functions.
TEST_F(PocketRc, ActionMapsOnlyCameraFunctions)
{
    run({
        {"gimbal, orientation, focus, AE-lock, tracking and zoom functions send nothing", A, 0,
         [](CameraTelemetry &t) { t.dzoom_max = 400, t.dzoom_current = 150, t.tracking_time = 1; },
         {pocket_only, {}},
         {},
         {}},
        // No movement mode ever comes to the Action: its cycle never waits for one.
        {"record, photo/video and the settings act without a movement mode", A, -1, video_mode,
         {with(pocket_only, {{RC_FN_RECORD_LEVEL, 1.0}, {RC_FN_PHOTO_VIDEO, 1.0}, {RC_FN_ISO, 1.0}}),
          {{RC_FN_RECORD_LEVEL, 0.0}}},
         {"Camera set mode photo", "Record start", "Camera set next ISO", "Camera set iso 100", "Record stop"},
         {{0x09, 0x01, 0x40, 0x02, 0x10, "00"}, cam(0x02, "01"), cam(0x2A, "03"), cam(0x02, "00")}},
    });
}

// Checks the wait each pass returns: 20 normally, 1000 on both Pocket models while the movement
// mode is unknown, and 20 on the Action even then.
TEST_F(PocketRc, CycleWaits)
{
    struct WaitCase {
        DjiWifiModel model;
        int mode;
        unsigned wait;
    };
    const WaitCase cases[] = {
        {P, 0, 20}, {P2, 1, 20}, {A, 0, 20}, {P, -1, 1000}, {P2, -1, 1000}, {A, -1, 20},
    };
    for (const WaitCase &c : cases) {
        start(c.model, c.mode, nullptr);
        SCOPED_TRACE(std::string(dji_wifi_variant().program) + " mode " + std::to_string(c.mode));
        // Catches the pass's log lines and packets so they go to the recorder instead of the
        // camera link.
        SendCapture capture;
        EXPECT_EQ(rc_control_pass(), c.wait);
    }
}

} // namespace
