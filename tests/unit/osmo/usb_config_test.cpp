// The wired Osmo's camera configuration file: what load_camera_config makes
// of a file, and that a written file reads back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "osmo_cmd.h"
#include "osmo_usb_config.h"

namespace {

// One case: the file text, the expected return value, and the focus limits read back after
// loading.
struct ConfigCase {
    const char *name;
    const char *text;  // null: no file
    int result, mf_min, mf_max;
};

TEST(OsmoUsbConfig, Load)
{
    // Keys count only outside any section; after a header both limits end at 0. An out-of-range
    // number is held at INT32_MIN, a non-number gives 0, a missing file returns 1, and an unknown
    // key still returns 0.
    const std::vector<ConfigCase> cases = {
        {"keys outside any section", "mf_min=20\nmf_max=80\n", 0, 20, 80},
        {"the same keys below a section header", "[camera]\nmf_min=20\nmf_max=80\n", 0, 0, 0},
        {"CR LF and the comment line", "# Osmo USB config file\r\n\r\nmf_min=15\r\nmf_max=90\r\n", 0, 15, 90},
        {"other keys are errors, the known ones still count", "mf_min=5\nzoom=3\nmf_max=7\n", 0, 5, 7},
        {"a number beyond int is held at its end", "mf_min=-99999999999\nmf_max=x\n", 0, INT32_MIN, 0},
        {"no file", nullptr, 1, 0, 0},
    };
    // mkstemp reserves a unique name; each case unlinks it and writes its own text, so load sees
    // only that case's file.
    char path[] = "/tmp/osmo-usb-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Because the limits are 1 and 2 before every load, an expected 0 shows that load rewrote
        // them, even with no file.
        osmo::set_focus_limits(1, 2);  // overwritten by every load
        unlink(path);
        if (c.text) {
            FILE *f = fopen(path, "w");
            ASSERT_NE(f, nullptr);
            fputs(c.text, f);
            fclose(f);
        }
        EXPECT_EQ(osmo::load_camera_config(path), c.result);
        int lo, hi;
        osmo::focus_limits(&lo, &hi);
        EXPECT_EQ(lo, c.mf_min);
        EXPECT_EQ(hi, c.mf_max);
    }
    unlink(path);
}

TEST(OsmoUsbConfig, WrittenTextReadsBack)
{
    const std::string text = osmo::camera_config_text(-3, 120);
    // CR LF line ends and the comment line, the same form the Load cases accept.
    EXPECT_EQ(text, "# Osmo USB config file\r\n\r\nmf_min=-3\r\nmf_max=120\r\n");
    char path[] = "/tmp/osmo-usb-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    EXPECT_EQ(osmo::load_camera_config(path), 0);
    int lo, hi;
    osmo::focus_limits(&lo, &hi);
    EXPECT_EQ(lo, -3);
    EXPECT_EQ(hi, 120);
    unlink(path);
}

} // namespace
