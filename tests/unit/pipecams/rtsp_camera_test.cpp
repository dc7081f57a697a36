#include "rtsp_camera.h"

#include <gtest/gtest.h>

#include <string.h>

TEST(RtspCamera, LoggedUrlHidesOnlyThePasswordOfItsUserPart)
{
    struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"rtsp://admin:s3cret@10.0.0.5:554/stream1", "rtsp://admin:********@10.0.0.5:554/stream1"},
        {"rtsp://admin:p@ss@cam/live", "rtsp://admin:********@cam/live"},
        {"rtsp://admin@cam/live", "rtsp://admin@cam/live"},
        {"rtsp://cam:554/live?user=a@b", "rtsp://cam:554/live?user=a@b"},
        {"rtsp://cam/live", "rtsp://cam/live"},
        {"not a url", "not a url"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rtsp_url_for_log(c.url), c.shown) << c.url;
}

TEST(RtspCamera, DiscoveredUrlMustBeAPlainRtspUrl)
{
    EXPECT_TRUE(rtsp_url_acceptable("rtsp://192.168.1.64:554/onvif1?a=b&c"));
    EXPECT_TRUE(rtsp_url_acceptable("rtsps://cam/x"));
    for (const char *bad : {"", "http://cam/x", "rtsp://cam/ x", "rtsp://cam/x\n", "rtsp://cam/\x7f", "file:///etc"})
        EXPECT_FALSE(rtsp_url_acceptable(bad)) << bad;
}

TEST(RtspCamera, PipelineKeepsEachValueOneQuotedArgument)
{
    std::vector<std::string> argv = rtsp_pipeline_argv("rtsp://cam/a b", "us\"er", "p\\w;$(id)");
    ASSERT_EQ(argv.size(), 17u);
    EXPECT_EQ(argv[4], "location=\"rtsp://cam/a b\"");
    EXPECT_EQ(argv[5], "user-id=\"us\\\"er\"");
    EXPECT_EQ(argv[6], "user-pw=\"p\\\\w;$(id)\"");
}

TEST(RtspCamera, ConfigTextRoundTripsThroughTheFile)
{
    RtspCameraConfig &c = rtsp_config();
    memset(&c, 0, sizeof c);
    snprintf(c.rtsp_url, sizeof c.rtsp_url, "rtsp://cam/live");
    snprintf(c.rtsp_username, sizeof c.rtsp_username, "viewer");
    snprintf(c.rtsp_password, sizeof c.rtsp_password, "p\"w;$(id)");
    c.onvif_enabled = 1;
    snprintf(c.onvif_addr, sizeof c.onvif_addr, "192.168.1.64");
    std::string text = rtsp_config_text(c);
    EXPECT_EQ(text, "# RTSP config file\r\n\r\nrtsp_url=rtsp://cam/live\r\nrtsp_username=viewer\r\n"
                    "rtsp_password=p\"w;$(id)\r\nonvif_enabled=1\r\nonvif_addr=192.168.1.64\r\n"
                    "onvif_username=\r\nonvif_password=\r\n");
    FILE *f = fopen("/tmp/rtsp-roundtrip.conf", "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fputs("unknown=1\r\n[section]\r\nrtsp_url=ignored\r\n", f);
    fclose(f);
    ASSERT_EQ(rtsp_config_load("/tmp/rtsp-roundtrip.conf"), 0);
    EXPECT_EQ(rtsp_config_text(rtsp_config()), text);
    EXPECT_EQ(rtsp_config_load("/tmp/no-such.conf"), -1);
    EXPECT_STREQ(rtsp_config().rtsp_url, "");
}

TEST(RtspCamera, ValuesLongerThan254CharactersAreCut)
{
    std::string long_url = "rtsp://cam/" + std::string(400, 'a');
    FILE *f = fopen("/tmp/rtsp-long.conf", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "rtsp_url=%s\r\n", long_url.c_str());
    fclose(f);
    ASSERT_EQ(rtsp_config_load("/tmp/rtsp-long.conf"), 0);
    EXPECT_EQ(std::string(rtsp_config().rtsp_url), long_url.substr(0, 254));
}
