/*
 * Checks the auto-movement list parser and the smooth speed step with fixed inputs. The list tests
 * cover empty fields and their defaults, entries that are too short, integer clamping, and bounds
 * on oversized or non-finite input. The speed cases trace the speeds for each axis and the arrival
 * flag against a tolerance.
 */
#include "automove.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AutomoveList, FieldsEmptyValuesAndShortEntries)
{
    MovementEntry e[AUTOMOVE_MAX_ENTRIES];
    // Ten fields (hold left out) count; nine do not, and the next entry takes the slot.
    int n = automove_parse_list("30,-10,0,,,,,5,0,;1,2,3,4,5,6,7,8,9;"
                                "1.5,2.5,-3.5,2.5,-0.7,0.25,0.75,3,1,40,1;abc,,,,,,,,x,", e);
    // "1,2,3,4,5,6,7,8,9" has only nine fields and is dropped, so "1.5,..." becomes e[1] and the
    // "abc" entry becomes e[2].
    ASSERT_EQ(n, 3);
    EXPECT_EQ(e[0].pan, 30);
    EXPECT_EQ(e[0].tilt, -10);
    EXPECT_EQ(e[0].roll, 0);
    // Empty fields take defaults: -1 for zoom, afx, afy and mf, -1000 for ev, and 0 for an omitted
    // hold.
    EXPECT_EQ(e[0].zoom, -1);
    EXPECT_EQ(e[0].ev, -1000);
    EXPECT_EQ(e[0].afx, -1);
    EXPECT_EQ(e[0].afy, -1);
    EXPECT_EQ(e[0].delay, 5);
    EXPECT_EQ(e[0].shot, 0);
    EXPECT_EQ(e[0].mf, -1);
    EXPECT_EQ(e[0].hold, 0);

    EXPECT_EQ(e[1].pan, 1.5);
    EXPECT_EQ(e[1].roll, -3.5);
    EXPECT_EQ(e[1].zoom, 2.5);
    EXPECT_EQ(e[1].ev, -0.7);
    EXPECT_EQ(e[1].afx, 0.25);
    EXPECT_EQ(e[1].afy, 0.75);
    EXPECT_EQ(e[1].delay, 3);
    EXPECT_EQ(e[1].shot, 1);
    EXPECT_EQ(e[1].mf, 40);
    EXPECT_EQ(e[1].hold, 1);

    // An empty pose field gives AUTOMOVE_NO_POSE, while "abc" and "x" read as 0.
    EXPECT_EQ(e[2].pan, 0) << "no number reads 0";
    EXPECT_EQ(e[2].tilt, AUTOMOVE_NO_POSE);
    EXPECT_EQ(e[2].shot, 0);

    // The integer fields keep their values (the list log shows them).
    ASSERT_EQ(automove_parse_list("0,0,0,,,,,2,5,,-3;0,0,0,,,,,2,-99999999999,,99999999999", e), 2);
    EXPECT_EQ(e[0].shot, 5);
    EXPECT_EQ(e[0].hold, -3);
    EXPECT_EQ(e[1].shot, INT32_MIN);
    EXPECT_EQ(e[1].hold, INT32_MAX);
}

TEST(AutomoveList, HostileListsAreBounded)
{
    MovementEntry e[AUTOMOVE_MAX_ENTRIES];
    std::string many;
    for (int i = 0; i < 10000; i++)
        many += std::to_string(i) + ",0,0,,,,,1,0,;";
    // 10000 entries stop at the limit, and e[19].pan being 19 shows the kept entries are the first
    // ones, in order.
    EXPECT_EQ(automove_parse_list(many.c_str(), e), AUTOMOVE_MAX_ENTRIES);
    EXPECT_EQ(e[19].pan, 19);

    std::string huge(5000, '9');
    std::string list = huge + "," + "-" + huge + ",1e308,1e999,nan,inf,-inf," + huge + ",-" + huge + "," + huge +
                       "," + huge + ";;;;,,,,,,,,,;";
    // The ";;;;" runs add no entries. The first entry's eleven fields overflow one by one: pose
    // values past a full turn, including 1e308, give no pose, and non-finite values read 0. The
    // delay is capped, shot and hold clamp to int32, and the ten empty fields make entry 1.
    ASSERT_EQ(automove_parse_list(list.c_str(), e), 2);
    EXPECT_EQ(e[0].pan, AUTOMOVE_NO_POSE) << "beyond a full turn: no pose";
    EXPECT_EQ(e[0].tilt, AUTOMOVE_NO_POSE);
    EXPECT_EQ(e[0].roll, AUTOMOVE_NO_POSE);
    EXPECT_EQ(e[0].zoom, 0) << "not finite reads 0";
    EXPECT_EQ(e[0].ev, 0);
    EXPECT_EQ(e[0].afx, 0);
    EXPECT_EQ(e[0].afy, 0);
    EXPECT_EQ(e[0].delay, AUTOMOVE_MAX_DELAY_S);
    EXPECT_EQ(e[0].shot, INT32_MIN);
    EXPECT_EQ(e[0].hold, INT32_MAX);
    EXPECT_EQ(e[1].pan, AUTOMOVE_NO_POSE);
    EXPECT_EQ(e[1].delay, 0);

    // A negative delay reads 0.
    EXPECT_EQ(automove_parse_list("0,0,0,,,,,-7,0,", e), 1);
    EXPECT_EQ(e[0].delay, 0);
    EXPECT_EQ(automove_parse_list("", e), 0);
    EXPECT_EQ(automove_parse_list(";;;", e), 0);
}

TEST(AutomoveSmooth, SpeedsTowardThePose)
{
    struct Case {
        const char *name;
        int speed_setting;
        double dpan, dtilt, droll;
        double pan, tilt, roll;
        bool arrived;
    };
    // Case one at setting 4: pan error 30 gives -0.1, and tilt error 10 gives 0.1 × 10/30. Roll
    // 0.5 is inside the 5-degree tolerance and gets 0. An error of exactly 5.0 still moves, so
    // arrival needs every error strictly inside the tolerance.
    const Case cases[] = {
        {"ratios 3 and 5, roll within", 4, 30, 10, 0.5, -0.1, 0.1 / 3, 0, false},
        {"negative errors", 3, -10, -20, -30, 0.05, -0.05, 0.05, false},
        {"unknown setting", 9, 0.5, 1, 0, 0, 0.001, 0, false},
        {"all within", 6, 4.9, -4.9, 0, 0, 0, 0, true},
        {"exactly at the tolerance moves", 4, 5.0, 0, 0, -0.1, 0, 0, false},
        {"zero errors", 1, 0, 0, 0, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        double s[3];
        EXPECT_EQ(automove_smooth_speeds(c.speed_setting, c.dpan, c.dtilt, c.droll, s), c.arrived) << c.name;
        EXPECT_DOUBLE_EQ(s[0], c.pan) << c.name;
        EXPECT_DOUBLE_EQ(s[1], c.tilt) << c.name;
        EXPECT_DOUBLE_EQ(s[2], c.roll) << c.name;
    }
}

} // namespace
