/*
 * Checks config_load, which fills the single record returned by config_get from the CR-free copy
 * under /run/orvanta or from /boot/orvanta.conf, along with config_key_handler, config_set_text
 * and the UDP restream table filled on load. load_text writes the copy itself, so its result of 0
 * means the copy was read. A table of file texts and field readers pins the conversion rules field
 * by field. Other tests cover which source wins, a file still open for writing, the supervisor
 * pipe, and config_set_text's checks and its guard for readers on other threads.
 */
#include "config.h"
#include "proc_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include <functional>
#include <sys/stat.h>

namespace {

// The copy config_load reads first, and the file under /boot behind it.
const char *const kCopy = "/run/orvanta/config.conf";
const char *const kFile = "/boot/orvanta.conf";

// mkdir's failure on an existing directory is ignored; the copy is rewritten on each call so every
// case starts from its own text.
int load_text(const std::string &text)
{
    mkdir("/run/orvanta", 0755);
    write_file(kCopy, text);
    return config_load();
}

// One field rule: the file text, a reader that turns the field into text, and the text expected;
// what names the case in the failure trace.
struct LoadCase {
    const char *what;
    std::string file;
    std::function<std::string(const ConfigRecord &)> field;
    std::string expected;
};

// Numbers are compared as text so every case shares one expected type.
std::string num(long v)
{
    return std::to_string(v);
}

// 12000 and 1500 bytes: the rc line overruns the reader's line buffer and the list overruns its
// field.
const std::string kLongRc(12000, 'c');
// For the automove list both counts are 1199, read back as 11991199, with or without surrounding
// quotes, so quotes go before the cut. The rc case expects 9999 − 13 bytes: 9999 bytes of the line
// are kept and rc1_channels= takes 13 of them.
const std::string kLongList(1500, 'm');

const LoadCase kLoadCases[] = {
    {"quotes removed, inner ones too", "device_name=\"My \"big\" box\"\n",
     [](const ConfigRecord &c) { return std::string(c.device_name); }, "My big box"},
    {"quotes removed from a pass phrase", "wifi_psk=\"se\"cr\"et\"\n",
     [](const ConfigRecord &c) { return std::string(c.wifi_psk); }, "secret"},
    {"quotes kept where not removed", "rc1_mode=\"sbus\"\n",
     [](const ConfigRecord &c) { return std::string(c.rc1_mode); }, "\"sbus\""},
    {"srt url keeps its quotes", "stream_srt_url=\"srt://a:1\"\n",
     [](const ConfigRecord &c) { return std::string(c.stream_srt_url); }, "\"srt://a:1\""},
    {"u8 keeps the low byte", "app_type=300\n",
     [](const ConfigRecord &c) { return num(c.app_type); }, "44"},
    {"u8 gpio keeps the low byte", "shot_btn_gpio=261\n",
     [](const ConfigRecord &c) { return num(c.shot_btn_gpio); }, "5"},
    {"fs_rw 7 becomes 1", "fs_rw=7\n", [](const ConfigRecord &c) { return num(c.fs_rw); }, "1"},
    {"fs_rw 256 becomes 1, not its low byte", "fs_rw=256\n",
     [](const ConfigRecord &c) { return num(c.fs_rw); }, "1"},
    {"make_preview -2 becomes 1", "make_preview=-2\n",
     [](const ConfigRecord &c) { return num(c.make_preview); }, "1"},
    {"make_preview 0 stays 0", "make_preview=0\n",
     [](const ConfigRecord &c) { return num(c.make_preview); }, "0"},
    {"i32 takes negative numbers", "ap_mode=-5\n", [](const ConfigRecord &c) { return num(c.ap_mode); }, "-5"},
    {"text that is no number gives 0", "ap_channel=abc\n",
     [](const ConfigRecord &c) { return num(c.ap_channel); }, "0"},
    {"leading digits are the number", "audio_bitrate=128k\n",
     [](const ConfigRecord &c) { return num(c.audio_bitrate); }, "128"},
    {"empty eth mask becomes the default", "eth_static_mask=\n",
     [](const ConfigRecord &c) { return std::string(c.eth_static_mask); }, "255.255.255.0"},
    {"mask keeps quotes", "wifi_static_mask=\"\"x\n",
     [](const ConfigRecord &c) { return std::string(c.wifi_static_mask); }, "\"\"x"},
    {"empty wifi mask becomes the default", "wifi_static_mask=   \n",
     [](const ConfigRecord &c) { return std::string(c.wifi_static_mask); }, "255.255.255.0"},
    {"missing mask stays empty", "app_type=1\n",
     [](const ConfigRecord &c) { return std::string(c.eth_static_mask); }, ""},
    {"key under a section not taken", "[camera]\napp_type=5\n",
     [](const ConfigRecord &c) { return num(c.app_type); }, "0"},
    {"key before a section taken", "app_type=6\n[camera]\napp_type=5\n",
     [](const ConfigRecord &c) { return num(c.app_type); }, "6"},
    {"unknown keys ignored, the rest read", "no_such_key=5\nApp_type=4\napp_type=3\n",
     [](const ConfigRecord &c) { return num(c.app_type); }, "3"},
    {"comment lines skipped", "# app_type=4\n;app_type=4\n",
     [](const ConfigRecord &c) { return num(c.app_type); }, "0"},
    {"inline comment after a blank ends the value", "ap_ssid=home ; upstairs\n",
     [](const ConfigRecord &c) { return std::string(c.ap_ssid); }, "home"},
    {"semicolon without a blank is kept", "ap_ssid=home;up\n",
     [](const ConfigRecord &c) { return std::string(c.ap_ssid); }, "home;up"},
    {"blanks around name and value trimmed", "  osd_borders   =   12  \r\n",
     [](const ConfigRecord &c) { return num(c.osd_borders); }, "12"},
    {"text cut to its field", "system_country=ABCDEFG\n",
     [](const ConfigRecord &c) { return std::string(c.system_country); }, "ABCD"},
    {"automove list cut to 1199", "automove_list=" + kLongList + "\n",
     [](const ConfigRecord &c) { return num(strspn(c.automove_list, "m")) + num(strlen(c.automove_list)); },
     "11991199"},
    {"quotes dropped before the cut", "automove_list=\"" + kLongList + "\"\n",
     [](const ConfigRecord &c) { return num(strspn(c.automove_list, "m")) + num(strlen(c.automove_list)); },
     "11991199"},
    {"line longer than the buffer read in part", "rc1_channels=" + kLongRc + "\n",
     [](const ConfigRecord &c) { return num(strlen(c.rc1_channels)); }, num(9999 - 13)},
    {"value holding a CR refused", "device_name=ab\rcd\n",
     [](const ConfigRecord &c) { return std::string(c.device_name); }, ""},
    {"CRLF line ends", "device_name=\"box\"\r\nap_mode=5\r\n",
     [](const ConfigRecord &c) { return std::string(c.device_name) + num(c.ap_mode); }, "box5"},
};

} // namespace

// Each case writes its own copy, so every load starts fresh. Keys count only before the first
// [section], a value holding a CR is refused and leaves the field empty, while a CR LF line end is
// stripped.
TEST(ConfigLoad, Fields)
{
    for (const LoadCase &c : kLoadCases) {
        SCOPED_TRACE(c.what);
        StderrCapture quiet;
        ASSERT_EQ(load_text(c.file), 0);
        EXPECT_EQ(c.field(*config_get()), c.expected);
    }
}

TEST(ConfigLoad, ZeroesTheRecordFirst)
{
    ASSERT_EQ(load_text("app_type=9\ndevice_name=\"x\"\nslow_cpu=1\n"), 0);
    // slow_cpu is set in the file and on the record yet reads 0 after the next load: the load
    // clears the whole record first, and the file cannot set slow_cpu, as the handler test shows.
    config_get()->slow_cpu = 1;
    ASSERT_EQ(load_text("ap_mode=2\n"), 0);
    const ConfigRecord &c = *config_get();
    EXPECT_EQ(c.app_type, 0);
    EXPECT_STREQ(c.device_name, "");
    EXPECT_EQ(c.slow_cpu, 0);
    EXPECT_EQ(c.ap_mode, 2);
}

TEST(ConfigLoad, MissingFileFailsWithEmptyRecord)
{
    ASSERT_EQ(load_text("app_type=9\n"), 0);
    unlink(kCopy);
    unlink(kFile);
    // With neither copy nor file the result is -1 and the record from the earlier load is cleared.
    EXPECT_EQ(config_load(), -1);
    EXPECT_EQ(config_get()->app_type, 0);
}

// /run/orvanta that cannot hold the copy: the file itself gives the record
// the copy would have given; a copy, where there is one, comes first.
TEST(ConfigLoad, WithoutTheCopyTheFileIsLoaded)
{
    ASSERT_EQ(load_text("app_type=3\n"), 0);
    unlink(kCopy);
    write_file(kFile, "app_type=9\r\ndevice_name=\"Roof box\"\r\n");
    // With no copy the file is read, its CR LF ends and quotes handled, and the result is 1; once
    // a copy exists again it wins over the file.
    EXPECT_EQ(config_load(), 1);
    EXPECT_EQ(config_get()->app_type, 9);
    EXPECT_STREQ(config_get()->device_name, "Roof box");
    EXPECT_EQ(load_text("app_type=4\n"), 0);
    EXPECT_EQ(config_get()->app_type, 4);
    unlink(kFile);
}

// A file someone has open for writing may be half written: it is not read,
// and its writer never holds the start up. The copy, the last whole file,
// serves where there is one; else the record stays zero.
TEST(ConfigLoad, AFileBeingWrittenIsNotReadNorWaitedFor)
{
    // The writer keeps the file open while config_load runs: with a copy the result is 0 and
    // app_type 3, without one -1 and a zero record, and the 9 in the file is never read.
    for (bool with_copy : {false, true}) {
        SCOPED_TRACE(with_copy ? "with the copy" : "without the copy");
        mkdir("/run/orvanta", 0755);
        unlink(kCopy);
        if (with_copy)
            write_file(kCopy, "app_type=3\n");
        int writer = open(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "app_type=9\r\n", 12), 12);
        int result = 0;
        {
            StderrCapture quiet;
            result = config_load();
        }
        // Closed only after the load so the open writer covers the whole call.
        close(writer);
        EXPECT_EQ(result, with_copy ? 0 : -1);
        EXPECT_EQ(config_get()->app_type, with_copy ? 3 : 0);
        unlink(kFile);
    }
}

// Under the supervisor (its pipe named in ORVANTA_SAVE_FD) a copy that
// differs from the file is older than the file, which is read; the daemon
// says on the pipe what it loaded.
TEST(ConfigLoad, UnderTheSupervisorACopyThatDiffersFromTheFileGivesWayToIt)
{
    struct Case {
        const char *copy;
        const char *file;
        int result;
        int app_type;
        std::string said;
    };
    // Result 2 means a differing copy gave way to the file, 0 that the copy served, 1 that only
    // the file existed, -1 neither. The message names the key of the CR-free text, hence
    // config_text_key on the text with LF ends, or none when nothing loaded.
    const Case cases[] = {
        {"app_type=3\n", "app_type=9\r\n", 2, 9, "loaded " + config_text_key("app_type=9\n") + "\n"},
        {"app_type=9\n", "app_type=9\r\n", 0, 9, "loaded " + config_text_key("app_type=9\n") + "\n"},
        {nullptr, "app_type=7\r\n", 1, 7, "loaded " + config_text_key("app_type=7\n") + "\n"},
        {"app_type=3\n", nullptr, 0, 3, "loaded " + config_text_key("app_type=3\n") + "\n"},
        {nullptr, nullptr, -1, 0, "loaded none\n"},
    };
    mkdir("/run/orvanta", 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.copy ? c.copy : "no copy") + " / " + (c.file ? c.file : "no file"));
        unlink(kCopy);
        unlink(kFile);
        if (c.copy)
            write_file(kCopy, c.copy);
        if (c.file)
            write_file(kFile, c.file);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The pipe's write end number is passed as text, as the supervisor would pass it.
        setenv("ORVANTA_SAVE_FD", std::to_string(fds[1]).c_str(), 1);
        EXPECT_EQ(config_load(), c.result);
        EXPECT_EQ(getenv("ORVANTA_SAVE_FD"), nullptr); // not passed on to the programs it runs
        EXPECT_EQ(config_get()->app_type, c.app_type);
        char said[128] = {};
        // One read must return exactly the message, and the buffer's last byte stays zero so it
        // compares as a C string.
        EXPECT_EQ(read(fds[0], said, sizeof said - 1), ssize_t(c.said.size()));
        EXPECT_EQ(said, c.said);
        setenv("ORVANTA_SAVE_FD", "none", 1); // run by hand again; the write end is closed
        config_load();
        close(fds[0]);
    }
    // By hand the copy comes first, as it is.
    write_file(kCopy, "app_type=3\n");
    write_file(kFile, "app_type=9\r\n");
    EXPECT_EQ(config_load(), 0);
    EXPECT_EQ(config_get()->app_type, 3);
    unlink(kFile);
}

TEST(ConfigLoad, MalformedLinesAreNoFailure)
{
    // A line without = and a section header without ] are passed over; the load still returns 0
    // with the good key read.
    EXPECT_EQ(load_text("garbage line\n[broken\napp_type=2\n"), 0);
    EXPECT_EQ(config_get()->app_type, 2);
}

TEST(ConfigLoad, HandlerResults)
{
    ConfigRecord record{};
    // 1 means the key went into the record, 0 that it was refused: slow_cpu is a field the file
    // cannot set, an unknown key is refused, and a non-empty section refuses even a known key.
    EXPECT_EQ(config_key_handler(&record, "", "app_type", "3"), 1);
    EXPECT_EQ(config_key_handler(&record, "", "device_name", "x"), 1);
    EXPECT_EQ(config_key_handler(&record, "", "slow_cpu", "1"), 0);
    EXPECT_EQ(config_key_handler(&record, "", "nothing", "1"), 0);
    EXPECT_EQ(config_key_handler(&record, "s", "app_type", "7"), 0);
    EXPECT_EQ(record.app_type, 3);
    EXPECT_EQ(record.slow_cpu, 0);
}

TEST(ConfigLoad, UdpClientListFillsTheRestreamTable)
{
    StderrCapture log;
    // Two host:port entries split at the comma; the port also lands in network byte order in the
    // socket address, hence ntohs.
    ASSERT_EQ(load_text("stream_udp_clients=127.0.0.1:5600,127.0.0.2:5601\n"), 0);
    auto table = restream_table_get();
    ASSERT_EQ(table->count, 2);
    EXPECT_STREQ(table->clients[1].host, "127.0.0.2");
    EXPECT_EQ(table->clients[1].port, 5601);
    EXPECT_EQ(ntohs(table->clients[1].addr.sin_port), 5601);

    // A load without the key empties the table, so it is rebuilt on each load.
    ASSERT_EQ(load_text("app_type=1\n"), 0);
    EXPECT_EQ(restream_table_get()->count, 0);
}

TEST(ConfigSetText, StoresWithTheFieldRules)
{
    ConfigRecord record{};
    // Unlike a file value, quotes are kept here; a 60-byte value is cut to 39, and an empty mask
    // becomes the default.
    EXPECT_EQ(config_set_text(&record, "device_name", "\"box\"", 5), 0);
    EXPECT_STREQ(record.device_name, "\"box\"");
    std::string longer(60, 'n');
    EXPECT_EQ(config_set_text(&record, "device_name", longer.data(), longer.size()), 0);
    EXPECT_EQ(std::string(record.device_name), std::string(39, 'n'));
    EXPECT_EQ(config_set_text(&record, "eth_static_mask", "", 0), 0);
    EXPECT_STREQ(record.eth_static_mask, "255.255.255.0");
    // -1 for a key that is no text field or not known, and the record stays unchanged.
    EXPECT_EQ(config_set_text(&record, "app_type", "1", 1), -1);
    EXPECT_EQ(config_set_text(&record, "no_such_key", "1", 1), -1);
    EXPECT_EQ(record.app_type, 0);
}

TEST(ConfigSetText, RefusesLineBreaksAndNulWithoutLoggingTheValue)
{
    // A line feed, a carriage return and a NUL inside the value; the explicit length of 7 keeps
    // the NUL in the string.
    const std::string values[] = {"se\ncret", "se\rcret", std::string("se\0cret", 7)};
    for (const std::string &value : values) {
        ConfigRecord record{};
        snprintf(record.ap_psk, sizeof record.ap_psk, "old");
        StderrCapture log;
        EXPECT_EQ(config_set_text(&record, "ap_psk", value.data(), value.size()), -1);
        std::string out = log.text();
        EXPECT_STREQ(record.ap_psk, "old");
        // The log names the key but no part of the value, and the old value stays.
        EXPECT_NE(out.find("ap_psk"), std::string::npos) << out;
        EXPECT_EQ(out.find("cret"), std::string::npos) << out;
    }
}

TEST(ConfigSetText, GuardedReaderNeverSeesAHalfWrittenText)
{
    // Two lengths, so a copy taken between parts of a write would show b's followed by a's from
    // the longer text.
    const std::string longer(39, 'a'), shorter(20, 'b');
    ConfigRecord *record = config_get();
    record->device_name[0] = '\0';
    std::atomic<bool> done{false};
    // 20000 alternate writes of 20 b's and 39 a's to the shared record.
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++) {
            const std::string &v = i % 2 ? shorter : longer;
            config_set_text(record, "device_name", v.data(), v.size());
        }
        done = true;
    });
    int mixed = 0;
    while (!done.load()) {
        char copy[sizeof record->device_name];
        {
            // The copy is taken while a ConfigTextGuard lives; the test counts on config_set_text
            // not changing the text during that time.
            ConfigTextGuard steady;
            memcpy(copy, record->device_name, sizeof copy);
        }
        // The last byte is forced to zero so the copy ends as a string whatever was read.
        copy[sizeof copy - 1] = '\0';
        std::string seen(copy);
        // Empty is the start value before the first write; anything other than it and the two
        // values counts as mixed.
        if (seen != longer && seen != shorter && !seen.empty())
            mixed++;
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
}
