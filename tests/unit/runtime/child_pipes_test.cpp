#include "child_pipes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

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

}  // namespace
