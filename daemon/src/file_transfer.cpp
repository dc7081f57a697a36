#include "file_transfer.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "app_server.h"
#include "mono_clock.h"
#include "proc_util.h"

namespace {

enum { PAUSE_PENDING_US = 100, PAUSE_IDLE_US = 30000 };

struct FileRequest {
    char path[FILE_PATH_MAX + 1];
    int64_t offset;
    char host[20];
    int port;
};

std::mutex request_mutex;
FileRequest pending; // empty path = no request
int pause_us = PAUSE_IDLE_US;
Wakeup &request_arrived = *new Wakeup; // signalled by every request

// Only the sender thread and the refusal on the receive thread build chunks;
// each takes a packet of its own.
void send_chunk(AppPacket *packet, const char *host, int port, const uint8_t *data, uint16_t n,
                uint32_t offset, uint32_t size)
{
    uint8_t *p = packet->payload;
    memcpy(p, &n, 2);
    memcpy(p + 2, &offset, 4);
    memcpy(p + 6, &size, 4);
    if (data != p + FILE_CHUNK_HEADER && n > 0)
        memcpy(p + FILE_CHUNK_HEADER, data, n);
    packet->header.length = uint16_t(n + FILE_CHUNK_HEADER);
    send_app_packet(APP_KIND_FILE_CHUNK, packet, host, port);
}

void send_empty_chunk(const char *host, int port)
{
    auto packet = std::make_unique<AppPacket>();
    send_chunk(packet.get(), host, port, nullptr, 0, 0, 0);
}

bool under_root(const char *resolved)
{
    for (const char *root : {"/mnt/", "/media/"})
        if (strncmp(resolved, root, strlen(root)) == 0)
            return true;
    return false;
}

void finish_transfer()
{
    std::lock_guard<std::mutex> lock(request_mutex);
    pause_us = PAUSE_IDLE_US;
    fprintf(stderr, "File finished\n");
}

// Each step answers at most one request, and only a new request can give
// the next one work: between requests the sender sleeps until one arrives
// (at once, rather than after the pause that a polling sender would take).
[[noreturn]] void sender_thread()
{
    for (;;) {
        uint64_t seen = wakeup_count(request_arrived);
        file_transfer_step();
        wakeup_wait(request_arrived, seen, -1);
    }
}

} // namespace

int file_open_served(const char *path)
{
    // O_PATH resolves the name without opening the file itself: a FIFO or a
    // device is never opened, only a regular file under a root is, and that
    // through the very inode that was checked.
    int found = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0)
        return -1;
    struct stat st;
    char link[64];
    char resolved[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", found);
    ssize_t n = readlink(link, resolved, sizeof resolved - 1);
    if (fstat(found, &st) != 0 || !S_ISREG(st.st_mode) || n <= 0) {
        close(found);
        return -1;
    }
    resolved[n] = '\0';
    if (!under_root(resolved)) {
        close(found);
        return -1;
    }
    int fd = open(link, O_RDONLY | O_CLOEXEC);
    close(found);
    return fd;
}

int file_transfer_init()
{
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        memset(&pending, 0, sizeof pending);
        pause_us = PAUSE_IDLE_US;
    }
    std::thread(sender_thread).detach();
    return 0;
}

void file_request(const char *host, int port, const char *path, int64_t offset)
{
    if (strlen(path) > FILE_PATH_MAX) {
        fprintf(stderr, "Failed to read file %s...: path too long\n", log_text(path, FILE_PATH_MAX).c_str());
        send_empty_chunk(host, port);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        snprintf(pending.path, sizeof pending.path, "%s", path);
        snprintf(pending.host, sizeof pending.host, "%s", host);
        pending.port = port;
        pending.offset = offset;
        pause_us = PAUSE_PENDING_US;
        fprintf(stderr, "File %s download request offset %lld from %s:%d\n", log_text(path).c_str(), (long long)offset,
                host, port);
    }
    wakeup_signal(request_arrived);
}

int file_transfer_step()
{
    FileRequest r;
    {
        std::lock_guard<std::mutex> lock(request_mutex);
        if (pending.path[0] == '\0')
            return pause_us;
        r = pending;
        pending.path[0] = '\0'; // each request is answered with one chunk at most
    }
    // The file is read outside the mutex: a slow medium never holds up the
    // receive thread that records the next request.
    static AppPacket packet; // this thread's own
    int fd = file_open_served(r.path);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "Failed to read file %s\n", log_text(r.path).c_str());
        send_chunk(&packet, r.host, r.port, nullptr, 0, 0, 0);
        finish_transfer();
        return PAUSE_IDLE_US;
    }
    if ((uint64_t)st.st_size > UINT32_MAX) {
        close(fd);
        fprintf(stderr, "File %s is too large to send (%lld bytes)\n", log_text(r.path).c_str(), (long long)st.st_size);
        send_chunk(&packet, r.host, r.port, nullptr, 0, 0, 0);
        finish_transfer();
        return PAUSE_IDLE_US;
    }
    uint32_t size = (uint32_t)st.st_size;
    if (r.offset < 0 || r.offset > UINT32_MAX) {
        close(fd);
        finish_transfer();
        return PAUSE_IDLE_US;
    }
    uint8_t *data = packet.payload + FILE_CHUNK_HEADER;
    ssize_t n = pread(fd, data, FILE_CHUNK_MAX, r.offset);
    close(fd);
    if (n < 0)
        n = 0;
    fprintf(stderr, "file %s read %d/%d bytes offset %lld full size %u\n", log_text(r.path).c_str(), (int)n, FILE_CHUNK_MAX,
            (long long)r.offset, size);
    send_chunk(&packet, r.host, r.port, data, (uint16_t)n, (uint32_t)r.offset, size);
    if ((uint64_t)r.offset + (uint64_t)n >= size) {
        finish_transfer();
        return PAUSE_IDLE_US;
    }
    // Mid-transfer: the app's next request comes soon.
    return PAUSE_PENDING_US;
}
