/*
 * Checks the file helpers on the real filesystem: write_text_file truncating, failing on an
 * unopenable path and giving a new file its mode; replace_file swapping in whole text; and
 * replace_boot_file surrounding its write with remount commands, whose order is read from a log.
 */
#include "file_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

static std::string slurp(const char *path)
{
    // Binary mode, so CRLF endings are compared byte for byte.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(WriteTextFile, TruncatesAndWritesWithoutNewline)
{
    mkdir("/run/orvanta", 0755);
    const char *path = "/run/orvanta/video_width";
    ASSERT_EQ(write_text_file(path, "1920123"), 0);
    // The shorter text must leave no "123" tail of the first write.
    ASSERT_EQ(write_text_file(path, "1280"), 0);
    EXPECT_EQ(slurp(path), "1280");
}

TEST(WriteTextFile, UnopenablePathFails)
{
    EXPECT_EQ(write_text_file("/run/no-such-dir/file", "x"), -1);
}

TEST(WriteTextFile, NewFileGetsTheGivenMode)
{
    mkdir("/run/orvanta", 0755);
    const char *path = "/run/orvanta/onvif_pass_test";
    // Removed so the write creates the file and the given mode applies.
    unlink(path);
    ASSERT_EQ(write_text_file(path, "secret", 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path), "secret");
}

TEST(ReplaceFile, WholeTextReplacesTheOldFileWithTheGivenModeAndNoTemporaryStays)
{
    mkdir("/tmp/replace", 0755);
    const char *path = "/tmp/replace/cam.conf";
    ASSERT_EQ(write_text_file(path, "old text that is longer\r\n"), 0);
    ASSERT_EQ(replace_file(path, "a=1\r\n", 0600), 0);
    EXPECT_EQ(slurp(path), "a=1\r\n");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No leftover "cam.conf.tmp" may remain beside the target.
    EXPECT_NE(stat("/tmp/replace/cam.conf.tmp", &st), 0);
    EXPECT_EQ(replace_file("/tmp/no-such-dir/cam.conf", "x", 0644), -1);
}

TEST(ReplaceFile, BootFileIsWrittenBetweenTheRemountSteps)
{
    const char *log = getenv("STANDIN_LOG") ? getenv("STANDIN_LOG") : "/tmp/standin.log";
    // Emptied so only this call's commands are compared.
    std::ofstream(log, std::ios::trunc).close();
    ASSERT_EQ(replace_boot_file("/boot/unit-test.conf", "k=v\r\n", 0644), 0);
    EXPECT_EQ(slurp("/boot/unit-test.conf"), "k=v\r\n");
    EXPECT_EQ(slurp(log), "mount -o rw,remount /boot\numount /boot\nmount /boot\n");
    unlink("/boot/unit-test.conf");
}
