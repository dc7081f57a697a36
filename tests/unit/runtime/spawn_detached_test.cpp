// Outside programs started without a shell: arguments stay single argv
// elements, the child keeps none of our descriptors, pidof is read.
#include "child_pipes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs args through run_first_line with a buffer of size bytes, expects 0, and returns the text up
// to its first NUL, so a cut line comes back as at most size-1 characters.
std::string first_line(std::initializer_list<const char *> args, int size = 200)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    std::vector<char> out(size);
    EXPECT_EQ(run_first_line(argv.data(), out.data(), size), 0);
    return out.data();
}

TEST(ChildProc, ArgumentsAreNeverShellText)
{
    // Shell syntax in an argument is printed literally; a shell would have split the command or
    // substituted $(id).
    EXPECT_EQ(first_line({"echo", "a; echo b", "$(id)"}), "a; echo b $(id)");
    // printf expands the backslash escapes itself, so the output has two lines and only "one" is
    // returned.
    EXPECT_EQ(first_line({"printf", "one\\ntwo\\n"}), "one");
    // A 10-byte buffer keeps 9 characters plus the terminator: "123456789012" returns as
    // "123456789".
    EXPECT_EQ(first_line({"printf", "123456789012"}, 10), "123456789");
    std::vector<char> out(8);
    const char *missing[] = {"/nonexistent/program", nullptr};
    // A program that cannot be started yields -1 rather than an empty line.
    EXPECT_EQ(run_first_line(missing, out.data(), 8), -1);
}

TEST(ChildProc, DetachedChildKeepsNoDescriptor)
{
    // Left open across exec on purpose; if the child inherited it, it would show up in the listing
    // as a fifth entry.
    int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(fd, 3);
    char path[] = "/tmp/child_proc_XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    close(out);
    std::string script = "ls /proc/self/fd > " + std::string(path);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    int pid = spawn_detached(argv);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    char listed[256] = {};
    int in = open(path, O_RDONLY);
    ASSERT_GE(read(in, listed, sizeof listed - 1), 0);
    close(in);
    unlink(path);
    close(fd);
    // 0, 1, 2 and the one ls itself opened to list them.
    EXPECT_EQ(std::string(listed), "0\n1\n2\n3\n");
}

TEST(ChildProc, PidofFirst)
{
    // An unknown program name yields 0, not an error code.
    EXPECT_EQ(pidof_first("no-such-program-here"), 0);
    const char *argv[] = {"sleep", "30", nullptr};
    int pid = spawn_detached(argv);
    ASSERT_GT(pid, 0);
    int found = 0;
    for (int i = 0; i < 50 && !found; i++) {  // until exec has renamed the child
        found = pidof_first("sleep");
        if (!found)
            usleep(20 * 1000);
    }
    EXPECT_NE(found, 0);
    // The child is killed and reaped so no sleeping process outlives the test.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace
