#include "file_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

static std::string slurp(const char *path)
{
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
    ASSERT_EQ(write_text_file(path, "1280"), 0);
    EXPECT_EQ(slurp(path), "1280");
}

TEST(WriteTextFile, UnopenablePathFails)
{
    EXPECT_EQ(write_text_file("/run/no-such-dir/file", "x"), -1);
}
