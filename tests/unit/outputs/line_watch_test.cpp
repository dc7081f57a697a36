/*
 * Checks that watch_lines reads a descriptor until it closes and calls the callback once for each
 * complete line containing the marker, with lines cut at kWatchLineMax. Each case pushes its text
 * through a pipe from a second thread, so end of file comes when the writer closes its end.
 */
#include "line_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

void count(void *ctx)
{
    ++*static_cast<int *>(ctx);
}

int matches_in(const std::string &output)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Writing from another thread keeps a large write from blocking on a full pipe before
    // watch_lines starts reading.
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
        close(fds[1]);
    });
    int n = 0;
    watch_lines(fds[0], "[PUBLISH_START]", count, &n);
    writer.join();
    close(fds[0]);
    return n;
}

TEST(LineWatch, CountsLinesHoldingTheMarker)
{
    EXPECT_EQ(matches_in("[PUBLISH_START]\n"), 1);
    EXPECT_EQ(matches_in("noise [PUBLISH_START] noise\nother\n[PUBLISH_START]\n"), 2);
    // Only complete lines count; a marker split over two lines does not.
    EXPECT_EQ(matches_in("[PUBLISH_\nSTART]\n[PUBLISH_START]"), 0);
    EXPECT_EQ(matches_in(""), 0);
}

TEST(LineWatch, LongLinesAreCutAtTheBufferSize)
{
    // kWatchLineMax - 15 x's plus the 15-character marker fill exactly kWatchLineMax characters
    // and still match; one more x pushes the marker's last character past the cut.
    std::string before(kWatchLineMax - 15, 'x');
    EXPECT_EQ(matches_in(before + "[PUBLISH_START]\n"), 1);
    std::string beyond(kWatchLineMax - 14, 'x');
    EXPECT_EQ(matches_in(beyond + "[PUBLISH_START]\n"), 0);
    // The line after a cut one is read normally.
    EXPECT_EQ(matches_in(beyond + "[PUBLISH_START]\n[PUBLISH_START]\n"), 1);
}

}  // namespace
