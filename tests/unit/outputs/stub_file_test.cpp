#include "stub_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(StubFile, BlocksWrapAroundAtTheEndOfTheFile)
{
    char path[] = "/tmp/stubXXXXXX";
    int w = mkstemp(path);
    ASSERT_GE(w, 0);
    std::string content(STUB_BLOCK_SIZE + 100, 'a');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(w);

    int fd = stub_open(path);
    ASSERT_GE(fd, 0);
    unsigned char block[STUB_BLOCK_SIZE];
    std::string seen;
    for (int i = 0; i < 3; i++) {
        size_t n = stub_read_block(fd, block);
        ASSERT_GT(n, 0u);
        seen.append(reinterpret_cast<char *>(block), n);
    }
    // Full block, the 100-byte tail, then the start again.
    EXPECT_EQ(seen, content + content.substr(0, STUB_BLOCK_SIZE));
    close(fd);
    unlink(path);
}

TEST(StubFile, EmptyOrMissingFileYieldsNothing)
{
    EXPECT_LT(stub_open("/tmp/no-such-stub.h264"), 0);
    char path[] = "/tmp/stubXXXXXX";
    int w = mkstemp(path);
    ASSERT_GE(w, 0);
    close(w);
    int fd = stub_open(path);
    unsigned char block[STUB_BLOCK_SIZE];
    EXPECT_EQ(stub_read_block(fd, block), 0u);
    close(fd);
    unlink(path);
}

}  // namespace
