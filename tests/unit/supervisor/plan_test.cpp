#include "config.h"
#include "plan.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<ConfigRecord> blank_config()
{
    std::unique_ptr<ConfigRecord> c(new ConfigRecord());
    memset(c.get(), 0, sizeof *c);
    return c;
}

std::vector<std::string> lines(const std::vector<ProgramSpec> &plan)
{
    std::vector<std::string> out;
    for (const ProgramSpec &p : plan)
        out.push_back(p.dir + ": " + describe_command(p));
    return out;
}

TEST(SupervisorPlan, CameraClientPerApplicationType)
{
    struct Case {
        int app_type;
        std::vector<std::string> clients; // the lines between the daemon and the outputs
    } cases[] = {
        {0,
         {"cams: ./osmo-wifi-video --iface wifi0 --dst-host 127.0.0.1 --dst-port 5001",
          "cams: ./osmo-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {1, {"cams: ./osmo-usb-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {2, {}},
        {3, {"cams: ./pocket-usb-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {4, {"cams: ./pocket-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {5, {"cams: ./action-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {6, {}},
        {7, {"cams: ./yi-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {8, {"cams: ./phantom-usb-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {9, {"cams: ./picam-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {10, {"cams: ./insta360-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {11, {"cams: ./oculus-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {12, {"cams: ./obsbot-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
        {13, {"cams: ./rtsp-camera-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {14, {"cams: ./pocket2-usb-client --dst-host 127.0.0.1 --dst-port 5000"}},
        {15, {"cams: ./pocket2-wifi-client --iface wifi0 --dst-host 127.0.0.1 --dst-port 5000"}},
    };
    for (const Case &c : cases) {
        auto config = blank_config();
        config->app_type = static_cast<uint8_t>(c.app_type);
        strcpy(config->camera_iface, "int");
        std::vector<std::string> expected = {"daemon: ./control-daemon"};
        expected.insert(expected.end(), c.clients.begin(), c.clients.end());
        expected.push_back("outputs: ./ws-video-server " + std::to_string(c.app_type));
        EXPECT_EQ(lines(supervisor_plan(*config, PlanOptions())), expected) << "type " << c.app_type;
        EXPECT_EQ(clients_of_type(c.app_type).size(), c.clients.size());
    }
}

TEST(SupervisorPlan, CameraAddressAndDaemonAddressGoToTheClient)
{
    auto config = blank_config();
    config->app_type = 4;
    strcpy(config->camera_iface, "nonsense"); // an unknown selector gives no --iface
    PlanOptions o;
    o.camera_host = "127.0.0.1";
    o.camera_port = 9100;
    o.dst_port = 5600;
    auto plan = supervisor_plan(*config, o);
    ASSERT_GE(plan.size(), 2u);
    EXPECT_EQ(describe_command(plan[1]),
              "./pocket-wifi-client --host 127.0.0.1 --port 9100 --dst-host 127.0.0.1 --dst-port 5600");
}

TEST(SupervisorPlan, EnabledOutputsWithTheirOptionsAndSecretsMasked)
{
    auto config = blank_config();
    config->app_type = 2;
    config->rtsp_server_enabled = 1;
    config->audio_enabled = 1;
    config->transcoding_enabled = 1;
    config->stream2_rtmp_enabled = 1;
    strcpy(config->stream2_rtmp_url, "rtmp://127.0.0.1/live");
    strcpy(config->stream2_rtmp_key, "s3cret-key");
    config->stream_srt_enabled = 1;
    strcpy(config->stream_srt_url, "srt://127.0.0.1:9000?passphrase=hunter22hunter");
    auto plan = supervisor_plan(*config, PlanOptions());
    std::vector<std::string> expected = {
        "daemon: ./control-daemon",
        "outputs: ./portwarden --audio --transcode",
        "outputs: ./flvcaster --stream1=0 --url= --key=*** --stream2=1 --url2=rtmp://127.0.0.1/live --key2=*** "
        "--trans",
        "outputs: ./tsforward --type 2 --transcoded | srt-live-transmit file://con ***",
        "outputs: ./ws-video-server 2",
    };
    EXPECT_EQ(lines(plan), expected);
    // The programs themselves get the real values.
    EXPECT_EQ(plan[2].args[6], "--key2=s3cret-key");
    EXPECT_EQ(plan[3].consumer[2], "srt://127.0.0.1:9000?passphrase=hunter22hunter");
}

TEST(SupervisorPlan, SrtWithoutUrlAndDisabledOutputsRunNothing)
{
    auto config = blank_config();
    config->app_type = 9;
    config->stream_srt_enabled = 1; // no URL: nowhere to send to
    config->stream_rtmp_enabled = 0;
    strcpy(config->stream_rtmp_url, "rtmp://127.0.0.1/live");
    auto plan = supervisor_plan(*config, PlanOptions());
    std::vector<std::string> expected = {
        "daemon: ./control-daemon",
        "cams: ./picam-client --dst-host 127.0.0.1 --dst-port 5000",
        "outputs: ./ws-video-server 9",
    };
    EXPECT_EQ(lines(plan), expected);
}

TEST(SupervisorPlan, TranscoderRunsForEveryCameraButThePiCamera)
{
    struct Case {
        int app_type;
        std::string transcoder;
        std::string last; // the plan's last line
    } cases[] = {
        {4, "./transcoder", "bin: ./transcoder"},
        {0, "/usr/local/bin/transcoder", "bin: transcoder"},
        {9, "./transcoder", "outputs: ./ws-video-server 9"},
        {4, "", "outputs: ./ws-video-server 4"},
    };
    for (const Case &c : cases) {
        auto config = blank_config();
        config->app_type = static_cast<uint8_t>(c.app_type);
        PlanOptions o;
        o.transcoder = c.transcoder;
        auto plan = supervisor_plan(*config, o);
        EXPECT_EQ(lines(plan).back(), c.last) << c.app_type << " " << c.transcoder;
        if (plan.back().name == "transcoder") {
            EXPECT_EQ(plan.back().exe, c.transcoder[0] == '/' ? c.transcoder : "");
        }
    }
}

TEST(SupervisorPlan, SecretsAreMaskedWholeUnlessTheyFollowAnOptionName)
{
    auto config = blank_config();
    config->app_type = 2;
    config->stream_rtmp_enabled = 1;
    strcpy(config->stream_rtmp_key, "--key=in-key");
    config->stream_srt_enabled = 1;
    strcpy(config->stream_srt_url, "--srt://user:hunter2@127.0.0.1:9000?latency=200");
    auto plan = supervisor_plan(*config, PlanOptions());
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(describe_command(plan[1]),
              "./flvcaster --stream1=1 --url= --key=*** --stream2=0 --url2= --key2=*** --fakeaudio");
    EXPECT_EQ(describe_command(plan[2]), "./tsforward --type 2 | srt-live-transmit file://con ***");
    EXPECT_EQ(secret_values(plan[1]), std::vector<std::string>{"--key=in-key"});
    EXPECT_EQ(secret_values(plan[2]),
              std::vector<std::string>{"--srt://user:hunter2@127.0.0.1:9000?latency=200"});
}

} // namespace
