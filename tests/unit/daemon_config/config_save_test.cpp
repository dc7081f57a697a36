/*
 * Runs config_save against real files: the /boot file with CRLF line ends, an LF-only copy under
 * /run/orvanta, and a temporary file that must be gone after each save. Each test starts from
 * SetUp's empty record. It then checks the saved text against a fixture, or reloads it through
 * config_load and compares. It also compares the commands in the log with the remount sequence.
 * Further tests cover saves that run at once, a saver killed mid-loop, a full filesystem and an
 * unopenable temporary path; in each of these the old file must stay whole and /boot must be
 * remounted back.
 */
#include "config.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// These are the saved file, the temporary path it is written through, and the LF copy. Every test
// expects the temporary path to be absent after a save, whether the save succeeded or failed.
const char *const kFile = "/boot/orvanta.conf";
const char *const kTemp = "/boot/orvanta.conf.tmp";
const char *const kCopy = "/run/orvanta/config.conf";

// These are the commands expected for one save, in this order, whether the write succeeds or
// fails. The tests compare the logged commands against this list or against two copies of it.
const std::vector<std::string> kRemountSteps = {
    "mount -o rw,remount /boot",
    "umount /boot",
    "mount /boot",
};

// Removes every carriage return, which turns the CRLF golden text into what the /run copy must
// hold.
std::string without_cr(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Looks for fixtures under the tree named by ORV_SOURCE, or under the working directory when
// ORV_SOURCE is unset.
std::string golden(const char *name)
{
    const char *source = getenv("ORV_SOURCE");
    return read_file(std::string(source ? source : ".") + "/tests/fixtures/config/" + name);
}

// Each test begins with no file on /boot or in /run, loads that absence into the record, and
// clears the command log. The log then holds only the test's own saves.
class ConfigSave : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdir fails harmlessly when the directory exists. The two unlinks leave config_load
        // nothing to read.
        mkdir("/run/orvanta", 0755);
        unlink(kCopy);
        unlink(kFile);
        // Load messages are captured only to keep them out of the test output. The reset on the
        // next line discards them.
        quiet_ = std::make_unique<StderrCapture>();
        config_load(); // no file: an all-zero record
        quiet_.reset();
        // Cleared after the load, so the remount comparison covers saves only.
        clear_standin_log();
    }
    std::unique_ptr<StderrCapture> quiet_;
};

// Characters that survive the file unchanged: no blanks at the ends, no
// quotes (removed on load from most texts) and no " ;" (an inline comment).
template <size_t N>
void fill_text(char (&field)[N], int seed, size_t len = N - 1)
{
    // Character i is alphabet[(i*7 + seed*13) mod the alphabet length], with the NUL excluded from
    // the length. For example, seed 1 starts at index 13, 'n', so consecutive seeds give different
    // texts.
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789{}[]:,._-/?&=+#!@$%^*()~";
    for (size_t i = 0; i < len; i++)
        field[i] = alphabet[(i * 7 + seed * 13) % (sizeof alphabet - 1)];
    // By default len is N-1, which fills the field and leaves room for the terminator.
    field[len] = '\0';
}

// Every key a value that is neither 0 nor empty.
void fill_every_key(ConfigRecord &c)
{
    // Zeroes the whole record first, padding included, so the later memcmp of two records compares
    // only defined bytes.
    memset(&c, 0, sizeof c);
    int s = 1;
    c.app_type = 15;
    fill_text(c.device_name, s++);
    fill_text(c.system_country, s++);
    c.eth_static_ip_enabled = 1;
    fill_text(c.eth_static_ip, s++);
    fill_text(c.eth_static_mask, s++);
    fill_text(c.ap_iface, s++);
    fill_text(c.ap_ssid, s++);
    fill_text(c.ap_psk, s++);
    c.ap_mode = 5;
    c.ap_channel = 149;
    fill_text(c.ap_country, s++);
    fill_text(c.wifi_iface, s++);
    fill_text(c.wifi_ssid, s++);
    fill_text(c.wifi_psk, s++);
    c.wifi_static_ip_enabled = 200;
    fill_text(c.wifi_static_ip, s++);
    fill_text(c.wifi_static_mask, s++);
    fill_text(c.camera_iface, s++);
    fill_text(c.camera_ssid, s++);
    fill_text(c.camera_psk, s++);
    c.internal_camera_enabled = 1;
    fill_text(c.internal_camera_params, s++);
    c.display_enabled = 2;
    c.display_hflip = 3;
    c.display_vflip = 4;
    c.display_keep_aspect = 5;
    c.display_smooth = 6;
    c.enable_second_hdmi = 7;
    c.osd_enabled = 8;
    c.osd_borders = -9;
    c.tft_display_enabled = 10;
    c.tft_display_model = 3;
    c.stream_udp_enabled = 1;
    std::string list;
    // Appends "127.0.0.x:port," entries until the text reaches 980 characters. snprintf then trims
    // it to the field size if needed.
    while (list.size() < 980)
        list += "127.0.0." + std::to_string(list.size() % 200 + 1) + ":" + std::to_string(5600 + list.size()) + ",";
    snprintf(c.stream_udp_clients, sizeof c.stream_udp_clients, "%s", list.c_str());
    c.stream_udp_blocksize = 1316;
    c.rtsp_server_enabled = 11;
    c.stream_rtmp_enabled = 12;
    fill_text(c.stream_rtmp_url, s++);
    fill_text(c.stream_rtmp_key, s++);
    c.stream2_rtmp_enabled = 13;
    fill_text(c.stream2_rtmp_url, s++);
    fill_text(c.stream2_rtmp_key, s++);
    c.stream_srt_enabled = 14;
    fill_text(c.stream_srt_url, s++);
    c.recording_enabled = 15;
    c.recording_place = 2;
    c.recording_gpio = 17;
    c.recording_btn_gpio = 27;
    c.shot_btn_gpio = 255;
    c.transcoding_enabled = 16;
    c.transcoding_bitrate = 2000000;
    c.resize_enabled = 17;
    c.resize_width = 1920;
    c.resize_height = 1080;
    c.audio_enabled = 18;
    c.audio_bitrate = 128000;
    c.audio_dst = 2;
    c.audio_autogain = 19;
    c.audio_volume = -20;
    c.rc_enabled = 1;
    fill_text(c.rc1_mode, s++);
    fill_text(c.rc2_mode, s++);
    // A key line must stay within the reader's 9999 characters.
    fill_text(c.rc1_channels, s++, 9000);
    fill_text(c.rc2_channels, s++, 8500);
    c.gimbal_movement_type = 21;
    c.rc_pan_smooth = 22;
    c.rc_tilt_smooth = 23;
    c.rc_roll_smooth = 24;
    c.app_pan_smooth = 25;
    c.app_tilt_smooth = 26;
    c.app_roll_smooth = 27;
    c.fs_rw = 1;
    c.make_preview = 1;
    c.automove_enabled = 28;
    c.automove_smooth = 29;
    c.automove_smooth_speed = 2147483647;
    fill_text(c.automove_list, s++);
    c.zerotier_enabled = 30;
    c.zerotier_autojoin = -2147483647 - 1;
    fill_text(c.zerotier_netid, s++);
}

// Splits the text on CRLF and keeps the non-empty lines that do not start with '#'. A last line
// without CRLF still counts: find returns npos, substr takes the rest, and pos jumps to the end.
std::vector<std::string> key_lines(const std::string &file)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find("\r\n", pos);
        std::string line = file.substr(pos, end - pos);
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
        pos = end == std::string::npos ? file.size() : end + 2;
    }
    return lines;
}

} // namespace

TEST_F(ConfigSave, EmptyRecordGivesTheCommentedFile)
{
    StderrCapture log;
    config_save();
    const std::string expected = golden("empty_record.conf");
    ASSERT_FALSE(expected.empty());
    // The /boot file must match the fixture exactly, and the copy must match it with every CR
    // removed.
    EXPECT_EQ(read_file(kFile), expected);
    EXPECT_EQ(read_file(kCopy), without_cr(expected));
    EXPECT_EQ(standin_calls(), kRemountSteps);
    // F_OK access failing means the temporary file is gone.
    EXPECT_NE(access(kTemp, F_OK), 0);
    EXPECT_NE(log.text().find("Saving config\n"), std::string::npos);
}

TEST_F(ConfigSave, EveryKeySurvivesSaveAndLoad)
{
    StderrCapture log;
    fill_every_key(*config_get());
    const ConfigRecord expected = *config_get();
    config_save();
    const std::string saved = read_file(kFile);

    const std::vector<std::string> lines = key_lines(saved);
    // A full record must yield 81 key lines. The loop on the next line checks that none still
    // holds 0, an empty value or empty quotes.
    EXPECT_EQ(lines.size(), 81u);
    for (const std::string &line : lines) {
        std::string value = line.substr(line.find('=') + 1);
        EXPECT_TRUE(value != "" && value != "0" && value != "\"\"") << "key not filled: " << line;
    }

    // Reloads from disk and saves again. The second file must equal the first line by line, and
    // the record must equal the pre-save copy byte for byte, so no key changes across save and
    // load.
    ASSERT_EQ(config_load(), 0);
    config_save();
    const std::vector<std::string> again = key_lines(read_file(kFile));
    ASSERT_EQ(again.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(again[i] == lines[i]) << "changed by save and load: " << lines[i].substr(0, lines[i].find('='));
    EXPECT_EQ(memcmp(config_get(), &expected, sizeof expected), 0);
}

TEST_F(ConfigSave, ValuesAreWrittenBackAsStored)
{
    StderrCapture log;
    // The record is loaded from the /run copy. The text holds an out-of-range flag, an app_type
    // above 255, a value with an inner quote, an over-long list and an empty mask.
    write_file(kCopy, "fs_rw=7\napp_type=300\ndevice_name=\"a\"b\"\nautomove_list=" + std::string(1500, 'm') +
                          "\nwifi_static_mask=\n");
    ASSERT_EQ(config_load(), 0);
    std::string channels(12000, 'c');
    // 12000 characters, beyond what a key line may hold.
    ASSERT_EQ(config_set_text(config_get(), "rc1_channels", channels.data(), channels.size()), 0);
    config_save();
    const std::string saved = read_file(kFile);
    for (const std::string &line :
         {std::string("fs_rw=1"), std::string("app_type=44"), std::string("device_name=\"ab\""),
          "automove_list=\"" + std::string(1199, 'm') + "\"", "rc1_channels=" + std::string(9999, 'c'),
          std::string("wifi_static_mask=255.255.255.0"), std::string("eth_static_mask=")})
        EXPECT_NE(saved.find("\r\n" + line + "\r\n"), std::string::npos) << line.substr(0, 40);
}

TEST_F(ConfigSave, SavesAtOnceRunOneAfterTheOther)
{
    StderrCapture log;
    config_busy_take(); // a save in progress elsewhere
    std::thread first(config_save);
    std::thread second(config_save);
    // Both savers must wait while the flag is held, so after 350 ms no command has been logged
    // yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(standin_calls().empty());
    config_busy_release();
    first.join();
    second.join();

    std::vector<std::string> twice = kRemountSteps;
    twice.insert(twice.end(), kRemountSteps.begin(), kRemountSteps.end());
    // After the release, both saves finish one after the other. Each logs its full remount
    // sequence, with no steps interleaved.
    EXPECT_EQ(standin_calls(), twice);
    std::string out = log.text();
    EXPECT_NE(out.find("Config busy, waiting...\n"), std::string::npos);
    EXPECT_EQ(read_file(kFile), golden("empty_record.conf"));
}

TEST_F(ConfigSave, KilledSaverLeavesOldOrNewFile)
{
    StderrCapture log;
    std::string texts[2];
    // Builds two reference files that differ only in app_type, 0 or 1. The child below alternates
    // between exactly these two.
    for (int i = 0; i < 2; i++) {
        fill_every_key(*config_get());
        config_get()->app_type = static_cast<uint8_t>(i);
        config_save();
        texts[i] = read_file(kFile);
    }
    ASSERT_NE(texts[0], texts[1]);

    // A reader (or a power cut) at any moment during the saves, and a kill
    // at the end of each round, must find one whole file.
    for (int round = 0; round < 4; round++) {
        // The saver of each round starts on the file the last round's left:
        // a save never replaces a file its daemon did not load or write.
        ASSERT_EQ(config_copy_refresh(kFile), 0);
        ASSERT_EQ(config_load(), 0);
        fill_every_key(*config_get());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setpgid(0, 0); // the commands it runs die with it
            int null = open("/dev/null", O_WRONLY);
            // Sends the child's stderr to /dev/null, keeping its endless save messages out of the
            // captured log.
            dup2(null, 2);
            // The child saves until it is killed and never leaves this loop.
            for (unsigned n = 0;; n++) {
                config_get()->app_type = static_cast<uint8_t>(n & 1);
                config_save();
            }
        }
        // The parent also sets the group, so kill(-child) reaches the group whichever process runs
        // first after fork.
        setpgid(child, child);
        int torn = 0;
        // Each round reads for a different length of time (400, 437, 474 and 511 ms), so the kill
        // lands at varying points within a save.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400 + round * 37);
        while (std::chrono::steady_clock::now() < until) {
            // Any content other than the two reference texts counts as a torn read.
            const std::string now = read_file(kFile);
            if (now != texts[0] && now != texts[1])
                torn++;
        }
        kill(-child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read_file(kFile);
        EXPECT_TRUE(now == texts[0] || now == texts[1]) << "round " << round << ": torn file of "
                                                         << now.size() << " bytes";
        EXPECT_EQ(torn, 0) << "round " << round;
    }
}

TEST_F(ConfigSave, FailedWriteKeepsTheOldFileAndRemounts)
{
    // A /boot too small for the new file.
    ASSERT_EQ(mount("small", "/boot", "tmpfs", 0, "size=16k"), 0);
    write_file(kFile, "app_type=3\r\n");
    write_file(kCopy, "app_type=3\n");
    ASSERT_EQ(config_load(), 0);
    fill_every_key(*config_get());
    {
        StderrCapture log;
        config_save();
        EXPECT_NE(log.text().find("Config save failed"), std::string::npos);
    }
    // On failure, both files keep their old contents, the temporary file is removed, and /boot
    // still goes through the full remount sequence.
    EXPECT_EQ(read_file(kFile), "app_type=3\r\n");
    EXPECT_EQ(read_file(kCopy), "app_type=3\n");
    EXPECT_NE(access(kTemp, F_OK), 0);
    EXPECT_EQ(standin_calls(), kRemountSteps);

    // The busy flag was released: a smaller record saves.
    memset(config_get(), 0, sizeof(ConfigRecord));
    {
        StderrCapture log;
        config_save();
    }
    // The empty record's file fits within 16k.
    EXPECT_EQ(read_file(kFile), golden("empty_record.conf"));
    // Unmounting the tmpfs restores the /boot that the other tests use.
    ASSERT_EQ(umount2("/boot", 0), 0);
}

TEST_F(ConfigSave, UnopenableFileIsRemountedBack)
{
    write_file(kFile, "app_type=3\r\n");
    write_file(kCopy, "app_type=3\n");
    ASSERT_EQ(config_load(), 0);
    memset(config_get(), 0, sizeof(ConfigRecord));
    // A directory at the temporary path makes opening it for writing fail before anything is
    // written.
    ASSERT_EQ(mkdir(kTemp, 0755), 0);
    {
        StderrCapture log;
        config_save();
        EXPECT_NE(log.text().find("Config save failed"), std::string::npos);
    }
    EXPECT_EQ(read_file(kFile), "app_type=3\r\n");
    EXPECT_EQ(standin_calls(), kRemountSteps);
    EXPECT_EQ(read_file(kCopy), "app_type=3\n");

    // With the directory removed, the next save must succeed normally.
    ASSERT_EQ(rmdir(kTemp), 0);
    {
        StderrCapture log;
        config_save();
    }
    EXPECT_EQ(read_file(kFile), golden("empty_record.conf"));
}
