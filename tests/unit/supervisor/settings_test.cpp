#include "config.h"
#include "settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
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

// What the daemon says comes in pieces of any size; only whole lines count,
// and a save is reported once, with what it wrote.
TEST(SupervisorDaemonWord, WholeLinesTellWhatTheDaemonRunsOn)
{
    DaemonWord word;
    int child = -1;
    ASSERT_TRUE(daemon_word_open(&word, &child));
    EXPECT_FALSE(daemon_word_read(&word));
    EXPECT_FALSE(word.told);
    ASSERT_EQ(write(child, "loaded 12-ab", 12), 12);
    EXPECT_FALSE(daemon_word_read(&word));
    EXPECT_FALSE(word.told); // half a line
    ASSERT_EQ(write(child, "cd\nsaved 7-", 12), 12);
    EXPECT_FALSE(daemon_word_read(&word));
    EXPECT_TRUE(word.told);
    EXPECT_EQ(word.runs_on, "12-abcd");
    ASSERT_EQ(write(child, "01\nsaved 8-02\n", 15), 15);
    EXPECT_TRUE(daemon_word_read(&word));
    EXPECT_EQ(word.runs_on, "8-02");
    EXPECT_FALSE(daemon_word_read(&word));
    close(child);
    daemon_word_close(&word);
    EXPECT_EQ(word.fd, -1);
    EXPECT_FALSE(word.told);
}

// The daemon's lock on its end of the pipe marks a save under way: the
// supervisor cannot take the lock then, and while the supervisor holds it
// no save begins.
TEST(SupervisorDaemonWord, TheSaveLockIsTheDaemons)
{
    DaemonWord word;
    int child = -1;
    ASSERT_TRUE(daemon_word_open(&word, &child));
    EXPECT_FALSE(daemon_word_saving(&word));
    ASSERT_EQ(flock(child, LOCK_EX), 0);
    EXPECT_TRUE(daemon_word_saving(&word));
    EXPECT_FALSE(daemon_word_lock(&word));
    ASSERT_EQ(flock(child, LOCK_UN), 0);
    EXPECT_FALSE(daemon_word_saving(&word));
    ASSERT_TRUE(daemon_word_lock(&word));
    EXPECT_NE(flock(child, LOCK_EX | LOCK_NB), 0);
    daemon_word_unlock(&word);
    EXPECT_EQ(flock(child, LOCK_EX | LOCK_NB), 0);
    close(child);
    daemon_word_close(&word);
}

// The writer that holds the file is named; a reader is not.
TEST(SupervisorSettings, TheFilesWriterIsNamed)
{
    const char *path = "/tmp/settings-writer.conf";
    unlink(path);
    {
        int fd = open(path, O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_EQ(config_writers(path), "");
    struct Case {
        int flags;
        bool named;
    } cases[] = {{O_RDONLY, false}, {O_WRONLY | O_APPEND, true}, {O_RDWR, true}};
    for (const Case &c : cases) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(path, c.flags);
            if (write(ready[1], "x", 1) != 1 || fd < 0)
                _exit(1);
            pause();
            _exit(0);
        }
        char x;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
        std::string writers = config_writers(path);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        if (c.named)
            EXPECT_NE(writers.find("(pid " + std::to_string(pid) + ")"), std::string::npos) << writers;
        else
            EXPECT_EQ(writers, "") << c.flags;
    }
    unlink(path);
}

} // namespace
