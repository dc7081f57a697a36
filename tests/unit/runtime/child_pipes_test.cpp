#include "child_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_all(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

int wait_status(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ChildPipes, ChildReadsOurWritesAndWeReadItsOutput)
{
    const char *const argv[] = {"/bin/cat", nullptr};
    ChildPipes p;
    ASSERT_EQ(spawn_child(argv, &p), 0);
    ASSERT_TRUE(write_all(p.in_fd, "hello\n", 6));
    close(p.in_fd);
    EXPECT_EQ(read_all(p.out_fd), "hello\n");
    EXPECT_EQ(wait_status(p.pid), 0);
    close(p.out_fd);
}

TEST(ChildPipes, ArgumentsReachTheProgramUnparsed)
{
    const char *const argv[] = {"/bin/echo", "a\"b;c $(x)", nullptr};
    ChildPipes p;
    ASSERT_EQ(spawn_child(argv, &p), 0);
    close(p.in_fd);
    EXPECT_EQ(read_all(p.out_fd), "a\"b;c $(x)\n");
    EXPECT_EQ(wait_status(p.pid), 0);
    close(p.out_fd);
}

TEST(ChildPipes, ShellChildRunsTheCommand)
{
    ChildPipes p;
    ASSERT_EQ(spawn_shell_child("read x; echo got:$x", &p), 0);
    ASSERT_TRUE(write_all(p.in_fd, "42\n", 3));
    EXPECT_EQ(read_all(p.out_fd), "got:42\n");
    EXPECT_EQ(wait_status(p.pid), 0);
    close(p.in_fd);
    close(p.out_fd);
}

TEST(ChildPipes, ProgramThatCannotStartExitsWith99)
{
    const char *const argv[] = {"/nonexistent/program", nullptr};
    ChildPipes p;
    ASSERT_EQ(spawn_child(argv, &p), 0);
    EXPECT_EQ(wait_status(p.pid), 99);
    // Its reader is gone: a write fails instead of raising SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(write_all(p.in_fd, "x", 1));
    close(p.in_fd);
    close(p.out_fd);
}

TEST(ChildPipes, TwoChildrenDoNotHoldEachOthersPipes)
{
    // The first child's input must reach end-of-file when we close it, even
    // though a second child was started in between.
    const char *const argv[] = {"/bin/cat", nullptr};
    ChildPipes a, b;
    ASSERT_EQ(spawn_child(argv, &a), 0);
    ASSERT_EQ(spawn_child(argv, &b), 0);
    close(a.in_fd);
    EXPECT_EQ(read_all(a.out_fd), "");
    EXPECT_EQ(wait_status(a.pid), 0);
    close(b.in_fd);
    EXPECT_EQ(wait_status(b.pid), 0);
    close(a.out_fd);
    close(b.out_fd);
}

TEST(ChildPipes, RunProgramSendsItsOutputToStandardError)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    int saved = dup(2);
    dup2(err[1], 2);
    const char *const argv[] = {"echo", "to-stderr", nullptr};
    int status = run_program(argv);
    dup2(saved, 2);
    close(saved);
    close(err[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_all(err[0]), "to-stderr\n");
    close(err[0]);
}

std::string pattern(size_t len)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++)
        s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

TEST(FeedPipe, ChildGetsEveryByteOfAPieceLargerThanThePipe)
{
    // 300000 bytes from an odd offset, as a ring slot's payload sits: many
    // partial hand-overs, each waiting for the child to take the last.
    const std::string bytes = pattern(300018);
    const char *const argv[] = {"/bin/cat", nullptr};
    ChildPipes p;
    ASSERT_EQ(spawn_child(argv, &p), 0);
    bool ok = false;
    std::thread feeder([&] {
        PipeFeed feed(p.in_fd);
        ok = feed_pipe(&feed, bytes.data() + 18, bytes.size() - 18);
        close(p.in_fd);
    });
    std::string out = read_all(p.out_fd);
    feeder.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(out == bytes.substr(18)) << "got " << out.size() << " bytes";
    EXPECT_EQ(wait_status(p.pid), 0);
    close(p.out_fd);
}

TEST(FeedPipe, BytesInThePipeSurviveTheWipeOfTheirPages)
{
    // A clear request makes the ring's writer free the segment's pages while
    // a child may not have read what was handed to it yet.
    const size_t size = 4 * 4096;
    int fd = memfd_create("splice-test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    auto *mem = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    const std::string bytes = pattern(10000);
    bytes.copy(mem + 100, bytes.size());
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    {
        PipeFeed feed(pp[1]);
        ASSERT_TRUE(feed_pipe(&feed, mem + 100, bytes.size()));
    }
    close(pp[1]);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, size), 0);
    EXPECT_EQ(mem[100], 0);  // the mapping reads zeros now
    EXPECT_TRUE(read_all(pp[0]) == bytes);
    close(pp[0]);
    munmap(mem, size);
    close(fd);
}

TEST(FeedPipe, ADescriptorThatIsNotAPipeGetsAPlainWrite)
{
    char path[] = "/tmp/splice-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const std::string bytes = pattern(9000);
    PipeFeed feed(fd);
    ASSERT_TRUE(feed_pipe(&feed, bytes.data(), bytes.size()));
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_TRUE(read_all(fd) == bytes);
    close(fd);
}

TEST(FeedPipe, FailsWhenTheReaderIsGone)
{
    signal(SIGPIPE, SIG_IGN);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    close(pp[0]);
    const std::string bytes = pattern(100);
    PipeFeed feed(pp[1]);
    EXPECT_FALSE(feed_pipe(&feed, bytes.data(), bytes.size()));
    close(pp[1]);
}

// A ring slot's bytes as its writer leaves them: each lap of the ring
// stores a different unit in the same slot.
std::string unit_of_lap(size_t len, int lap)
{
    std::string s = pattern(len);
    for (char &c : s)
        c = static_cast<char>(c ^ (lap * 37 + 1));
    return s;
}

TEST(FeedPipe, BytesStayAsHandedWhileTheReaderStallsAndTheSlotIsRewritten)
{
    // A child that stalls while the ring's writer laps: the pipe must not
    // hold references to the slot's pages, or the child reads newer units.
    const size_t len = 10000;
    int fd = memfd_create("feed-test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * 4096), 0);
    auto *slot = static_cast<char *>(mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(slot, MAP_FAILED);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    std::string handed;
    {
        PipeFeed feed(pp[1]);
        for (int lap = 0; lap < 3; lap++) {
            const std::string unit = unit_of_lap(len, lap);
            unit.copy(slot + 18, len);
            ASSERT_TRUE(feed_pipe(&feed, slot + 18, len));
            handed += unit;
        }
        unit_of_lap(len, 3).copy(slot + 18, len);
    }
    close(pp[1]);
    EXPECT_TRUE(read_all(pp[0]) == handed);
    close(pp[0]);
    munmap(slot, 4 * 4096);
    close(fd);
}

TEST(FeedPipe, ASlowReaderGetsEveryUnitAsHanded)
{
    // More than the staging area while the reader lags behind: stretches of
    // it are used again, and pieces that do not fit go by a plain write; the
    // slot is rewritten right after each hand-over.
    const size_t len = 30000;
    const int units = 40;
    std::vector<char> slot(len);
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    std::string handed;
    bool ok = true;
    std::thread feeder([&] {
        PipeFeed feed(pp[1]);
        for (int lap = 0; lap < units && ok; lap++) {
            const std::string unit = unit_of_lap(len, lap);
            unit.copy(slot.data(), len);
            ok = feed_pipe(&feed, slot.data(), len);
            handed += unit;
            unit_of_lap(len, lap + 1000).copy(slot.data(), len);
        }
        close(pp[1]);
    });
    std::string got;
    char buf[3000];
    ssize_t n;
    int reads = 0;
    while ((n = read(pp[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        if (++reads % 8 == 0)
            usleep(2000);
    }
    feeder.join();
    close(pp[0]);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), len * units);
    EXPECT_TRUE(got == handed);
}

TEST(WaitPipeDrained, ReturnsOnceTheReaderHasReadEveryByte)
{
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    const std::string bytes = pattern(5000);
    ASSERT_TRUE(write_all(pp[1], bytes.data(), bytes.size()));
    // The reader starts after 100 ms and takes 1000 bytes every 10 ms.
    std::thread reader([&] {
        usleep(100 * 1000);
        char buf[1000];
        for (size_t taken = 0; taken < bytes.size(); usleep(10 * 1000)) {
            ssize_t n = read(pp[0], buf, sizeof buf);
            if (n <= 0)
                return;
            taken += size_t(n);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    wait_pipe_drained(pp[1]);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    int queued = -1;
    ASSERT_EQ(ioctl(pp[1], FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    reader.join();
    close(pp[0]);
    close(pp[1]);
}

TEST(WaitPipeDrained, ReturnsWhenTheReaderIsGoneOrTheDescriptorIsNoPipe)
{
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    ASSERT_TRUE(write_all(pp[1], "unread", 6));
    close(pp[0]);
    wait_pipe_drained(pp[1]);
    close(pp[1]);
    const int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    wait_pipe_drained(fd);
    close(fd);
}

TEST(PipeReaderGone, OnlyOnceTheReadEndIsClosed)
{
    int pp[2];
    ASSERT_EQ(pipe(pp), 0);
    EXPECT_FALSE(pipe_reader_gone(pp[1]));
    ASSERT_TRUE(write_all(pp[1], "unread", 6));
    EXPECT_FALSE(pipe_reader_gone(pp[1]));
    close(pp[0]);
    EXPECT_TRUE(pipe_reader_gone(pp[1]));
    close(pp[1]);
}

}  // namespace
