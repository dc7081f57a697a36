// Plays the outside `rc` program: writes raw channel values and receiver
// update times into the RC segment (/shared_rc_raw) from a script.
//
//   rcwriter [--period MS] [--hold] [SCRIPT]
//
// The script (a file, or standard input when none is named or it is "-")
// holds one row per line, blank lines and lines starting with # ignored:
//
//   TIME RX CH VALUE     raw value VALUE (0-65535) of channel CH (1-16) of
//                        receiver RX (1 or 2)
//   TIME RX silent       stop renewing RX's update time (the receiver fell
//                        silent; the daemon finds it lost after 300 ms)
//   TIME RX alive        renew it again
//   TIME RX time T       write T (u32) as RX's update time once and stop
//                        renewing it
//   TIME end             exit
//
// TIME is milliseconds since the tool started; a row waits for its time (a
// time already past, or "-", applies at once), so rows must come in time
// order. A receiver named in a channel row is alive from then on: every
// PERIOD ms (default 20) its update time is set to the wall-clock
// milliseconds modulo 2^32, as `rc` does. At the end of the script the tool
// exits, or with --hold keeps renewing the times until killed.
//
// For each row applied the tool prints "applied MONO_US ROW" on standard
// output (MONO_US: CLOCK_MONOTONIC microseconds when it was written), so a
// test can measure what follows a write.
#include "mono_clock.h"
#include "rc_segment.h"
#include "udp_endpoint.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace {

RcSegment *segment;
std::mutex alive_lock;
bool alive[RC_RECEIVERS];
std::atomic<bool> done{false};

int64_t mono_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void renew_times(unsigned period)
{
    while (!done) {
        {
            std::lock_guard<std::mutex> lock(alive_lock);
            for (int k = 0; k < RC_RECEIVERS; k++)
                if (alive[k])
                    __atomic_store_n(&segment->last_update[k], uint32_t(now_ms()), __ATOMIC_RELEASE);
        }
        sleep_ms(period);
    }
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: rcwriter [--period MS] [--hold] [SCRIPT]\n");
    exit(2);
}

bool bad_row(const char *line)
{
    fprintf(stderr, "rcwriter: bad row: %s\n", line);
    return false;
}

// Applies one row; false on a bad row. `end` is set by an end row.
bool apply(const char *line, int64_t start, bool *end)
{
    char time_word[32], rx_word[32], what[32], value_word[32];
    int n = sscanf(line, "%31s %31s %31s %31s", time_word, rx_word, what, value_word);
    if (n < 2)
        return bad_row(line);
    if (strcmp(time_word, "-") != 0) {
        char *stop;
        long at = strtol(time_word, &stop, 10);
        if (*stop || at < 0)
            return bad_row(line);
        int64_t wait = start + int64_t(at) * 1000 - mono_us();
        if (wait > 0)
            sleep_ms(unsigned((wait + 999) / 1000));
    }
    if (strcmp(rx_word, "end") == 0) {
        *end = true;
        return true;
    }
    int rx = atoi(rx_word);
    if (rx < 1 || rx > RC_RECEIVERS || n < 3)
        return bad_row(line);
    std::lock_guard<std::mutex> lock(alive_lock);
    if (strcmp(what, "silent") == 0) {
        alive[rx - 1] = false;
    } else if (strcmp(what, "alive") == 0) {
        alive[rx - 1] = true;
    } else if (strcmp(what, "time") == 0) {
        if (n < 4)
            return bad_row(line);
        alive[rx - 1] = false;
        __atomic_store_n(&segment->last_update[rx - 1], uint32_t(strtoul(value_word, nullptr, 10)),
                         __ATOMIC_RELEASE);
    } else {
        int ch = atoi(what);
        long value = n == 4 ? strtol(value_word, nullptr, 10) : -1;
        if (ch < 1 || ch > RC_CHANNELS_PER_RECEIVER || value < 0 || value > 65535)
            return bad_row(line);
        RcChannel &channel = segment->channels[(rx - 1) * RC_CHANNELS_PER_RECEIVER + ch - 1];
        __atomic_store_n(&channel.raw, uint16_t(value), __ATOMIC_RELEASE);
        if (!alive[rx - 1]) {
            alive[rx - 1] = true;
            __atomic_store_n(&segment->last_update[rx - 1], uint32_t(now_ms()), __ATOMIC_RELEASE);
        }
    }
    printf("applied %lld %s\n", (long long)mono_us(), line);
    fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned period = 20;
    bool hold = false;
    static const option options[] = {{"period", required_argument, nullptr, 'p'},
                                     {"hold", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        if (c == 'p')
            period = unsigned(atoi(optarg));
        else if (c == 'h')
            hold = true;
        else
            usage();
    }
    if (period == 0 || argc - optind > 1)
        usage();
    FILE *script = stdin;
    if (optind < argc && strcmp(argv[optind], "-") != 0) {
        script = fopen(argv[optind], "r");
        if (!script) {
            perror(argv[optind]);
            return 1;
        }
    }
    segment = rc_segment_open();
    if (!segment)
        return 1;
    std::thread renewer(renew_times, period);
    const int64_t start = mono_us();
    char line[256];
    bool end = false;
    int status = 0;
    while (!end && fgets(line, sizeof line, script)) {
        line[strcspn(line, "\r\n")] = '\0';
        const char *p = line + strspn(line, " \t");
        if (*p == '\0' || *p == '#')
            continue;
        if (!apply(p, start, &end)) {
            status = 1;
            break;
        }
    }
    if (hold && status == 0 && !end)
        for (;;)
            sleep_ms(1000);
    done = true;
    renewer.join();
    return status;
}
