/*
 * Tests the RC module, which turns raw pulse widths into values from -1 to 1 and routes them to
 * functions. rc_normalise maps one channel through its min, center, max, deadband, scale and
 * inversion. rc_pass works on the shared RcSegment: channels 0–15 belong to RC1 and 16–31 to RC2.
 * It tracks each receiver's state from its last_update time, sums the values of the channels that
 * share a function, smooths and clamps them into outputs, and reports whether a later pass could
 * still change anything. Channel settings come in as JSON through rc_set_channels or the config
 * records and go out as text through rc_get_channels.
 */
#include "rc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/mman.h>
#include <vector>

#include "config.h"

namespace {

struct ChannelCase {
    const char *name;
    uint16_t min, center, max, deadband, scale;
    uint8_t inverted;
    uint16_t raw;
    double value;
    uint16_t scale_after;
};

TEST(RcNormalise, TableOfSettingsAndRawValues)
{
    // With center 1500, max 2000 and deadband 20, "half up" is (1760 - 1500 - 20) / (500 - 20) =
    // 240/480. Scale 50 halves this to 0.25. Scale 0 or above 100 is stored as 100 and acts as
    // 100. A zero span, a max below center, or a deadband wider than the span all give 0.
    const ChannelCase cases[] = {
        {"inside deadband", 1000, 1500, 2000, 20, 100, 0, 1520, 0.0, 100},
        {"half up", 1000, 1500, 2000, 20, 100, 0, 1760, 240.0 / 480, 100},
        {"top", 1000, 1500, 2000, 20, 100, 0, 2000, 1.0, 100},
        {"near bottom", 1000, 1500, 2000, 20, 100, 0, 1010, -470.0 / 480, 100},
        {"beyond max clamps", 1000, 1500, 2000, 20, 100, 0, 2400, 1.0, 100},
        {"inverted", 1000, 1500, 2000, 20, 100, 1, 1760, -0.5, 100},
        {"scale 50", 1000, 1500, 2000, 20, 50, 0, 1760, 0.25, 50},
        {"scale 0 stored as 100", 1000, 1500, 2000, 20, 0, 0, 1760, 0.5, 100},
        {"scale above 100", 1000, 1500, 2000, 20, 150, 0, 1010, -470.0 / 480, 100},
        {"zero span", 1500, 1500, 1500, 0, 100, 0, 1600, 0.0, 100},
        {"zero span below", 1500, 1500, 1500, 0, 100, 0, 1400, 0.0, 100},
        {"max below center", 1000, 1500, 1400, 0, 100, 0, 1600, 0.0, 100},
        {"deadband wider than span", 1000, 1500, 2000, 600, 100, 0, 2200, 0.0, 100},
        {"three-position low", 1000, 1500, 2000, 50, 100, 0, 1000, -1.0, 100},
        {"three-position mid", 1000, 1500, 2000, 50, 100, 0, 1510, 0.0, 100},
        {"three-position high", 1000, 1500, 2000, 50, 100, 0, 2000, 1.0, 100},
    };
    for (const ChannelCase &c : cases) {
        RcChannel ch{};
        ch.min = c.min;
        ch.center = c.center;
        ch.max = c.max;
        ch.deadband = c.deadband;
        ch.scale = c.scale;
        ch.inverted = c.inverted;
        ch.raw = c.raw;
        EXPECT_DOUBLE_EQ(rc_normalise(&ch), c.value) << c.name;
        EXPECT_EQ(ch.scale, c.scale_after) << c.name;
    }
    // raw 0 means no signal: the value already held is returned unchanged.
    RcChannel silent{};
    silent.value = 0.25;
    EXPECT_EQ(rc_normalise(&silent), 0.25) << "no signal keeps the old value";
}

class RcPass : public ::testing::Test {
protected:
    // Stderr is captured only to keep the open and setup messages out of the test log. Zeroing the
    // smoothing settings lets an output follow its input within one pass. Empty channel strings
    // mean no stored settings are applied when a receiver is found.
    void SetUp() override
    {
        // Every fixture maps the one segment that the RC module keeps open.
        testing::internal::CaptureStderr();
        seg = rc_segment_open();
        testing::internal::GetCapturedStderr();
        ASSERT_NE(seg, nullptr);
        memset(seg, 0, sizeof *seg);
        ConfigRecord *cfg = config_get();
        cfg->rc_pan_smooth = cfg->rc_tilt_smooth = cfg->rc_roll_smooth = 0;
        cfg->app_pan_smooth = cfg->app_tilt_smooth = cfg->app_roll_smooth = 0;
        cfg->rc1_channels[0] = cfg->rc2_channels[0] = '\0';
        testing::internal::CaptureStderr();
        ASSERT_TRUE(rc_setup());
        testing::internal::GetCapturedStderr();
    }

    // With the range 1000/1500/2000 and no deadband, the value is (raw - 1500) / 500, e.g. 1850
    // gives 0.7 and 1250 gives -0.5.
    void channel(int index, uint8_t function, uint16_t raw, uint16_t deadband = 0)
    {
        RcChannel &ch = seg->channels[index];
        ch.min = 1000;
        ch.center = 1500;
        ch.max = 2000;
        ch.scale = 100;
        ch.deadband = deadband;
        ch.function = function;
        ch.raw = raw;
    }

    // Returns what the pass logged, so tests can compare lines such as "RC1 found\n".
    std::string pass(int32_t now)
    {
        testing::internal::CaptureStderr();
        rc_pass(now);
        return testing::internal::GetCapturedStderr();
    }

    RcSegment *seg = nullptr;
    // A clock value large enough that now - 1000 is still positive.
    int32_t now = 1000000;
};

TEST_F(RcPass, ChannelsBecomeFunctionOutputs)
{
    // Fresh receiver times make both receivers active in this pass.
    seg->last_update[0] = uint32_t(now);
    seg->last_update[1] = uint32_t(now);
    channel(0, RC_FN_EXPOSURE_PROGRAM, 2000);        // switch high
    channel(1, RC_FN_ISO, 1000);                     // switch low
    channel(2, RC_FN_COLOR, 1505, 20);               // switch centre, in the deadband
    channel(3, RC_FN_PAN, 1850);                     // 0.7
    // RC2's fifth channel has the same function as RC1's fourth, so the two values are added
    // together.
    channel(16 + 4, RC_FN_PAN, 1800);                // RC2 adds 0.6
    channel(5, 46, 2000);                            // no such function
    channel(6, 200, 1000);                           // no such function
    channel(7, RC_FN_NONE, 1900);                    // value, no output
    channel(8, RC_FN_EV_SLIDER, 1250);
    pass(now);
    EXPECT_EQ(seg->state[0], RC_ACTIVE);
    EXPECT_EQ(seg->state[1], RC_ACTIVE);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_EXPOSURE_PROGRAM], 1.0);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_ISO], -1.0);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_COLOR], 0.0);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 1.0) << "0.7 + 0.6 clamped";
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_EV_SLIDER], -0.5);
    // 1900 gives (1900 - 1500) / 500 = 0.8, even though the channel has no function to drive.
    EXPECT_DOUBLE_EQ(seg->channels[7].value, 0.8);
    EXPECT_DOUBLE_EQ(seg->channels[5].value, 1.0) << "normalised, just not routed";
    EXPECT_EQ(seg->raw_by_function[RC_FN_EXPOSURE_PROGRAM], 2000);
    EXPECT_EQ(seg->raw_by_function[RC_FN_EV_SLIDER], 1250);
    EXPECT_EQ(seg->raw_by_function[RC_FN_TILT], 0);
    for (int f = 0; f < RC_FUNCTIONS; f++)
        EXPECT_LE(std::abs(seg->outputs[f]), 1.0);
    // The times are renewed so both receivers stay active for the second pass.
    seg->last_update[0] = seg->last_update[1] = uint32_t(now);
    pass(now); // at most one step of 1.0 per pass
    EXPECT_DOUBLE_EQ(rc_smoothed().rc[0], 1.3) << "sums are smoothed before the clamp";
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 1.0);
}

TEST_F(RcPass, SmoothingStepsAndItsSettings)
{
    // A smoothing setting s moves an output 0.01/s per pass, so going from 0 to 1.0 takes 100·s
    // passes. A setting of 0 or below, or a high RC_FN_NO_SMOOTHING channel, makes it jump in one
    // pass.
    struct Case {
        const char *name;
        int32_t setting;
        bool no_smoothing_switch;
        int passes_to_full;
    };
    const Case cases[] = {
        {"smooth 1: 0.01 per pass", 1, false, 100},
        {"smooth 2: 0.005 per pass", 2, false, 200},
        {"no smoothing function", 1, true, 1},
        {"setting 0", 0, false, 1},
        {"negative setting", -5, false, 1},
    };
    for (const Case &c : cases) {
        // SetUp is called again by hand to reset the segment and config between cases, because the
        // fixture runs it only once per test.
        SetUp();
        config_get()->rc_pan_smooth = c.setting;
        seg->last_update[0] = uint32_t(now);
        channel(0, RC_FN_PAN, 2000);
        if (c.no_smoothing_switch)
            channel(1, RC_FN_NO_SMOOTHING, 2000);
        int passes = 0;
        // The 1000-pass cap stops the loop if the output never reaches 1.0.
        while (seg->outputs[RC_FN_PAN] < 1.0 && passes < 1000) {
            seg->last_update[0] = uint32_t(now);
            pass(now);
            passes++;
        }
        EXPECT_NEAR(passes, c.passes_to_full, 1) << c.name;
        EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 1.0) << c.name;
    }
}

TEST_F(RcPass, AppSpeedsJoinTheSticks)
{
    config_get()->app_tilt_smooth = 1;
    // Only tilt is smoothed here, so it takes one 0.01 step toward 0.02, while pan and roll get
    // their values at once.
    set_app_gimbal_speeds(-0.5, 0.02, 0.25);
    pass(now);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], -0.5);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_TILT], 0.01);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_ROLL], 0.25);
    // The app speeds are put back to zero so later tests do not see them.
    set_app_gimbal_speeds(0, 0, 0);
}

// rc_thread sleeps after a pass that reports no work, so a pass must report
// work for as long as a further pass could still change an output.
TEST_F(RcPass, PassReportsWorkUntilNothingCanChange)
{
    // Each entry in work is the result expected from one more pass after the change. For example,
    // an app speed of 0.02 at 0.01 per pass gives work, work, then no work.
    config_get()->app_pan_smooth = 1; // 0.01 per pass
    struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<bool> work;
    };
    const Step steps[] = {
        {"nothing at all", [] {}, {false, false}},
        {"app speed, two steps away", [] { set_app_gimbal_speeds(0.02, 0, 0); }, {true, true, false}},
        {"app speed back to rest", [] { set_app_gimbal_speeds(0, 0, 0); }, {true, true, false}},
        {"raw value without a receiver time", [&] { channel(0, RC_FN_TILT, 1500); }, {true, true}},
        {"centred raw value gone: nothing changes", [&] { seg->channels[0].raw = 0; }, {false, false}},
        {"stick without a receiver time", [&] { channel(0, RC_FN_TILT, 2000); }, {true, true}},
        {"stick gone: its output drops", [&] { seg->channels[0].raw = 0; }, {true, false}},
        {"receiver time", [&] { seg->last_update[0] = uint32_t(now); }, {true, true}},
        {"receiver silent: lost, with nothing left to move", [&] { now += 1000; }, {false, false}},
    };
    for (const Step &step : steps) {
        step.change();
        for (size_t i = 0; i < step.work.size(); i++) {
            testing::internal::CaptureStderr();
            bool work = rc_pass(now);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(work, step.work[i]) << step.what << ", pass " << i + 1;
        }
    }
    // Every change has been undone by the end, so both outputs have settled back at 0.
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_TILT], 0.0);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 0.0);
}

TEST_F(RcPass, ReceiverFoundStaleAndLost)
{
    // last_update is still 0, so RC1 is absent, yet its raw values already drive the output.
    channel(0, RC_FN_TILT, 2000);
    EXPECT_EQ(pass(now), "");
    EXPECT_EQ(seg->state[0], RC_ABSENT);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_TILT], 1.0) << "raw values count without a receiver time";

    seg->last_update[0] = uint32_t(now);
    // A time 300 ms old counts as fresh; found is logged once, when the state changes.
    EXPECT_EQ(pass(now + 300), "RC1 found\n");
    EXPECT_EQ(seg->state[0], RC_ACTIVE);
    EXPECT_EQ(seg->last_update[0], uint32_t(now)) << "300 ms old is still fresh";

    seg->last_update[0] = uint32_t(now + 1400); // written after the clock was read
    EXPECT_EQ(pass(now + 400), "") << "1 s ahead is still fresh";
    EXPECT_EQ(seg->last_update[0], uint32_t(now + 1400));

    seg->last_update[0] = uint32_t(now);
    // At 301 ms the receiver is lost. Its time, raw value, value and output are cleared, but its
    // channel settings are kept.
    EXPECT_EQ(pass(now + 301), "RC1 lost\n");
    EXPECT_EQ(seg->last_update[0], 0u);
    EXPECT_EQ(seg->state[0], RC_ABSENT);
    EXPECT_EQ(seg->channels[0].raw, 0);
    EXPECT_EQ(seg->channels[0].value, 0.0);
    EXPECT_EQ(seg->channels[0].function, RC_FN_TILT) << "settings stay";
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_TILT], 0.0);

    seg->last_update[1] = uint32_t(now - 1000); // stale when first seen
    // A time 1000 ms old makes the receiver found and lost again within one pass.
    EXPECT_EQ(pass(now), "RC2 found\nRC2 lost\n");
}

// A time far ahead of the daemon's clock is no proof of life: once `rc`
// stops renewing it, the receiver is lost at the next pass and its sticks
// stop driving the gimbal.
TEST_F(RcPass, ReceiverTimeFarAheadIsNotFresh)
{
    channel(0, RC_FN_PAN, 2000);
    seg->last_update[0] = uint32_t(now);
    EXPECT_EQ(pass(now), "RC1 found\n");
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 1.0);

    seg->last_update[0] = uint32_t(now + 60000);
    // A time 59970 ms ahead of the clock is beyond the 1000 ms margin, so the receiver is lost
    // just as if its time were stale.
    EXPECT_EQ(pass(now + 30), "RC1 lost\n");
    EXPECT_EQ(seg->state[0], RC_ABSENT);
    EXPECT_EQ(seg->last_update[0], 0u);
    EXPECT_DOUBLE_EQ(seg->outputs[RC_FN_PAN], 0.0);

    seg->last_update[1] = uint32_t(now + 1001); // just past the margin when first seen
    EXPECT_EQ(pass(now), "RC2 found\nRC2 lost\n");
    seg->last_update[1] = uint32_t(now + 1000);
    EXPECT_EQ(pass(now), "RC2 found\n");
    EXPECT_EQ(seg->last_update[1], uint32_t(now + 1000));
}

TEST_F(RcPass, FoundReceiverGetsItsStoredSettings)
{
    // "ch":2 lands in channels[16 + 1], so channel numbers in the JSON count from 1 within the
    // receiver.
    snprintf(config_get()->rc2_channels, sizeof config_get()->rc2_channels,
             "[{\"ch\":2,\"min\":900,\"c\":1400,\"max\":1900,\"f\":9}]");
    // This function value is overwritten with the stored one when RC2 is found.
    seg->channels[16 + 1].function = 3;
    seg->last_update[1] = uint32_t(now);
    pass(now);
    const RcChannel &ch = seg->channels[16 + 1];
    EXPECT_EQ(ch.min, 900);
    EXPECT_EQ(ch.center, 1400);
    EXPECT_EQ(ch.max, 1900);
    EXPECT_EQ(ch.function, 9);
    // Cleared so the stored RC2 settings do not reach later tests.
    config_get()->rc2_channels[0] = '\0';
}

TEST_F(RcPass, CalibrationSkipsDropoutsAndSurvivesALoss)
{
    seg->last_update[0] = uint32_t(now);
    seg->channels[0].raw = 1500;
    seg->channels[1].raw = 0; // no signal on this one
    // The first pass makes RC1 active before calibration is asked for.
    pass(now);
    testing::internal::CaptureStderr();
    // State 2 begins calibration, with min and max both starting at the current raw value of 1500.
    rc_set_state(0, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Set RC1 state 2\nRC1 begin calibration min/max\n");
    EXPECT_EQ(seg->state[0], RC_CALIBRATING);
    EXPECT_EQ(seg->channels[0].min, 1500);
    EXPECT_EQ(seg->channels[0].max, 1500);
    pass(now);
    EXPECT_EQ(seg->channels[0].value, 0.0) << "sticks held still read 0";

    // Readings of 0 are dropouts and do not widen the range. Channel 1 had no signal when
    // calibration began, so its range starts at its first reading of 1200 and stays there.
    for (uint16_t raw : {1100, 0, 1900, 0, 1600}) {
        seg->channels[0].raw = raw;
        seg->channels[1].raw = raw ? 1200 : 0;
        seg->last_update[0] = uint32_t(now);
        pass(now);
    }
    EXPECT_EQ(seg->channels[0].min, 1100);
    EXPECT_EQ(seg->channels[0].max, 1900);
    EXPECT_EQ(seg->channels[0].center, 1500);
    EXPECT_EQ(seg->channels[1].min, 1200);
    EXPECT_EQ(seg->channels[1].max, 1200);
    // With center 1500 and the calibrated max 1900, raw 1600 gives (1600 - 1500) / 400 = 0.25.
    EXPECT_DOUBLE_EQ(seg->channels[0].value, 0.25);

    // 1000 ms without a new receiver time makes RC1 lost.
    EXPECT_EQ(pass(now + 1000), "RC1 lost\n");
    EXPECT_EQ(seg->state[0], RC_ABSENT);
    seg->channels[0].raw = 1950;
    seg->last_update[0] = uint32_t(now + 1000);
    EXPECT_EQ(pass(now + 1000), "RC1 found\n");
    EXPECT_EQ(seg->state[0], RC_CALIBRATING) << "found again: calibration goes on";
    EXPECT_EQ(seg->channels[0].min, 1100);
    // Calibration goes on after the loss, so raw 1950 widens the max.
    EXPECT_EQ(seg->channels[0].max, 1950);
}

TEST_F(RcPass, SettingsArraysApplyOnlyWhatTheyName)
{
    channel(2, RC_FN_NONE, 0);
    seg->channels[2].deadband = 7;
    RcSegment before;
    memcpy(&before, seg, sizeof before);

    // Rejected input: channel numbers 0, 17 and -5, a missing or string channel number, a plain
    // object, text that is not JSON, cut-off JSON, array items that are not objects, a huge
    // number, and the empty string.
    for (const char *ignored :
         {"[{\"ch\":0,\"f\":2},{\"ch\":17,\"f\":2},{\"ch\":-5,\"f\":2},{\"f\":2},{\"ch\":\"3\",\"f\":2}]",
          "{\"ch\":3,\"f\":2}", "not json", "[{\"ch\":3,\"f\":2", "[1,2,\"x\",[{\"ch\":3}]]",
          "[{\"ch\":1e300,\"f\":2}]", ""}) {
        rc_set_channels(1, ignored);
        rc_set_channels(0, ignored);
        EXPECT_EQ(memcmp(&before, seg, sizeof before), 0) << ignored;
    }

    // "ch":3 of RC1 sets channels[2]; restoring that one field must give back the snapshot byte
    // for byte.
    rc_set_channels(0, "[{\"ch\":3,\"f\":2}]");
    EXPECT_EQ(seg->channels[2].function, RC_FN_PAN);
    seg->channels[2].function = RC_FN_NONE;
    EXPECT_EQ(memcmp(&before, seg, sizeof before), 0) << "nothing else changed";

    // Numbers too big for a field keep only its low bits: 65537 becomes 1, 257 becomes 1, and 301
    // becomes 45. Key i is inverted, e is flag, d is deadband, l is scale and f is function.
    rc_set_channels(1, "[{\"ch\":16,\"min\":65537,\"c\":1500,\"max\":2000,\"i\":257,\"e\":3,\"d\":12,\"l\":80,\"f\":301}]");
    const RcChannel &last = seg->channels[31];
    EXPECT_EQ(last.min, 1) << "low 16 bits";
    EXPECT_EQ(last.center, 1500);
    EXPECT_EQ(last.max, 2000);
    EXPECT_EQ(last.inverted, 1) << "low 8 bits";
    EXPECT_EQ(last.flag, 3);
    EXPECT_EQ(last.deadband, 12);
    EXPECT_EQ(last.scale, 80);
    EXPECT_EQ(last.function, 301 & 0xff);
}

TEST_F(RcPass, ChannelReportOfDefaultsAndOfSetChannels)
{
    // The report must fit in 1681 characters plus the terminating zero.
    char text[1682];
    rc_get_channels(0, text, sizeof text);
    std::string expected = "[";
    for (int i = 0; i < 16; i++)
        expected += std::string(i ? "," : "") +
                    "{\"raw\":0,\"min\":0,\"max\":0,\"c\":0,\"i\":0,\"val\":0.000,\"d\":0,\"e\":0,\"l\":0,\"f\":0}";
    expected += "]";
    EXPECT_EQ(std::string(text), expected);

    // The widest report fits the buffer.
    for (RcChannel &ch : seg->channels) {
        // Every field is set to the largest value of its type, and value to -1.0, to give the
        // longest possible text.
        ch.raw = ch.min = ch.max = ch.center = ch.deadband = ch.scale = 65535;
        ch.inverted = ch.flag = ch.function = 255;
        ch.value = -1.0;
    }
    rc_get_channels(1, text, sizeof text);
    size_t n = strlen(text);
    EXPECT_EQ(text[0], '[');
    EXPECT_EQ(text[n - 1], ']');
    EXPECT_NE(strstr(text, "\"val\":-1.000"), nullptr);
    EXPECT_LE(n, 1681u);
}

} // namespace
