#include "picam_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write(const char *path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

const char *const kAllKeys =
    "# Dyplex config file\r\n\r\n"
    "mode=3D\r\nmode3d=sbs\r\ncamera_number=1\r\nvideo_width=1920\r\nvideo_height=1080\r\nvideo_fps=30\r\n"
    "iso=400\r\nflicker=50hz\r\nwb=sun\r\neffect=negative\r\nmetering=spot\r\nexposure=night\r\n"
    "video_bitrate=4000000\r\nprofile=high\r\nlevel=4.2\r\ncam_swap=1\r\nhflip=1\r\nvflip=0\r\n"
    "decimate=1\r\nsensor_width=2592\r\nsensor_height=1944\r\nsensor_mode=4\r\ncolorfx_u=128\r\n"
    "colorfx_v=64\r\nvstab=1\r\nev=-3\r\nshow_preview=1\r\npreview_opacity=50\r\nmjpeg_enabled=0\r\n"
    "mjpeg_addr=127.0.0.1:6000\r\nmjpeg_transport=1\r\n";

TEST(PicamConfig, FileReadsBackToTheSameTextInItsKeyOrder)
{
    write("/tmp/dyplex.conf", kAllKeys);
    PiCameraConfig c;
    ASSERT_EQ(picam_config_load(&c, "/tmp/dyplex.conf"), 0);
    EXPECT_EQ(picam_config_text(&c), kAllKeys);
    EXPECT_EQ(c.ev, -3);
    EXPECT_EQ(c.video_bitrate, 4000000);
    EXPECT_STREQ(c.mjpeg_addr, "127.0.0.1:6000");
}

TEST(PicamConfig, FlagsTextsDefaultsAndUnknownKeys)
{
    write("/tmp/dyplex.conf",
          "video_width=0\nvideo_height=0\nhflip=7\nvflip=-2\nwb=abcdefghijklmnopqrstuvwxyz\n"
          "no_such_key=5\n[section]\niso=800\n");
    PiCameraConfig c;
    ASSERT_EQ(picam_config_load(&c, "/tmp/dyplex.conf"), 0);
    EXPECT_EQ(c.video_width, 1280);
    EXPECT_EQ(c.video_height, 720);
    EXPECT_EQ(c.hflip, 1);
    EXPECT_EQ(c.vflip, 1);
    EXPECT_STREQ(c.wb, "abcdefghijklmnopqrs"); // cut to its 20 bytes
    EXPECT_EQ(c.iso, 0);                        // keys live outside any section
}

TEST(PicamConfig, MissingFileLeavesZeroesAndTheDefaultSize)
{
    PiCameraConfig c;
    memset(&c, 0x5a, sizeof c);
    EXPECT_EQ(picam_config_load(&c, "/tmp/no-such-dyplex.conf"), -1);
    EXPECT_EQ(c.video_width, 1280);
    EXPECT_EQ(c.video_height, 720);
    EXPECT_EQ(c.video_fps, 0);
    EXPECT_STREQ(c.mjpeg_addr, "");
}

TEST(PicamConfig, SaveReplacesTheFileOrReportsFailure)
{
    write("/tmp/dyplex.conf", kAllKeys);
    PiCameraConfig c;
    picam_config_load(&c, "/tmp/dyplex.conf");
    c.video_fps = 25;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(picam_config_save(&c, "/boot/dyplex.conf"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Saving config\nCamera config saved\n");
    EXPECT_EQ(slurp("/boot/dyplex.conf"), picam_config_text(&c));
    EXPECT_NE(access("/boot/dyplex.conf.tmp", F_OK), 0);
    // The remount steps ran around the write (the stand-ins log them).
    std::string log = slurp(getenv("STANDIN_LOG"));
    EXPECT_NE(log.find("mount -o rw,remount /boot\numount /boot\nmount /boot\n"), std::string::npos) << log;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(picam_config_save(&c, "/boot/no-such-dir/dyplex.conf"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Saving config\nFailed to save camera config\n");
}

TEST(PicamConfig, AnswerAndTelemetryText)
{
    write("/tmp/dyplex.conf", kAllKeys);
    PiCameraConfig c;
    picam_config_load(&c, "/tmp/dyplex.conf");
    EXPECT_EQ(picam_config_answer(&c, {2, 3}),
              "\x07,resolution=1920x1080,fps=30,iso=400,wb=sun,exposure=night,bitrate=4000000,ev=-3,"
              "camera_detected=1,cams_d=2,cams_s=3,mode=3D,mode3d=sbs,camera_number=1,flicker=50hz,"
              "effect=negative,metering=spot,profile=high,level=4.2,cam_swap=1,hflip=1,vflip=0,decimate=1,"
              "sensor_res=2592x1944,smode=4,colorfx_u=128,colorfx_v=64,vstab=1,show_preview=1,"
              "preview_opacity=50,mjpg_enable=0,mjpg_addr=127.0.0.1:6000,mjpg_transport=1");
    const std::string main = "\x07,resolution=1920x1080,fps=30,iso=400,wb=sun,exposure=night,bitrate=4000000,ev=-3,";
    EXPECT_EQ(picam_telemetry_text(&c, "", ""), main);
    EXPECT_EQ(picam_telemetry_text(&c, "/media/DCIM/a.jpg", "/media/DCIM/a-preview.jpg"),
              main + "shot_file=/media/DCIM/a.jpg,preview_file=/media/DCIM/a-preview.jpg");
    EXPECT_EQ(picam_telemetry_text(&c, "failed", "failed"), main + "shot_file=failed,preview_file=failed");
}

struct UpdateCase {
    const char *param, *value, *value2;
    PicamUpdate result;
    const char *log;
    std::string (*field)(const PiCameraConfig &);
    const char *expected;
};

#define FIELD(expr) [](const PiCameraConfig &c) { return std::string(expr); }
#define NUMBER(expr) [](const PiCameraConfig &c) { return std::to_string(expr); }

const UpdateCase update_cases[] = {
    {"mode", "3D", "tb", PicamUpdate::restart, "Set Camera mode 3D (tb)\n", FIELD(c.mode + std::string("/") + c.mode3d), "3D/tb"},
    {"camera_number", "1", "", PicamUpdate::restart, "Set Camera number 1\n", NUMBER(c.camera_number), "1"},
    {"resolution", "640", "480", PicamUpdate::restart, "Set video resolution 640x480\n",
     FIELD(std::to_string(c.video_width) + "x" + std::to_string(c.video_height)), "640x480"},
    {"fps", "25", "", PicamUpdate::restart, "Set video FPS 25\n", NUMBER(c.video_fps), "25"},
    {"iso", "800", "", PicamUpdate::restart, "Set ISO 800\n", NUMBER(c.iso), "800"},
    {"flicker", "60hz", "", PicamUpdate::restart, "Set flicker 60hz\n", FIELD(c.flicker), "60hz"},
    {"wb", "cloud", "", PicamUpdate::restart, "Set WB cloud\n", FIELD(c.wb), "cloud"},
    {"effect", "sketch", "", PicamUpdate::restart, "Set Image Effect sketch\n", FIELD(c.effect), "sketch"},
    {"metering", "matrix", "", PicamUpdate::restart, "Set Metering mode matrix\n", FIELD(c.metering), "matrix"},
    {"exposure", "sports", "", PicamUpdate::restart, "Set Exposure sports\n", FIELD(c.exposure), "sports"},
    {"bitrate", "3000000", "", PicamUpdate::restart, "Set video bitrate 3000000\n", NUMBER(c.video_bitrate), "3000000"},
    {"profile", "main", "", PicamUpdate::restart, "Set H264 Profile main\n", FIELD(c.profile), "main"},
    {"level", "4", "", PicamUpdate::restart, "Set H264 Level 4\n", FIELD(c.level), "4"},
    {"cam_swap", "3", "", PicamUpdate::restart, "Set camera swap 1\n", NUMBER(c.cam_swap), "1"},
    {"hflip", "1", "", PicamUpdate::restart, "Set camera hflip 1\n", NUMBER(c.hflip), "1"},
    {"vflip", "1", "", PicamUpdate::restart, "Set camera vflip 1\n", NUMBER(c.vflip), "1"},
    {"decimate", "1", "", PicamUpdate::restart, "Set camera decimate 1\n", NUMBER(c.decimate), "1"},
    {"sensor_resolution", "2592", "1944", PicamUpdate::save, "Set camera sensor resolution 2592x1944\n",
     FIELD(std::to_string(c.sensor_width) + "x" + std::to_string(c.sensor_height)), "2592x1944"},
    {"colorfx", "128", "200", PicamUpdate::restart, "Set camera color FX U/V 128/200\n",
     FIELD(std::to_string(c.colorfx_u) + "/" + std::to_string(c.colorfx_v)), "128/200"},
    {"vstab", "1", "", PicamUpdate::restart, "Set vstab 1\n", NUMBER(c.vstab), "1"},
    {"ev", "-10", "", PicamUpdate::restart, "Set EV -10\n", NUMBER(c.ev), "-10"},
    {"show_preview", "1", "", PicamUpdate::restart, "Set Show preview 1\n", NUMBER(c.show_preview), "1"},
    {"preview_opacity", "80", "", PicamUpdate::restart, "Set Preview opacity 80\n", NUMBER(c.preview_opacity), "80"},
    {"mjpg_enable", "1", "", PicamUpdate::restart, "Set MJPEG enabled 1\n", NUMBER(c.mjpeg_enabled), "1"},
    {"mjpg_addr", "127.0.0.1:7000", "1", PicamUpdate::save_exit, "Set MJPEG addr 127.0.0.1:7000\nSet MJPEG transport TCP\n",
     FIELD(c.mjpeg_addr + std::string("/") + std::to_string(c.mjpeg_transport)), "127.0.0.1:7000/1"},
    {"mjpg_addr", "127.0.0.1:7000", "0", PicamUpdate::save_exit, "Set MJPEG addr 127.0.0.1:7000\nSet MJPEG transport UDP\n",
     FIELD(c.mjpeg_addr + std::string("/") + std::to_string(c.mjpeg_transport)), "127.0.0.1:7000/0"},
    {"sensor_mode", "5", "", PicamUpdate::restart, "Set Sensor mode 5\n", NUMBER(c.sensor_mode), "5"},
    // Refused or unknown: nothing changes.
    {"wb", "sun\r\nhflip=1", "", PicamUpdate::unknown, "Camera setting wb refused: line break in its value\n", FIELD(c.wb), ""},
    {"no_such_param", "1", "", PicamUpdate::unknown, "", NUMBER(c.hflip), "0"},
};

TEST(PicamConfig, UpdatesSetTheirFieldsAndLogTheirLines)
{
    for (const UpdateCase &u : update_cases) {
        PiCameraConfig c{};
        testing::internal::CaptureStderr();
        PicamUpdate result = picam_config_update(&c, u.param, u.value, u.value2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), u.log) << u.param;
        EXPECT_EQ(result, u.result) << u.param;
        EXPECT_EQ(u.field(c), u.expected) << u.param;
    }
}

} // namespace
