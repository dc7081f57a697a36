// The settings references installed with the tree (orvanta.conf.example and
// one per camera client's file under /boot) hold exactly the keys that their
// program writes, in its order, each with the value that it writes for a file
// that lacks it, and each described.
#include "config.h"
#include "ini_reader.h"
#include "insta_config.h"
#include "oculus_config.h"
#include "osmo_cmd.h"
#include "osmo_usb_config.h"
#include "picam_config.h"
#include "rtsp_camera.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

std::string example_path(const std::string &name = "orvanta.conf")
{
    const char *tree = getenv("ORV_TREE");
    return std::string(tree ? tree : "/tmp/orvanta") + "/" + name + ".example";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The key=value lines of a configuration file, in order.
Settings settings_of(const std::string &text)
{
    Settings settings;
    for (const std::string &line : lines_of(text)) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        size_t eq = line.find('=');
        settings.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    }
    return settings;
}

// What the daemon writes for a record that no file filled.
std::string written_by_the_daemon()
{
    mkdir("/run/orvanta", 0755);
    unlink("/run/orvanta/config.conf");
    unlink("/boot/orvanta.conf");
    StderrCapture quiet;
    config_load();
    config_save();
    return read_file("/boot/orvanta.conf");
}

TEST(ConfigExample, KeysAndDefaultsAreTheDaemonsOwn)
{
    const std::string example = read_file(example_path());
    ASSERT_FALSE(example.empty()) << example_path() << " is not installed";
    const Settings written = settings_of(written_by_the_daemon());
    ASSERT_GT(written.size(), 80u);
    EXPECT_EQ(settings_of(example), written);
}

TEST(ConfigExample, ReaderTakesEveryLineAsAKey)
{
    // Through the same path as /boot/orvanta.conf: the CR-free copy, then
    // the daemon's reader, whose handler accepts only its own keys.
    mkdir("/run/orvanta", 0755);
    ASSERT_EQ(config_copy_refresh(example_path().c_str()), 0);
    struct Seen {
        std::vector<std::string> names;
        std::vector<std::string> refused;
    } seen;
    auto handler = [](void *user, const char *section, const char *name, const char *value) {
        Seen *s = static_cast<Seen *>(user);
        ConfigRecord scratch{};
        s->names.push_back(name);
        if (!config_key_handler(&scratch, section, name, value))
            s->refused.push_back(name);
        return 1;
    };
    StderrCapture quiet;
    EXPECT_EQ(ini_parse("/run/orvanta/config.conf", handler, &seen), 0);
    EXPECT_EQ(seen.refused, std::vector<std::string>{});
    std::vector<std::string> keys;
    for (const auto &setting : settings_of(read_file(example_path())))
        keys.push_back(setting.first);
    EXPECT_EQ(seen.names, keys); // no comment read as a value or a continuation
}

// Each camera client's file: what the client writes after reading `path`
// (a missing path: no file) with its own reader.
struct CameraFile {
    const char *name;
    std::string (*written_after_reading)(const char *path);
};

const CameraFile camera_files[] = {
    {"rtsp.conf",
     [](const char *path) {
         rtsp_config_load(path);
         return rtsp_config_text(rtsp_config());
     }},
    {"oculus.conf",
     [](const char *path) {
         OculusConfig c;
         oculus_config_load(&c, path);
         return oculus_config_text(c);
     }},
    {"insta360evo.conf",
     [](const char *path) {
         insta_config_load(path);
         return insta_config_text(get_stream_format());
     }},
    {"osmo-usb.conf",
     [](const char *path) {
         osmo::load_camera_config(path);
         int lo, hi;
         osmo::focus_limits(&lo, &hi);
         return osmo::camera_config_text(lo, hi);
     }},
    {"dyplex.conf",
     [](const char *path) {
         PiCameraConfig c;
         picam_config_load(&c, path);
         return picam_config_text(&c);
     }},
};

TEST(ConfigExample, CameraFilesHoldTheKeysAndDefaultsTheirClientWrites)
{
    for (const CameraFile &f : camera_files) {
        SCOPED_TRACE(f.name);
        const std::string path = example_path(f.name);
        const Settings example = settings_of(read_file(path));
        ASSERT_FALSE(example.empty()) << path << " is not installed";
        StderrCapture quiet;
        EXPECT_EQ(example, settings_of(f.written_after_reading("/tmp/no-such-camera.conf")));
        // Read by the client, every line is one of its keys and keeps its value.
        EXPECT_EQ(example, settings_of(f.written_after_reading(path.c_str())));
    }
}

TEST(ConfigExample, EveryKeyIsDescribedAndLinesEndAsTheirProgramWritesThem)
{
    std::vector<std::string> names = {"orvanta.conf"};
    for (const CameraFile &f : camera_files)
        names.push_back(f.name);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string example = read_file(example_path(name));
        ASSERT_FALSE(example.empty());
        for (size_t i = 0; i < example.size(); i++) {
            if (example[i] == '\n') {
                ASSERT_TRUE(i > 0 && example[i - 1] == '\r') << "a line without CR LF at byte " << i;
            }
        }
        const std::vector<std::string> lines = lines_of(example);
        for (size_t i = 0; i < lines.size(); i++) {
            if (lines[i].empty() || lines[i][0] == '#')
                continue;
            EXPECT_TRUE(i > 0 && lines[i - 1].size() > 2 && lines[i - 1][0] == '#')
                << lines[i] << ": no description on the line before";
        }
    }
}

} // namespace
