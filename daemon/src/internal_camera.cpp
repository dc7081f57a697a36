#include "internal_camera.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app_server.h"
#include "child_pipes.h"
#include "config.h"
#include "mono_clock.h"
#include "proc_util.h"

namespace {

// 1 from the moment a reader starts until it ends: a watcher pass while the
// first read is still pending must not start a second raspivid.
std::atomic<uint8_t> running{0};
AppPacket packet; // the reader's; one reader at a time

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool writes_file(const std::vector<std::string> &words, size_t i)
{
    const std::string &w = words[i];
    if (w == "-o" || w == "--output")
        return i + 1 >= words.size() || words[i + 1] != "-";
    // Raw video, timestamps and inline motion vectors each go to a file named by the next word.
    return w == "-r" || w == "--raw" || w == "-pts" || w == "--save-pts" || w == "-x" || w == "--vectors";
}

void reader_thread()
{
    fprintf(stderr, "Internal cam thread started\n");
    std::vector<std::string> words;
    std::string refused;
    std::string params;
    {
        ConfigTextGuard guard;
        params = config_get()->internal_camera_params;
    }
    if (!internal_camera_argv(params.c_str(), words, refused)) {
        fprintf(stderr, "Internal camera option %s refused: raspivid would write a file\n", log_text(refused.c_str()).c_str());
        running = 0;
        return;
    }
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    fprintf(stderr, "raspivid -t 0 %s --flush --inline --spstimings -o -\n", log_text(params.c_str()).c_str());

    // raspivid is looked up on PATH, like the box's other platform commands.
    const char *const *stages[] = {argv.data()};
    pid_t pid;
    int out_fd;
    if (spawn_pipeline(stages, 1, &pid, &out_fd) < 0) {
        running = 0;
        return;
    }
    for (;;) {
        ssize_t n = read(out_fd, packet.payload, APP_PAYLOAD_MAX);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        packet.header.length = static_cast<uint16_t>(n);
        broadcast_packet(APP_KIND_INTERNAL_CAMERA, &packet);
    }
    close(out_fd);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    running = 0;
    fprintf(stderr, "int cam thread ended\n");
}

Wakeup &camera_enabled = *new Wakeup; // internal_camera_watch saw the setting on

void watcher_thread()
{
    for (;;) {
        // While the camera is off nothing can start: sleep until the main
        // loop sees the setting on, then go on at the 1-s cadence as if
        // from a tick, so the update that set it (which ends any raspivid
        // by name) is done before a reader starts.
        uint64_t seen = wakeup_count(camera_enabled);
        if (config_get()->internal_camera_enabled == 0) {
            wakeup_wait(camera_enabled, seen, -1);
            sleep_ms(1000);
            continue;
        }
        if (running == 0) {
            fprintf(stderr, "int cam thread start\n");
            running = 1;
            std::thread(reader_thread).detach();
        }
        sleep_ms(1000);
    }
}

} // namespace

void internal_camera_watch()
{
    if (config_get()->internal_camera_enabled != 0)
        wakeup_signal(camera_enabled);
}

bool internal_camera_argv(const char *params, std::vector<std::string> &argv, std::string &refused)
{
    argv = {"raspivid", "-t", "0"};
    size_t first = argv.size();
    for (const char *p = params; *p;) {
        while (is_blank(*p))
            p++;
        const char *start = p;
        while (*p && !is_blank(*p))
            p++;
        if (p > start)
            argv.emplace_back(start, p);
    }
    for (size_t i = first; i < argv.size(); i++) {
        if (writes_file(argv, i)) {
            refused = argv[i];
            return false;
        }
    }
    for (const char *w : {"--flush", "--inline", "--spstimings", "-o", "-"})
        argv.emplace_back(w);
    return true;
}

int internal_camera_init(int port)
{
    std::thread(watcher_thread).detach();
    return 0;
}
