// Smooth auto movement on the movement thread against a pose in the cam
// state segment: speeds toward the pose, zero speeds at arrival and after a
// stop. The speeds are read back through the RC smoothing.
#include "automove.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "camstate.h"
#include "config.h"
#include "mono_clock.h"
#include "rc.h"
#include "source_servers.h"

namespace {

// A camera client that the data source server hears every 300 ms (it would
// count as lost after 2 s of silence); it receives the camera commands.
class CameraClient {
public:
    CameraClient()
    {
        EXPECT_EQ(data_source_init(5000), 0);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        std::thread([this] {
            for (;;) {
                talk();
                sleep_ms(300);
            }
        }).detach();
        talk();
        for (int i = 0; i < 500 && !is_data_found(); i++)
            sleep_ms(10);
        EXPECT_TRUE(is_data_found());
    }

    // The camera commands received since the last call, but the movement
    // mode that the daemon repeats every second.
    std::vector<std::string> commands()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            std::string text(buf, size_t(n));
            if (text.find("\"movement\"") == std::string::npos)
                out.push_back(text);
        }
        return out;
    }

private:
    void talk()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5000);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    int fd_;
};

// The movement thread and the camera client, once per process: the thread
// keeps its state from test to test.
CameraClient &started()
{
    static CameraClient *camera = [] {
        EXPECT_NE(camstate_open(), nullptr);
        automove_init();
        return new CameraClient;
    }();
    return *camera;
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
    started();
    camstate_write(10, 20, 0); // 1.0, 2.0, 0.0 degrees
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

    // A list emptied mid-move leaves no gimbal turning.
    testing::internal::CaptureStderr();
    camstate_write(10, 0, 0);
    automove_move(0);
    EXPECT_TRUE(wait_app_speeds(-0.1, 0, 0));
    automove_set_list("");
    EXPECT_TRUE(wait_app_speeds(0, 0, 0));
    sleep_ms(300);
    EXPECT_TRUE(wait_app_speeds(0, 0, 0, 50));
    automove_set_state(0);
    testing::internal::GetCapturedStderr();
}

// "cmd param value" of a camera command.
std::string words(const std::string &command)
{
    cJSON *json = cJSON_ParseWithLength(command.c_str() + 1, command.size() - 1);
    std::string out;
    for (const char *name : {"cmd", "param", "value"}) {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
        if (cJSON_IsString(item) && item->valuestring[0])
            out += std::string(out.empty() ? "" : " ") + item->valuestring;
    }
    cJSON_Delete(json);
    return out;
}

TEST(AutomoveThread, DiscreteListRunsAnEntryAskedForOnce)
{
    ConfigRecord *cfg = config_get();
    CameraClient &camera = started();
    testing::internal::CaptureStderr();
    automove_set_state(0);
    automove_set_list(",,,,1.0,,,0,0,;,,,2.3,2.0,,,0,0,;,,,,3.0,,,0,0,");
    // A smooth move toward an entry without a pose turns the gimbal ...
    cfg->automove_smooth = 1;
    camstate_write(10, 0, 0);
    automove_move(0);
    auto turning = [] {
        for (int i = 0; i < 500; i++) {
            rc_pass(0);
            if (rc_smoothed().app[0] != 0)
                return true;
            sleep_ms(10);
        }
        return false;
    };
    ASSERT_TRUE(turning());
    // ... until the list runs in discrete mode, which drives no speeds.
    cfg->automove_smooth = 0;
    sleep_ms(300);
    camera.commands(); // what earlier moves sent
    automove_set_state(1);
    EXPECT_TRUE(wait_app_speeds(0, 0, 0));

    std::vector<std::string> got;
    auto seen = [&](const char *what) {
        for (const std::string &c : got)
            if (c == what)
                return true;
        return false;
    };
    // Entry 2 has run and something came after it; entry 1 has run whole.
    auto done = [&] {
        for (size_t i = 0; i + 1 < got.size(); i++)
            if (got[i] == "ev 3.0")
                return seen("dzoom set 230");
        return false;
    };
    bool asked = false;
    int64_t end = monotonic_ms() + 30000;
    while (monotonic_ms() < end && !done()) {
        for (const std::string &c : camera.commands())
            got.push_back(words(c));
        if (!asked && seen("ev 1.0")) {
            automove_move(2); // while entry 0 runs
            asked = true;
        }
        sleep_ms(10);
    }
    automove_set_state(0);
    std::string log = testing::internal::GetCapturedStderr();
    std::string all;
    for (const std::string &c : got)
        all += c + "; ";
    ASSERT_TRUE(done()) << all << log;
    EXPECT_EQ(got[0], "ev 1.0") << all;
    for (size_t i = 0; i + 1 < got.size(); i++) {
        if (got[i] == "ev 3.0") {
            EXPECT_EQ(got[i + 1], "ev 1.0") << "the entry asked for runs once, then the list goes on: " << all;
        }
        if (got[i] == "ev 2.0") {
            EXPECT_EQ(got[i + 1], "dzoom set 230") << "zoom 2.3 is 230 hundredths: " << all;
        }
    }
}

} // namespace
