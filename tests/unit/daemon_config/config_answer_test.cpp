/*
 * Checks config_answer, which appends to a caller's string one JSON object for a named settings
 * section, built from the loaded record, files under /run/orvanta, the board model file and
 * command output. SetUp removes the copy and the interface address files, writes a known board
 * model, deletes every fixture output and reloads, so each test starts from an all-zero record.
 * answer runs one section with stderr captured and returns only the text. Tests then change the
 * record, the files or the fixture outputs, and either compare the exact text or parse it with
 * cJSON to read members back.
 */
#include "config.h"
#include "config_answer.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

// The board model file; SetUp and the hostile test overwrite it, and the info section's
// board_model member shows its content.
const char *const kModel = "/sys/firmware/devicetree/base/model";

// Directory for the fixture outputs: the STANDIN_FIXTURES environment variable when set, else a
// fixed directory under /tmp.
std::string fixtures()
{
    const char *dir = getenv("STANDIN_FIXTURES");
    return dir ? dir : "/tmp/standin-fixtures";
}

// Writes out to <dir>/<name>.out, where name is a command and its arguments joined by dots, such
// as tvservice.-m.CEA; mkdir's result is ignored, so an existing directory is no failure. The
// display and zerotier answers in these tests show this text.
void standin_answer(const std::string &name, const std::string &out)
{
    mkdir(fixtures().c_str(), 0755);
    write_file(fixtures() + "/" + name + ".out", out);
}

void clear_standin_answers()
{
    // Each fixture name these tests write; unlink on a missing file fails and is ignored, so this
    // runs both before and after a test.
    for (const char *name : {"tvservice.-s", "tvservice.-m.CEA", "tvservice.-m.DMT", "zerotier-cli.info",
                             "zerotier-cli.listnetworks"})
        unlink((fixtures() + "/" + name + ".out").c_str());
}

// The section's text alone, starting from an empty string; StderrCapture keeps the call's log
// output out of the test output while it lives.
std::string answer(const char *section)
{
    StderrCapture quiet;
    std::string text;
    config_answer(section, text);
    return text;
}

// Space free to unprivileged users under path in units of 10^6 bytes, as the recording section
// reports it: fragment size times available blocks, divided down, e.g. 4096 × 500000 = 2048000000
// bytes gives 2048. The cast widens before the multiply.
unsigned long long free_mb(const char *path)
{
    struct statvfs fs;
    EXPECT_EQ(statvfs(path, &fs), 0);
    return (unsigned long long)fs.f_frsize * fs.f_bavail / 1000000ull;
}

class ConfigAnswer : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdir's result is ignored when the directory exists; the unlinks leave config_load no
        // copy and each address lookup no file.
        mkdir("/run/orvanta", 0755);
        unlink("/run/orvanta/config.conf");
        for (const char *ip : {"/run/orvanta/.ip", "/run/orvanta/wifi0.ip", "/run/orvanta/wlan0.ip"})
            unlink(ip);
        // Written with a trailing NUL byte, which the expected board_model leaves out, so the
        // answer stops the model text at the NUL.
        write_file(kModel, std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
        clear_standin_answers();
        StderrCapture quiet;
        config_load(); // no file: an all-zero record
    }
    // Fixture outputs are removed again so none reaches a later test.
    void TearDown() override { clear_standin_answers(); }
};

TEST_F(ConfigAnswer, EverySectionOfAZeroConfiguration)
{
    // Built at run time because free0 and free1 come from the host's /mnt and /media, read just
    // before the answers.
    std::string recording = "{\"cmd\":\"config_answer\",\"enabled\":0,\"place\":0,\"free0\":" +
                            std::to_string(free_mb("/mnt")) + ",\"free1\":" + std::to_string(free_mb("/media")) +
                            ",\"gpio\":0,\"gpio2\":0,\"gpio3\":0}";
    // With no tvservice output the display section still gives output CVBS, scan i and empty mode
    // lists. Section names match exactly: an unknown name, an empty one and Info in another case
    // each give the cmd member alone.
    const std::pair<const char *, std::string> cases[] = {
        {"info", "{\"cmd\":\"config_answer\",\"board_model\":\"Raspberry Pi 4 Model B Rev 1.4\",\"app_type\":0,"
                 "\"app_version\":\"0.8.19\",\"device_name\":\"\"}"},
        {"ethernet", "{\"cmd\":\"config_answer\",\"enabled\":0,\"ip\":\"\",\"mask\":\"\"}"},
        {"wifi", "{\"cmd\":\"config_answer\",\"sys_country\":\"\",\"ap_iface\":\"\",\"ap_ssid\":\"\",\"ap_psk\":\"\","
                 "\"ap_mode\":0,\"ap_channel\":0,\"ap_country\":\"\",\"ap_ip\":\"\",\"wifi_iface\":\"\","
                 "\"wifi_ssid\":\"\",\"wifi_psk\":\"\",\"wifi_ip\":\"\",\"wifi_s_enabled\":0,\"wifi_s_addr\":\"\","
                 "\"wifi_s_mask\":\"\",\"camera_iface\":\"\",\"camera_ssid\":\"\",\"camera_psk\":\"\","
                 "\"camera_ip\":\"\"}"},
        {"camera", "{\"cmd\":\"config_answer\",\"enabled\":0,\"camera_params\":\"\"}"},
        {"display", "{\"cmd\":\"config_answer\",\"enabled\":0,\"vflip\":0,\"hflip\":0,\"osd\":0,\"osd_borders\":0,"
                    "\"daspect\":0,\"dsmooth\":0,\"dualhdmi\":0,\"tft_dsp\":0,\"tft_model\":0,\"state\":0,"
                    "\"family\":\"\",\"aspect\":\"\",\"size\":\"\",\"rate\":0,\"output\":\"CVBS\",\"scan\":\"i\","
                    "\"cea_modes\":[],\"dmt_modes\":[]}"},
        {"streaming", "{\"cmd\":\"config_answer\",\"udp_enabled\":0,\"udp_clients\":\"\",\"udp_blocksize\":0,"
                      "\"rtsp_enabled\":0,\"rtmp_enabled\":0,\"rtmp_url\":\"\",\"rtmp_key\":\"\","
                      "\"rtmp2_enabled\":0,\"rtmp2_url\":\"\",\"rtmp2_key\":\"\",\"srt_enabled\":0,\"srt_url\":\"\"}"},
        {"recording", recording},
        {"video", "{\"cmd\":\"config_answer\",\"transcoding_enabled\":0,\"transcoding_bitrate\":0,"
                  "\"resize_enabled\":0,\"resize_width\":0,\"resize_height\":0,\"audio_enabled\":0,"
                  "\"audio_bitrate\":0,\"audio_dst\":0,\"autogain_enabled\":0,\"audio_volume\":0}"},
        {"rc", "{\"cmd\":\"config_answer\",\"enabled\":0,\"rc1_mode\":\"\",\"rc2_mode\":\"\"}"},
        {"gimbal", "{\"cmd\":\"config_answer\",\"move_type\":0,\"rc_pan\":0,\"rc_tilt\":0,\"rc_roll\":0,"
                   "\"app_pan\":0,\"app_tilt\":0,\"app_roll\":0}"},
        {"automovement", "{\"cmd\":\"config_answer\",\"enabled\":0,\"smooth\":0,\"smooth_speed\":0,\"list\":\"\"}"},
        {"zerotier", "{\"cmd\":\"config_answer\",\"enabled\":0,\"autojoin\":0,\"netid\":\"\",\"info\":\"\","
                     "\"networks\":\"\"}"},
        {"system", "{\"cmd\":\"config_answer\",\"fs_rw\":0,\"make_preview\":0}"},
        {"nothing", "{\"cmd\":\"config_answer\"}"},
        {"", "{\"cmd\":\"config_answer\"}"},
        {"Info", "{\"cmd\":\"config_answer\"}"},
    };
    // The section name is streamed on failure to show which case broke.
    for (const auto &c : cases)
        EXPECT_EQ(answer(c.first), c.second) << c.first;
}

TEST_F(ConfigAnswer, AppendsToTheCallersText)
{
    // A non-empty start shows the object goes after the existing text rather than over it.
    std::string text = "x";
    StderrCapture quiet;
    config_answer("system", text);
    EXPECT_EQ(text, "x{\"cmd\":\"config_answer\",\"fs_rw\":0,\"make_preview\":0}");
}

// Members of one answer as decoded by a JSON parser; the answer must parse.
struct Parsed {
    // cJSON_ParseWithLength gives null for text that is not valid JSON, which each test asserts
    // against before reading members.
    explicit Parsed(const std::string &text) : json(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~Parsed() { cJSON_Delete(json); }
    std::string text(const char *name) const
    {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
        // A member that is missing or not a string reads as <missing>, so it cannot equal an
        // expected text.
        return cJSON_IsString(item) ? item->valuestring : "<missing>";
    }
    double number(const char *name) const
    {
        const cJSON *item = cJSON_GetObjectItemCaseSensitive(json, name);
        // A member that is missing or not a number reads as -1.
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
    cJSON *json;
};

TEST_F(ConfigAnswer, HostileTextsStillParseAndReadBackUnchanged)
{
    ConfigRecord *c = config_get();
    // Holds a quote, a backslash, a tab and a closing brace, so an unescaped copy would end the
    // string early and add a member x, and the parse or the read back would fail.
    const std::string hostile = "a\"b\\c\t}\",\"x\":\"";
    for (const char *key : {"device_name", "ap_ssid", "camera_psk", "stream_rtmp_key", "stream_srt_url",
                            "automove_list", "zerotier_netid", "rc1_mode"})
        ASSERT_EQ(config_set_text(c, key, hostile.data(), hostile.size()), 0) << key;
    // ap_iface int makes ap_ip come from wifi0.ip, written below.
    config_set_text(c, "ap_iface", "int", 3);
    c->app_type = 13;
    c->ap_channel = -1;
    write_file("/run/orvanta/wifi0.ip", "192.0.2.1\n");
    // A model with a quote and a backslash and no trailing NUL; board_model must read back
    // unchanged.
    write_file(kModel, "Board \"Q\"\\");
    standin_answer("zerotier-cli.info", "200 info 89e92ceee5 1.10.2 ONLINE\n");
    // Network list output with quotes and a tab inside a line; the networks member must carry them
    // through escaped.
    standin_answer("zerotier-cli.listnetworks",
                   "200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <ZT assigned ips>\n"
                   "200 listnetworks 8056c2e21c000001 \"home\"\tnet 02:aa OK PRIVATE zt0 10.147.17.5/24\n");

    Parsed info(answer("info"));
    ASSERT_TRUE(info.json);
    EXPECT_EQ(info.text("board_model"), "Board \"Q\"\\");
    EXPECT_EQ(info.text("device_name"), hostile);
    EXPECT_EQ(info.number("app_type"), 13);

    Parsed wifi(answer("wifi"));
    ASSERT_TRUE(wifi.json);
    EXPECT_EQ(wifi.text("ap_ssid"), hostile);
    EXPECT_EQ(wifi.text("camera_psk"), hostile);
    EXPECT_EQ(wifi.text("ap_ip"), "192.0.2.1\n"); // the file's line end stays
    EXPECT_EQ(wifi.text("wifi_ip"), "");
    EXPECT_EQ(wifi.number("ap_channel"), -1);

    Parsed streaming(answer("streaming"));
    ASSERT_TRUE(streaming.json);
    EXPECT_EQ(streaming.text("rtmp_key"), hostile);
    EXPECT_EQ(streaming.text("srt_url"), hostile);

    // These two sections are only checked for parsing, since automove_list and rc1_mode hold the
    // hostile text.
    for (const char *section : {"automovement", "rc"}) {
        Parsed p(answer(section));
        ASSERT_TRUE(p.json) << section;
    }
    std::string automovement = answer("automovement");
    EXPECT_EQ(automovement.substr(automovement.size() - 2), "\"}"); // the list closes the object

    Parsed zerotier(answer("zerotier"));
    ASSERT_TRUE(zerotier.json);
    EXPECT_EQ(zerotier.text("netid"), hostile);
    EXPECT_EQ(zerotier.text("info"), "200 info 89e92ceee5 1.10.2 ONLINE\n");
    // The tab is found inside the decoded value, so it was escaped on the way out and restored by
    // the parser.
    EXPECT_NE(zerotier.text("networks").find("\"home\"\tnet"), std::string::npos);
}

TEST_F(ConfigAnswer, InterfaceAddressesFollowTheSelectors)
{
    ConfigRecord *c = config_get();
    // Three selectors: int reads wifi0.ip, ext reads wlan0.ip, and wlan0 reads the .ip file, as
    // camera_ip shows.
    config_set_text(c, "ap_iface", "int", 3);
    config_set_text(c, "wifi_iface", "ext", 3);
    config_set_text(c, "camera_iface", "wlan0", 5); // a system name, no selector
    write_file("/run/orvanta/wifi0.ip", "192.0.2.1");
    // Longer than the address member holds, so the text is cut by length, not at the slash or the
    // blank.
    write_file("/run/orvanta/wlan0.ip", "198.51.100.200/24 and more text");
    write_file("/run/orvanta/.ip", "203.0.113.9");
    Parsed wifi(answer("wifi"));
    ASSERT_TRUE(wifi.json);
    EXPECT_EQ(wifi.text("ap_ip"), "192.0.2.1");
    EXPECT_EQ(wifi.text("wifi_ip"), "198.51.100.200/24 a"); // the first 19 bytes
    EXPECT_EQ(wifi.text("camera_ip"), "203.0.113.9");
}

TEST_F(ConfigAnswer, SecretSectionsAreNotLogged)
{
    ConfigRecord *c = config_get();
    // Secrets for the wifi and streaming sections; the answers must carry them while the log
    // capture below must not see them.
    config_set_text(c, "wifi_psk", "psk-secret", 10);
    config_set_text(c, "stream_srt_url", "srt://h:1?passphrase=srt-secret", 31);
    config_set_text(c, "device_name", "Box", 3);
    StderrCapture log;
    std::string text;
    config_answer("wifi", text);
    config_answer("streaming", text);
    config_answer("info", text);
    std::string logged = log.text();
    EXPECT_NE(text.find("psk-secret"), std::string::npos);
    EXPECT_NE(text.find("srt-secret"), std::string::npos);
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    // The info section is logged in full after config_content, so logging itself is on and only
    // sections with secrets stay out.
    EXPECT_NE(logged.find("config_content: {\"cmd\":\"config_answer\",\"board_model\""), std::string::npos);
}

// Mode numbers come out in the order listed, 1, 16, 4, with the (prefer) and (native) markers
// passed over.
const char *const kCeaModes =
    "Group CEA has 3 modes:\n"
    "           mode 1: 640x480 @ 60Hz 4:3, clock:25MHz progressive \n"
    "  (prefer) mode 16: 1920x1080 @ 60Hz 16:9, clock:148MHz progressive \n"
    "  (native) mode 4: 1280x720 @ 60Hz 16:9, clock:74MHz progressive \n";

// Only the first mode line is whole: mode x;id and a bare mode line are left out, giving the list
// [82].
const char *const kDmtModes =
    "Group DMT has 2 modes:\n"
    "           mode 82: 1920x1080 @ 60Hz 16:9, clock:148MHz progressive \n"
    "           mode x;id: 1x1 @ 1Hz\n"
    "           mode\n";

// The display members after the ten settings.
std::string display_tail(const std::string &text)
{
    // Everything from the state member on; without one the whole text is returned so the failure
    // message shows it.
    size_t at = text.find("\"state\"");
    return at == std::string::npos ? text : text.substr(at);
}

TEST_F(ConfigAnswer, DisplayModeFromTvserviceOutput)
{
    standin_answer("tvservice.-m.CEA", kCeaModes);
    standin_answer("tvservice.-m.DMT", kDmtModes);
    // Both mode lists follow the state members in every case and close the object.
    const std::string lists = "\"cea_modes\":[1,16,4],\"dmt_modes\":[82]}";
    // state is the hexadecimal number in decimal: 0x12000a is 1179658. HDMI lines give family and
    // code from the tokens after [HDMI with parentheses dropped, skip two tokens, then take aspect
    // without its ], and the size without its comma; rate is the number after @ rounded, so 59.94
    // gives 60; scan is p only for progressive. Other lines take family, aspect and size from the
    // first three tokens after [ and give output CVBS.
    const std::pair<const char *, std::string> cases[] = {
        {"state 0x12000a [HDMI CEA (16) RGB lim 16:9], 1920x1080 @ 60.00Hz, progressive\n",
         "\"state\":1179658,\"family\":\"CEA\",\"code\":\"16\",\"aspect\":\"16:9\",\"size\":\"1920x1080\","
         "\"rate\":60,\"output\":\"HDMI\",\"scan\":\"p\","},
        {"state 0x120006 [HDMI DMT (82) RGB full 16:9], 1920x1080 @ 59.94Hz, interlaced\n",
         "\"state\":1179654,\"family\":\"DMT\",\"code\":\"82\",\"aspect\":\"16:9\",\"size\":\"1920x1080\","
         "\"rate\":60,\"output\":\"HDMI\",\"scan\":\"i\","},
        {"state 0x40001 [NTSC 4:3], 720x480 @ 60.00Hz, interlaced\n",
         "\"state\":262145,\"family\":\"NTSC\",\"aspect\":\"4:3\",\"size\":\"720x480\",\"rate\":60,"
         "\"output\":\"CVBS\",\"scan\":\"i\","},
        {"state 0x40002 [PAL 16:9], 720x576 @ 50.00Hz, progressive\n",
         "\"state\":262146,\"family\":\"PAL\",\"aspect\":\"16:9\",\"size\":\"720x576\",\"rate\":50,"
         "\"output\":\"CVBS\",\"scan\":\"p\","},
        // Fewer tokens than the composite path reads: empty texts and 0.
        {"state 0x120002 [TV is off]\n",
         "\"state\":1179650,\"family\":\"TV\",\"aspect\":\"is\",\"size\":\"off]\",\"rate\":0,"
         "\"output\":\"CVBS\",\"scan\":\"i\","},
        {"state 0x1 [HDMI\n",
         "\"state\":1,\"family\":\"\",\"code\":\"\",\"aspect\":\"\",\"size\":\"\",\"rate\":0,"
         "\"output\":\"HDMI\",\"scan\":\"i\","},
        {"state 0x1 [HDMI CEA \"q\" a b c\\ d @ nanHz, x\n",
         "\"state\":1,\"family\":\"CEA\",\"code\":\"\\\"q\\\"\",\"aspect\":\"c\\\\\",\"size\":\"d\",\"rate\":0,"
         "\"output\":\"HDMI\",\"scan\":\"i\","},
    };
    // Each answer must also parse, which covers the case whose code holds quotes, whose aspect
    // ends in a backslash and whose nan rate comes out as 0.
    for (const auto &c : cases) {
        standin_answer("tvservice.-s", c.first);
        std::string text = answer("display");
        EXPECT_EQ(display_tail(text), c.second + lists) << c.first;
        Parsed parsed(text);
        EXPECT_TRUE(parsed.json) << text;
    }
}

TEST_F(ConfigAnswer, DisplaySettingsInTheirOrder)
{
    // Ten distinct values show the first ten display members keep this order and these names, e.g.
    // display_keep_aspect as daspect.
    ConfigRecord *c = config_get();
    c->display_enabled = 1;
    c->display_vflip = 2;
    c->display_hflip = 3;
    c->osd_enabled = 4;
    c->osd_borders = 5;
    c->display_keep_aspect = 6;
    c->display_smooth = 7;
    c->enable_second_hdmi = 8;
    c->tft_display_enabled = 9;
    c->tft_display_model = 10;
    const std::string settings =
        "{\"cmd\":\"config_answer\",\"enabled\":1,\"vflip\":2,\"hflip\":3,\"osd\":4,\"osd_borders\":5,"
        "\"daspect\":6,\"dsmooth\":7,\"dualhdmi\":8,\"tft_dsp\":9,\"tft_model\":10,\"state\":";
    EXPECT_EQ(answer("display").substr(0, settings.size()), settings);
}

// A slow tvservice first on PATH: a second display request that arrives
// meanwhile gets the cmd member alone, and the next one the whole section.
TEST_F(ConfigAnswer, OneDisplayAnswerAtATime)
{
    // The script marks that it started, then sleeps one second before printing a composite state
    // line, so the first answer is still running when the second call comes.
    const std::string dir = "/tmp/slow-tvservice";
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/started").c_str());
    write_file(dir + "/tvservice", "#!/bin/sh\ntouch " + dir + "/started\nsleep 1\necho 'state 0x40001 [NTSC 4:3], 720x480 @ 60.00Hz, interlaced'\n");
    chmod((dir + "/tvservice").c_str(), 0755);
    const std::string path = getenv("PATH");
    // Puts the script ahead of every other tvservice on PATH.
    setenv("PATH", (dir + ":" + path).c_str(), 1);
    std::string first, second;
    {
        StderrCapture quiet;
        std::thread slow([&] { config_answer("display", first); });
        // Waits up to 1000 × 10 ms = 10 s for the started mark, so the second call overlaps the
        // first.
        for (int i = 0; i < 1000 && access((dir + "/started").c_str(), F_OK) != 0; i++)
            usleep(10000);
        config_answer("display", second);
        slow.join();
    }
    EXPECT_NE(first.find("\"family\":\"NTSC\""), std::string::npos) << first;
    EXPECT_EQ(second, "{\"cmd\":\"config_answer\"}");
    // A call after the first has finished gets the whole section again, so the busy state does not
    // stick.
    std::string third = answer("display");
    // PATH goes back before the last check so later tests find the usual commands.
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(third.find("\"family\":\"NTSC\""), std::string::npos) << third;
}

} // namespace
