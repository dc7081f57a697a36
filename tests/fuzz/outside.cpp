/*
 * Replacement definitions for the calls that leave the process, plus the byte sinks the targets
 * share. Command output is the one piece of shared state: fuzz_set_command_output stores it under
 * a mutex, and popen later serves a copy of it as a readable stream. Spawning and forking fail,
 * signals and sends report success, and name lookups fail.
 */
#include "outside.h"

#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {
// Guards command_output, which the setter writes and popen reads.
std::mutex output_mutex;
std::string command_output;
} // namespace

void fuzz_set_command_output(const uint8_t *bytes, size_t length)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    command_output.assign(reinterpret_cast<const char *>(bytes), length);
}

void fuzz_take_bytes(const void *bytes, uint32_t length)
{
    // Static, so its storage is reused across calls; resize keeps capacity, and only the memcpy
    // matters to ASan.
    static std::vector<uint8_t> copy;
    copy.resize(length);
    // An empty vector may have no storage: memcpy must not see its null.
    if (length)
        memcpy(copy.data(), bytes, length);
}

int fuzz_camera_send(const uint8_t *bytes, size_t length)
{
    fuzz_take_bytes(bytes, uint32_t(length));
    return int(length);
}

std::unique_ptr<uint8_t[]> fuzz_exact_copy(const uint8_t *bytes, size_t length)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    if (length)
        memcpy(copy.get(), bytes, length);
    return copy;
}

// Strong definitions win over the C library's (and the sanitizers' weak
// interceptors) at link time.
extern "C" {

int system(const char *)
{
    return 0;
}

FILE *popen(const char *, const char *)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    // With no output set, the reader sees end of file at once.
    if (command_output.empty())
        return fopen("/dev/null", "r");
    // The stream owns its copy: fmemopen with a null buffer allocates one.
    FILE *f = fmemopen(nullptr, command_output.size(), "w+");
    if (!f)
        return nullptr;
    // Rewinding after the write lets the caller read from the start: 5 stored bytes give 5 bytes,
    // then end of file.
    fwrite(command_output.data(), 1, command_output.size(), f);
    rewind(f);
    return f;
}

int pclose(FILE *stream)
{
    // A zero status reads as a command that succeeded.
    fclose(stream);
    return 0;
}

int posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                 char *const[], char *const[])
{
    return ENOSYS;
}

int posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                char *const[], char *const[])
{
    return ENOSYS;
}

pid_t fork()
{
    // Fails as if out of processes, so callers take their fork-failure path.
    errno = EAGAIN;
    return -1;
}

int kill(pid_t, int)
{
    return 0;
}

ssize_t sendto(int, const void *, size_t length, int, const struct sockaddr *, socklen_t)
{
    return ssize_t(length);
}

ssize_t send(int, const void *, size_t length, int)
{
    return ssize_t(length);
}

int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **result)
{
    *result = nullptr;
    return EAI_FAIL;
}

} // extern "C"
