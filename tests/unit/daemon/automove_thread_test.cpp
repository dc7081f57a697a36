// Smooth auto movement on the movement thread against a pose in the cam
// state segment: speeds toward the pose, zero speeds at arrival and after a
// stop. The speeds are read back through the RC smoothing.
#include "automove.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "camstate.h"
#include "config.h"
#include "mono_clock.h"
#include "rc.h"
#include "source_servers.h"

namespace {

// A camera client that the data source server has heard.
void camera_client_heard()
{
    static bool opened = false;
    if (!opened) {
        ASSERT_EQ(data_source_init(5000), 0);
        opened = true;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5000);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    for (int i = 0; i < 100 && !is_data_found(); i++)
        sleep_ms(10);
    close(fd);
    ASSERT_TRUE(is_data_found());
}

// The app speeds as rc_thread passes them on (no app smoothing).
bool wait_app_speeds(double pan, double tilt, double roll, int64_t timeout_ms = 5000)
{
    int64_t end = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < end) {
        rc_pass(0);
        RcSmoothed s = rc_smoothed();
        if (s.app[0] == pan && s.app[1] == tilt && s.app[2] == roll)
            return true;
        sleep_ms(10);
    }
    return false;
}

TEST(AutomoveThread, SmoothMovesStopsAndArrives)
{
    ConfigRecord *cfg = config_get();
    cfg->automove_smooth = 1;
    cfg->automove_smooth_speed = 4; // 0.1, tolerance 5 degrees
    cfg->app_pan_smooth = cfg->app_tilt_smooth = cfg->app_roll_smooth = 0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(rc_setup());
    ASSERT_NE(camstate_open(), nullptr);
    camstate_write(10, 20, 0); // 1.0, 2.0, 0.0 degrees
    automove_init();
    camera_client_heard();
    automove_set_list("30,0,0,,,,,0,0,;-20,40,0,,,,,0,0,");

    // Enabled: toward entry 0 (pan error 29, tilt -2 within the tolerance).
    automove_set_state(1);
    EXPECT_TRUE(wait_app_speeds(-0.1, 0, 0));

    // Stopped mid-move: zero at once, and it stays zero.
    automove_set_state(0);
    EXPECT_TRUE(wait_app_speeds(0, 0, 0, 50));
    int64_t end = monotonic_ms() + 600;
    while (monotonic_ms() < end) {
        EXPECT_TRUE(wait_app_speeds(0, 0, 0, 50));
        sleep_ms(20);
    }

    // One move while disabled runs to the pose, then ends with zero speeds.
    automove_move(1); // pan error -21, tilt 38: ratio 21/38 -> 1
    EXPECT_TRUE(wait_app_speeds(0.1, 0.1, 0));
    EXPECT_EQ(automove_current_index(), 1);
    camstate_write(-180, 390, 20);
    EXPECT_TRUE(wait_app_speeds(0, 0, 0));
    sleep_ms(300);
    EXPECT_TRUE(wait_app_speeds(0, 0, 0, 50));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Movement ID 1 finished\n"), std::string::npos) << log;
    EXPECT_EQ(automove_count(), 2);
    EXPECT_EQ(automove_nearest_index(), 1);

    // Out-of-range moves are ignored; next and previous wrap.
    automove_move(2);
    automove_move(-1);
    EXPECT_EQ(automove_current_index(), 1);
    automove_move_next();
    EXPECT_EQ(automove_current_index(), 0);
    automove_move_prev();
    EXPECT_EQ(automove_current_index(), 1);
    automove_set_state(0);
}

} // namespace
