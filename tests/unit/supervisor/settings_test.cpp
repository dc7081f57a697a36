#include "config.h"
#include "settings.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char kPath[] = "/boot/orvanta.conf";

std::vector<std::string> notes_of(const std::string &text)
{
    std::vector<std::string> notes;
    parse_config(kPath, text, &notes);
    return notes;
}

TEST(SupervisorSettings, EachValueThePlanCannotUseIsNamedWithWhatIsDoneInstead)
{
    struct Case {
        const char *line;
        const char *note; // "" for none
    } cases[] = {
        {"camera_iface=int", ""},
        {"camera_iface=\"ext\"", ""},
        {"camera_iface=", ""},
        {"camera_iface=wlan1", "camera_iface=wlan1 is not int, ext or empty: the camera client gets no --iface"},
        {"camera_iface=INT", "camera_iface=INT is not int, ext or empty: the camera client gets no --iface"},
        {"rtsp_server_enabled=1", ""},
        {"rtsp_server_enabled=2", ""},
        {"rtsp_server_enabled=yes", "rtsp_server_enabled=yes is not a number: read as 0 (off)"},
        {"rtsp_server_enabled=1x", "rtsp_server_enabled=1x is not a number: read as 1 (on)"},
        {"stream_rtmp_enabled=on", "stream_rtmp_enabled=on is not a number: read as 0 (off)"},
        {"stream2_rtmp_enabled=true", "stream2_rtmp_enabled=true is not a number: read as 0 (off)"},
        {"stream_srt_enabled=1.0", "stream_srt_enabled=1.0 is not a number: read as 1 (on)"},
        {"transcoding_enabled=enabled", "transcoding_enabled=enabled is not a number: read as 0 (off)"},
        {"audio_enabled=-", "audio_enabled=- is not a number: read as 0 (off)"},
        // Settings the supervisor does not read are the daemon's to judge.
        {"osd_borders=yes", ""},
        {"stream_rtmp_key=\"e\"", ""},
        {"stream_udp_clients=not an address:x", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> expected;
        if (*c.note)
            expected.push_back(c.note);
        EXPECT_EQ(notes_of(std::string("app_type=4\r\n") + c.line + "\r\n"), expected) << c.line;
    }
}

TEST(SupervisorSettings, ApplicationTypeReadAsTheDaemonReadsIt)
{
    struct Case {
        const char *text;
        int app_type;
        const char *note;
    } cases[] = {
        {"app_type=9\r\n", 9, ""},
        {"app_type=abc\r\n", 0, "app_type=abc is not a number: read as 0, application type 0"},
        {"app_type=4.5\r\n", 4, "app_type=4.5 is not a number: read as 4, application type 4"},
        {"rtsp_server_enabled=1\r\n", 0, "/boot/orvanta.conf has no app_type: application type 0"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> notes;
        auto config = parse_config(kPath, c.text, &notes);
        EXPECT_EQ(config->app_type, c.app_type) << c.text;
        EXPECT_EQ(notes, *c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << c.text;
    }
}

TEST(SupervisorSettings, UnusableValuesStillReadAsTheDaemonReadsThem)
{
    std::vector<std::string> notes;
    auto config = parse_config(kPath, "app_type=4\r\nrtsp_server_enabled=1x\r\nstream_rtmp_enabled=yes\r\n"
                                      "camera_iface=wlan1\r\n", &notes);
    EXPECT_EQ(notes.size(), 3u);
    EXPECT_EQ(config->rtsp_server_enabled, 1);
    EXPECT_EQ(config->stream_rtmp_enabled, 0);
    EXPECT_STREQ(config->camera_iface, "wlan1");
}

} // namespace
