#include "picam_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Words = std::vector<std::string>;

PiCameraConfig plain_config()
{
    PiCameraConfig c{};
    c.video_width = 1280;
    c.video_height = 720;
    c.video_fps = 30;
    return c;
}

TEST(PicamCapture, PlainH264Capture)
{
    EXPECT_EQ(raspivid_argv(plain_config(), 1),
              (Words{"../bin/raspivid", "-t", "0", "-cs", "0", "-w", "1280", "-h", "720", "-fps", "30", "--ev", "0",
                     "--nopreview", "--spstimings", "--inline", "--flush", "-o", "-"}));
}

TEST(PicamCapture, EveryOptionInItsPlace)
{
    PiCameraConfig c = plain_config();
    snprintf(c.mode, sizeof c.mode, "3D");
    snprintf(c.mode3d, sizeof c.mode3d, "sbs");
    c.camera_number = 1;
    c.cam_swap = c.hflip = c.vflip = c.decimate = c.vstab = c.show_preview = 1;
    c.iso = 400;
    snprintf(c.flicker, sizeof c.flicker, "50hz");
    snprintf(c.wb, sizeof c.wb, "sun");
    snprintf(c.effect, sizeof c.effect, "negative");
    snprintf(c.metering, sizeof c.metering, "spot");
    snprintf(c.exposure, sizeof c.exposure, "night");
    c.colorfx_u = 0;
    c.colorfx_v = 64;
    c.sensor_mode = 4;
    c.video_bitrate = 4000000;
    c.ev = -3;
    c.preview_opacity = 50;
    snprintf(c.profile, sizeof c.profile, "high");
    snprintf(c.level, sizeof c.level, "4.2");
    c.sensor_width = 2592;
    c.sensor_height = 1944;
    EXPECT_EQ(raspivid_argv(c, 2),
              (Words{"../bin/raspivid", "-t", "0", "--stereo", "sbs", "-fs", "-cs", "1", "--3dswap", "-cs", "1",
                     "--hflip", "--vflip", "--decimate", "-w", "1280", "-h", "720", "-fps", "30", "--ISO", "400",
                     "--flicker", "50hz", "--awb", "sun", "--imxfx", "negative", "--metering", "spot", "--exposure",
                     "night", "--colfx", "0:64", "--mode", "4", "--bitrate", "4000000", "--vstab", "--ev", "-3",
                     "--opacity", "127", "--spstimings", "--inline", "--flush", "-o", "-", "--profile", "high",
                     "--level", "4.2"}));
    EXPECT_EQ(raspistill_argv(c, 2, "/media/DCIM/x.jpg"),
              (Words{"raspistill", "-t", "500", "--nopreview", "--burst", "--stereo", "sbs", "-cs", "1", "--3dswap",
                     "-cs", "1", "--hflip", "--vflip", "--decimate", "--mode", "4", "--colfx", "0:64", "-w", "2592",
                     "-h", "1944", "-o", "/media/DCIM/x.jpg"}));

    // Stereo needs two cameras; MJPEG takes no H.264 options.
    c.mjpeg_enabled = 1;
    Words mjpeg = raspivid_argv(c, 1);
    EXPECT_EQ(mjpeg[3], "-cs");
    EXPECT_EQ(Words(mjpeg.end() - 4, mjpeg.end()), (Words{"-cd", "MJPEG", "-o", "-"}));
    c.sensor_height = 0;
    Words still = raspistill_argv(c, 1, "/p.jpg");
    EXPECT_EQ(Words(still.end() - 4, still.end()), (Words{"--colfx", "0:64", "-o", "/p.jpg"}));
}

TEST(PicamCapture, HostileTextsStayOneArgumentEach)
{
    PiCameraConfig c = plain_config();
    snprintf(c.wb, sizeof c.wb, "a; touch /tmp/x");
    snprintf(c.profile, sizeof c.profile, "$(id) `id`");
    Words w = raspivid_argv(c, 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), "a; touch /tmp/x"), 1);
    EXPECT_EQ(std::count(w.begin(), w.end(), "$(id) `id`"), 1);
    EXPECT_EQ(w.size(), raspivid_argv(plain_config(), 1).size() + 4);
}

TEST(PicamCapture, CameraCounts)
{
    int supported = -1, detected = -1;
    parse_camera_counts("supported=2 detected=1\n", &supported, &detected);
    EXPECT_EQ(supported, 2);
    EXPECT_EQ(detected, 1);
    parse_camera_counts("detected=2 libcamera_interfaces=0 supported=3", &supported, &detected);
    EXPECT_EQ(supported, 3);
    EXPECT_EQ(detected, 2);
    parse_camera_counts("", &supported, &detected);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(detected, 0);
}

TEST(PicamCapture, PhotosOfOneSecondGetTheirOwnNames)
{
    mkdir("/tmp/DCIM", 0700);
    tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    time_t now = mktime(&t);
    std::string shot, preview;
    shot_paths("/tmp/DCIM", now, &shot, &preview);
    EXPECT_EQ(shot, "/tmp/DCIM/2026-12-14_09-05-07.jpg");
    EXPECT_EQ(preview, "/tmp/DCIM/2026-12-14_09-05-07-preview.jpg");
    std::ofstream(shot) << "x";
    shot_paths("/tmp/DCIM", now, &shot, &preview);
    EXPECT_EQ(shot, "/tmp/DCIM/2026-12-14_09-05-07-2.jpg");
    EXPECT_EQ(preview, "/tmp/DCIM/2026-12-14_09-05-07-2-preview.jpg");
    std::ofstream(preview) << "x";
    shot_paths("/tmp/DCIM", now, &shot, &preview);
    EXPECT_EQ(shot, "/tmp/DCIM/2026-12-14_09-05-07-3.jpg");
}

} // namespace
