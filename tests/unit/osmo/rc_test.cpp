// The Osmo RC thread, one cycle at a time: function outputs written into the
// RC segment -> the log lines and bare DjiPackets of both deliverables.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "osmo_cmd.h"
#include "osmo_rc.h"
#include "osmo_telemetry.h"
#include "rc_cycles.h"
#include "rc_segment.h"
#include "sent_packets.h"

namespace {

using osmo::Deliverable;
using TelemetrySetup = void (*)(osmo::CameraTelemetry &t);

using Out = RcOut;

// One RC scenario: its starting deliverable and movement mode, an optional telemetry setup, the
// outputs changed before each cycle, and the log lines and bare packets expected over all cycles.
// An empty inner vector runs a cycle with every output left as before, which is how the held-input
// rows repeat.
struct RcCase {
    const char *name;
    Deliverable d;
    int mode;  // movement_mode
    TelemetrySetup setup;
    std::vector<std::vector<Out>> cycles;  // outputs changed before each cycle
    std::vector<std::string> log;
    std::vector<ExpectedPacket> sent;
};

// Same handle-button packet as in the command tests; the RC rows expect identical payloads for
// centre, selfie and lock.
ExpectedPacket button(const char *payload)
{
    return {0x02, 0x09, 0x40, 0x01, 0x01, payload};
}

const char *const center = "00000000 01910000 0090";
const char *const selfie = "00000000 10910000 0081";
const char *const lock = "00000000 02910000 0093";

// Gimbal speed: pan, roll, tilt as int16 LE, then 0x90.
ExpectedPacket speed(const char *pan_roll_tilt)
{
    // Each built text goes into a static vector that lives until the program ends, and only a
    // pointer to it is handed to gim.
    static std::vector<std::string> keep;
    keep.push_back(std::string(pan_roll_tilt) + "90");
    return gim(0x0C, keep.back().c_str());
}

// Camera detected with mode code 1, which the record-level rows treat as video: each change of
// position toggles recording.
void video_mode(osmo::CameraTelemetry &t)
{
    t.camera_detected = 1;
    t.camera_mode_code = 1;
}

// Mode code 0 is photo. The record level fires one shot at each side and nothing at the middle,
// and a record start command is dropped.
void photo_mode(osmo::CameraTelemetry &t)
{
    t.camera_detected = 1;
    t.camera_mode_code = 0;
}

// Same manual focus state as in the command tests: focus_mode 0 and range 1000.
void manual_focus_range(osmo::CameraTelemetry &t)
{
    t.focus_mode = 0;
    t.focus_range = 1000;
}

// Gate for rc_control_reset that always reports active; start() uses it by default.
int active()
{
    return 1;
}

// Gate that never reports active. With it, rc_control_pass sends nothing and returns the idle
// period.
int inactive()
{
    return 0;
}

class OsmoRc : public testing::Test {
protected:
    // Opens the RC segment that rc_apply writes outputs into; ASSERT_NE ends the test if it cannot
    // be opened. The link and the focus limits are set here because start() does not touch them.
    void SetUp() override
    {
        segment = rc_segment_open();
        ASSERT_NE(segment, nullptr);
        osmo::command_link_init(record_bare_packet);
        osmo::set_focus_limits(0, 0);
    }
    // Puts back the globals the cases change: Wi-Fi, movement mode -1, zero zoom rate and an
    // all-zero segment.
    void TearDown() override
    {
        osmo::select_deliverable(Deliverable::wifi);
        movement_mode = -1;
        zoom_rate = 0;
        memset(segment, 0, sizeof *segment);
    }

    // Clears the outputs left by the previous case and sets the deliverable, movement mode, zoom
    // rate and telemetry. Only then does it call rc_control_reset with the gate, so each case
    // starts from the same RC state.
    void start(Deliverable d, int mode, TelemetrySetup setup, int (*gate)() = active)
    {
        memset(segment, 0, sizeof *segment);
        osmo::select_deliverable(d);
        movement_mode = mode;
        zoom_rate = 0;
        osmo::camera_telemetry_reset();
        if (setup)
            setup(*osmo::get_camera_telemetry());
        osmo::rc_control_reset(gate);
    }

    // Each cycle writes one set of outputs into the segment and runs exactly one rc_control_pass.
    // Lines matching rc_segment_log are dropped before comparing, leaving only the handlers'
    // lines.
    void run(const std::vector<RcCase> &cases)
    {
        for (const RcCase &c : cases) {
            SCOPED_TRACE(c.name);
            start(c.d, c.mode, c.setup);
            SendCapture capture(CaptureLink::bare);
            for (const std::vector<Out> &outs : c.cycles) {
                rc_apply(segment, outs);
                osmo::rc_control_pass();
            }
            std::vector<std::string> log = capture.finish();
            log.erase(std::remove_if(log.begin(), log.end(), rc_segment_log), log.end());
            EXPECT_EQ(log, c.log);
            expect_packets(capture.packets(), c.sent, capture.first_sequence());
        }
    }

    // Set in SetUp; TearDown zeroes its contents instead of closing it.
    RcSegment *segment = nullptr;
};

TEST_F(OsmoRc, ButtonsAndSwitches)
{
    // Switches act on changes of position, not on level. The centre switch fires its
    // selfie-then-center toggle on leaving 0 and nothing on returning to 0. It fires again on a
    // jump straight from +1 to -1. Function 7 acts only with a nonzero raw value in the third
    // field (1900 here), while function 8 acts without one.
    const auto W = Deliverable::wifi;
    // The focus button depends on the model code. Code 0 ignores it. Code 1 in MF switches to af.
    // Code 11 with infinity_focus 0 sends the four-packet "inf" sequence. AE lock with telemetry
    // ae 1 unlocks. Photo/video in video mode switches to photo with a 0x10 packet whose header
    // differs from the cam() rows.
    run({
        {"centre: selfie then normal, nothing on release", W, 0, nullptr,
         {{{RC_FN_GIMBAL_CENTER, 1.0}}, {}, {{RC_FN_GIMBAL_CENTER, 0.0}}},
         {"Gimbal set selfie position", "Gimbal set center position"},
         {button(selfie), button(center)}},
        {"centre flipped straight to the other side fires again", W, 0, nullptr,
         {{{RC_FN_GIMBAL_CENTER, 1.0}}, {{RC_FN_GIMBAL_CENTER, -1.0}}},
         {"Gimbal set selfie position", "Gimbal set center position", "Gimbal set selfie position",
          "Gimbal set center position"},
         {button(selfie), button(center), button(selfie), button(center)}},
        {"function 7 without a raw value is ignored, with one it toggles", W, 0, nullptr,
         {{{RC_FN_ORIENTATION_LOCK, 1.0, 0}}, {{RC_FN_ORIENTATION_LOCK, 1.0, 1900}}},
         {"Gimbal orientation lock"},
         {button(lock), button(lock), button(lock)}},
        {"function 8 always toggles; the wired lock is one packet", Deliverable::usb, 0, nullptr,
         {{{RC_FN_ORIENTATION_LOCK_TOGGLE, -1.0, 0}}},
         {"Gimbal orientation lock"},
         {button(lock)}},
        {"photo/video button in video mode", W, 0, video_mode,
         {{{RC_FN_PHOTO_VIDEO, 1.0}}},
         {"Camera set mode photo"},
         {{0x09, 0x01, 0x40, 0x02, 0x10, "00"}}},
        {"record level in video mode: start, stop, start", W, 0, video_mode,
         {{{RC_FN_RECORD_LEVEL, 1.0}}, {{RC_FN_RECORD_LEVEL, 0.0}}, {{RC_FN_RECORD_LEVEL, -1.0}}},
         {"Record start", "Record stop", "Record start"},
         {cam(0x02, "01"), cam(0x02, "00"), cam(0x02, "01")}},
        {"record level in photo mode: one shot per side", W, 0, photo_mode,
         {{{RC_FN_RECORD_LEVEL, 1.0}}, {{RC_FN_RECORD_LEVEL, 0.0}}, {{RC_FN_RECORD_LEVEL, -1.0}}},
         {"Camera shot", "Camera shot"},
         {cam(0x01, "01"), cam(0x01, "01")}},
        {"focus button on an Osmo X3 does nothing", W, 0, [](osmo::CameraTelemetry &t) { t.model_code = 0; },
         {{{RC_FN_FOCUS_MODE, 1.0}}},
         {},
         {}},
        {"focus button on an Osmo Pro in MF", W, 0,
         [](osmo::CameraTelemetry &t) { t.model_code = 1, strcpy(t.focus_mode_text, "MF"); },
         {{{RC_FN_FOCUS_MODE, 1.0}}},
         {"Camera set focus type af"},
         {cam(0x24, "01"), cam(0xFA, "00")}},
        {"focus button on an Osmo+ without infinity focus", W, 0,
         [](osmo::CameraTelemetry &t) { t.model_code = 11, t.infinity_focus = 0; },
         {{{RC_FN_FOCUS_MODE, 1.0}}},
         {"Camera set focus type inf"},
         {cam(0x24, "01"), cam(0xFA, "01"), cam(0x24, "00"), cam(0x95, "0000")}},
        {"AE lock button", W, 0, [](osmo::CameraTelemetry &t) { t.ae = 1; },
         {{{RC_FN_AE_LOCK, 1.0}}},
         {"Set auto exposure unlocked"},
         {cam(0x68, "00")}},
    });
}

TEST_F(OsmoRc, SettingsSlidersAndZoom)
{
    const auto W = Deliverable::wifi;
    // iso_set "6400" is the top of the ISO list, so next wraps to 0 and previous gives 3200. The
    // prev row still reaches 3200 after a next, which shows the stepper starts from the telemetry
    // text and sending does not change it.
    auto iso = [](osmo::CameraTelemetry &t) { strcpy(t.iso_set, "6400"); };
    // The EV slider maps -1, 0 and +1 onto -3.0, 0.0 and +3.0 (0x07, 0x10, 0x19). The optical zoom
    // outputs send "01480000" when moved negative and two packets on return to 0. Digital zoom out
    // from 150 steps to 149, 148 and 147, and the cycle after release resends 147. Manual focus up
    // adds one percent per cycle (10, then 20 at range 1000) and stops on release. The slider
    // sends only when it moves.
    run({
        {"ISO three-position switch: next at +1, nothing at 0, previous at -1", W, 0, iso,
         {{{RC_FN_ISO, 1.0}}, {{RC_FN_ISO, 0.0}}, {{RC_FN_ISO, -1.0}}},
         {"Camera set next ISO", "Camera set iso 0", "Camera set prev ISO", "Camera set iso 3200"},
         {cam(0x2A, "00"), cam(0x2A, "08")}},
        {"ISO next button", W, 0, iso,
         {{{RC_FN_ISO + 1, 1.0}}, {}},
         {"Camera set next ISO", "Camera set iso 0"},
         {cam(0x2A, "00")}},
        // The stored index starts at 0: the lowest position sends once it moved.
        {"EV slider at -1, 0, +1, -1; without a raw value ignored", W, 0, nullptr,
         {{{RC_FN_EV_SLIDER, -1.0}}, {{RC_FN_EV_SLIDER, 0.0}}, {{RC_FN_EV_SLIDER, 1.0}},
          {{RC_FN_EV_SLIDER, 0.0, 0}}, {{RC_FN_EV_SLIDER, -1.0}}},
         {"Camera set EV 0.0", "Camera set EV 3.0", "Camera set EV -3.0"},
         {cam(0x2E, "10"), cam(0x2E, "19"), cam(0x2E, "07")}},
        {"optical zoom stick at -1, back at 0", W, 0, nullptr,
         {{{RC_FN_OPTICAL_ZOOM_STICK, -1.0}}, {{RC_FN_OPTICAL_ZOOM_STICK, 0.0}}},
         {"Set optical zoom -1", "Set optical zoom 0"},
         {cam(0xB8, "01480000"), cam(0xB8, "00480000"), cam(0xB8, "FF480000")}},
        {"optical zoom out switch: -1 while on either side", W, 0, nullptr,
         {{{RC_FN_OPTICAL_ZOOM_OUT, 1.0}}, {{RC_FN_OPTICAL_ZOOM_OUT, 0.0}}},
         {"Set optical zoom -1", "Set optical zoom 0"},
         {cam(0xB8, "01480000"), cam(0xB8, "00480000"), cam(0xB8, "FF480000")}},
        {"digital zoom out held: one step at the edge, one per cycle, one more at release", W, 0,
         [](osmo::CameraTelemetry &t) { t.digital_zoom = 150; },
         {{{RC_FN_DIGITAL_ZOOM + 1, 1.0}}, {}, {{RC_FN_DIGITAL_ZOOM + 1, 0.0}}, {}},
         {"Set digital zoom 149", "Set digital zoom 148", "Set digital zoom 147", "Set digital zoom 147"},
         {cam(0x34, "090000 95 00"), cam(0x34, "090000 94 00"), cam(0x34, "090000 93 00"),
          cam(0x34, "090000 93 00")}},
        {"manual-focus slider at 0 and +1", W, 0, manual_focus_range,
         {{{RC_FN_MANUAL_FOCUS + 2, 0.0}}, {}, {{RC_FN_MANUAL_FOCUS + 2, 1.0}}},
         {"Set manual focus 50% (500)", "Set manual focus 100% (1000)"},
         {cam(0x95, "F401"), cam(0x95, "E803")}},
        {"manual focus up held: one percent per cycle", W, 0, manual_focus_range,
         {{{RC_FN_MANUAL_FOCUS, 1.0}}, {}, {{RC_FN_MANUAL_FOCUS, 0.0}}, {}},
         {"Set manual focus 1% (10)", "Set manual focus 2% (20)"},
         {cam(0x95, "0A00"), cam(0x95, "1400")}},
        // Values the daemon never writes read as the nearest it could: NaN as
        // neutral, beyond the ends as the ends.
        {"sliders and sticks fed NaN, infinities and stray values", W, 0, manual_focus_range,
         {{{RC_FN_EV_SLIDER, NAN}, {RC_FN_MANUAL_FOCUS + 2, NAN}, {RC_FN_PAN, NAN}},
          {{RC_FN_EV_SLIDER, INFINITY}, {RC_FN_MANUAL_FOCUS + 2, 1e300}},
          {{RC_FN_EV_SLIDER, -5.0}, {RC_FN_MANUAL_FOCUS + 2, -INFINITY}}},
         {"Camera set EV 0.0", "Set manual focus 50% (500)", "Camera set EV 3.0",
          "Set manual focus 100% (1000)", "Camera set EV -3.0", "Set manual focus 0% (0)"},
         {cam(0x2E, "10"), cam(0x95, "F401"), cam(0x2E, "19"), cam(0x95, "E803"), cam(0x2E, "07"),
          cam(0x95, "0000")}},
        {"manual focus held waits for the movement mode", W, -1, manual_focus_range,
         {{{RC_FN_MANUAL_FOCUS, 1.0}}, {}},
         {},
         {}},
    });
}

// The limits survive start(), so setting them before run() shapes the case: the slider's +1 end
// lands on 80 % (800, "2003") instead of 100 %.
TEST_F(OsmoRc, WiredFocusUsesTheLimits)
{
    osmo::set_focus_limits(20, 80);
    run({{"slider at +1 within limits 20..80", Deliverable::usb, 0, manual_focus_range,
          {{{RC_FN_MANUAL_FOCUS + 2, 1.0}}},
          {"Set manual focus 80% (800)"},
          {cam(0x95, "2003")}}});
}

// Wi-Fi relative speeds scale a full stick to 2000 and leave roll at 0: pan 0.5 gives 1000
// ("E803") and tilt -0.25 gives -500 ("0CFE"), three times a cycle. USB scales to 1000 and
// includes roll: 500, 1000 and -250. Absolute mode (movement_mode 1) uses the same scaling as
// osmo_cmd_set_gimbal_abs_norm, so pan 0.5 gives 900 and tilt -0.5 gives 200, and it logs each
// position. Packets are counted over all cycles of a row, not per cycle.
TEST_F(OsmoRc, Sticks)
{
    run({
        {"Wi-Fi relative: three speed packets per cycle, nine neutral ones on release", Deliverable::wifi, 0,
         nullptr,
         {{{RC_FN_PAN, 0.5}, {RC_FN_TILT, -0.25}, {RC_FN_ROLL, 1.0}}, {{RC_FN_PAN, 0.0}, {RC_FN_TILT, 0.0}, {RC_FN_ROLL, 0.0}},
          {}},
         {},
         {speed("E803 0000 0CFE"), speed("E803 0000 0CFE"), speed("E803 0000 0CFE"), speed("0000 0000 0000"),
          speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000"),
          speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000")}},
        {"Wi-Fi: a roll stick alone sends zero pan and tilt", Deliverable::wifi, 0, nullptr,
         {{{RC_FN_ROLL, -1.0}}},
         {},
         {speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000")}},
        {"wired relative: one packet with roll, three neutral on release", Deliverable::usb, 0, nullptr,
         {{{RC_FN_PAN, 0.5}, {RC_FN_TILT, -0.25}, {RC_FN_ROLL, 1.0}}, {{RC_FN_PAN, 0.0}, {RC_FN_TILT, 0.0}, {RC_FN_ROLL, 0.0}},
          {}},
         {},
         {speed("F401 E803 06FF"), speed("0000 0000 0000"), speed("0000 0000 0000"), speed("0000 0000 0000")}},
        {"absolute: positions while moved, three zero positions on release", Deliverable::usb, 1, nullptr,
         {{{RC_FN_PAN, 0.5}, {RC_FN_TILT, -0.5}}, {{RC_FN_PAN, 0.0}, {RC_FN_TILT, 0.0}}, {}},
         {"abs position pan 900 tilt 200 dutch 0", "abs position pan 0 tilt 0 dutch 0",
          "abs position pan 0 tilt 0 dutch 0", "abs position pan 0 tilt 0 dutch 0"},
         {gim(0x0A, "8403 0000 C800 6400E004"), gim(0x0A, "0000 0000 0000 6400E004"),
          gim(0x0A, "0000 0000 0000 6400E004"), gim(0x0A, "0000 0000 0000 6400E004")}},
        {"sticks wait for the movement mode", Deliverable::wifi, -1, nullptr,
         {{{RC_FN_PAN, 1.0}}, {}},
         {},
         {}},
    });
}

TEST_F(OsmoRc, GatesAndCyclePeriods)
{
    // Telemetry not active: nothing, polled at the deliverable's rate.
    for (auto [d, idle] : {std::pair{Deliverable::wifi, 10u}, std::pair{Deliverable::usb, 100u}}) {
        start(d, 0, nullptr, inactive);
        rc_apply(segment, {{RC_FN_GIMBAL_CENTER, 1.0}});
        SendCapture capture(CaptureLink::bare);
        EXPECT_EQ(osmo::rc_control_pass(), idle);
        capture.finish();
        EXPECT_TRUE(capture.packets().empty());
    }
    // Before the movement mode is known the Wi-Fi form acts on switches once
    // a second; the wired form does nothing at all.
    start(Deliverable::wifi, -1, nullptr);
    rc_apply(segment, {{RC_FN_GIMBAL_CENTER, 1.0}});
    {
        SendCapture capture(CaptureLink::bare);
        EXPECT_EQ(osmo::rc_control_pass(), 1000u);
        capture.finish();
        EXPECT_EQ(capture.packets().size(), 2u);
    }
    start(Deliverable::usb, -1, nullptr);
    rc_apply(segment, {{RC_FN_GIMBAL_CENTER, 1.0}});
    {
        SendCapture capture(CaptureLink::bare);
        EXPECT_EQ(osmo::rc_control_pass(), 1000u);
        capture.finish();
        EXPECT_TRUE(capture.packets().empty());
        // The output written before the first pass is still in the segment. Setting the mode
        // without start() shows that the USB form kept the pending edge and acts on it in the next
        // pass, which returns 20.
        movement_mode = 0;
        SendCapture after(CaptureLink::bare);
        EXPECT_EQ(osmo::rc_control_pass(), 20u);
        after.finish();
        expect_packets(after.packets(), {button(selfie), button(center)}, after.first_sequence());
    }
    // With the mode known and nothing moved, a Wi-Fi pass returns 30.
    start(Deliverable::wifi, 0, nullptr);
    EXPECT_EQ(osmo::rc_control_pass(), 30u);
}

// Direct calls, no RC pass. In photo mode a start is logged as ignored and sends nothing, but a
// stop still goes out.
TEST_F(OsmoRc, RecordStartIsDroppedInPhotoMode)
{
    osmo::camera_telemetry_reset();
    photo_mode(*osmo::get_camera_telemetry());
    SendCapture capture(CaptureLink::bare);
    osmo_cmd_record(1);
    osmo_cmd_record(0);
    EXPECT_EQ(capture.finish(), (std::vector<std::string>{"Record start ignored in photo mode", "Record stop"}));
    expect_packets(capture.packets(), {cam(0x02, "00")}, capture.first_sequence());
}

} // namespace
