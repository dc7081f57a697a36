/*
 * Scans a descriptor's output for lines that contain a marker and calls back once for each
 * matching line, until end of input or a read error.
 */
#include "line_watch.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void watch_lines(int fd, const char *marker, void (*on_match)(void *ctx), void *ctx)
{
    static thread_local char line[kWatchLineMax + 1];
    int len = 0;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (c == '\n') {
            line[len] = '\0';
            if (strstr(line, marker))
                on_match(ctx);
            len = 0;
        } else if (len < kWatchLineMax) {
            line[len++] = c;
        }
    }
}
