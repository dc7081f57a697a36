// What the camera-client benchmarks share: a child's CPU time, the test
// stream of units (8 Mbit/s at 30 fps by default) and percentiles.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

// Run time of a process, all its threads, in ms: the schedulers' own
// nanosecond count (utime and stime only sample a process that runs in
// short bursts at the clock tick).
inline double process_cpu_ms(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (!d)
        return -1;
    double ms = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char stat_path[300];
        snprintf(stat_path, sizeof stat_path, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
        FILE *f = fopen(stat_path, "r");
        unsigned long long ns = 0;
        if (f && fscanf(f, "%llu", &ns) == 1)
            ms += ns / 1e6;
        if (f)
            fclose(f);
    }
    closedir(d);
    return ms;
}

// `count` H.264-looking units of random bytes: a key frame every 30 units,
// four times the size of the others, `bitrate` bits per second on average.
inline std::vector<std::vector<uint8_t>> make_stream_units(int count, int fps, int bitrate)
{
    const double avg = bitrate / 8.0 / fps;
    const size_t small = (size_t)(avg * 30 / (29 + 4));
    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> units(count);
    for (int i = 0; i < count; i++) {
        auto &u = units[i];
        u.resize(i % 30 == 0 ? small * 4 : small);
        for (auto &b : u)
            b = (uint8_t)rng();
        u[0] = 0, u[1] = 0, u[2] = 0, u[3] = 1, u[4] = i % 30 == 0 ? 0x65 : 0x41;
    }
    return units;
}

// The p-th percentile (0..1) of sorted values.
inline double sorted_percentile(const std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    size_t i = (size_t)(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}
