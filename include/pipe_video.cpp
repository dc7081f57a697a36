#include "pipe_video.h"

#include "child_pipes.h"
#include "frame_buffer.h"
#include "mono_clock.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

// ---- NalCutter ----------------------------------------------------------------

namespace {

bool start_code_at(const uint8_t *b, size_t i)
{
    return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1;
}

int nal_type_at(const uint8_t *b, size_t start)
{
    return b[start + 4] & 0x1F;
}

void store(NalCutter &c, const uint8_t *unit, size_t length)
{
    if (length < NAL_MIN_UNIT)
        return;
    if (c.sink)
        c.sink(unit, uint32_t(length));
    else
        frame_queue_put_chunks(unit, uint32_t(length));
}

// Stores every unit that a later start code closes and moves the unfinished
// tail to the front.
void cut(NalCutter &c)
{
    if (c.fill < NAL_MIN_UNIT)
        return;
    uint8_t *b = c.buffer.data();
    size_t limit = c.fill - 4; // a start code at i needs i + 4 < fill to show its type
    bool open = c.unit_open;
    size_t start = 0;
    for (size_t i = c.scanned; i < limit; i++) {
        if (b[i] != 0 || !start_code_at(b, i))
            continue;
        if (open && i > start) {
            bool hold = !c.sps_held && i - start >= 5 && nal_type_at(b, start) == 7 && nal_type_at(b, i) == 8;
            if (hold) {
                c.sps_held = true;
                i += 3;
                continue;
            }
            store(c, b + start, i - start);
            c.sps_held = false;
        }
        open = true;
        start = i;
        i += 3;
    }
    size_t scanned = limit;
    if (open && start > 0) {
        memmove(b, b + start, c.fill - start);
        c.fill -= start;
        scanned -= start;
    }
    c.unit_open = open;
    c.scanned = scanned;
}

// Makes room for one read: grows the buffer for a unit in progress, drops a
// buffer that holds no start code at all.
void make_room(NalCutter &c, size_t read_size)
{
    if (c.fill + read_size < c.buffer.size())
        return;
    if (c.unit_open && c.buffer.size() < NAL_CUT_BUFFER_MAX) {
        size_t grown = c.buffer.size() * 2;
        if (grown < c.fill + read_size + 1)
            grown = c.fill + read_size + 1;
        c.buffer.resize(grown < NAL_CUT_BUFFER_MAX ? grown : NAL_CUT_BUFFER_MAX);
        if (c.fill + read_size < c.buffer.size())
            return;
    }
    nal_cutter_reset(c);
    if (read_size >= c.buffer.size())
        c.buffer.resize(read_size + 1);
}

} // namespace

void nal_cutter_reset(NalCutter &c)
{
    c.fill = 0;
    c.unit_open = false;
    c.scanned = 0;
    c.sps_held = false;
    if (c.buffer.size() > NAL_CUT_BUFFER)
        c.buffer = std::vector<uint8_t>(NAL_CUT_BUFFER);
}

ssize_t nal_cutter_read(NalCutter &c, int fd, size_t read_size)
{
    make_room(c, read_size);
    ssize_t n;
    do {
        n = read(fd, c.buffer.data() + c.fill, read_size);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    c.fill += size_t(n);
    cut(c);
    return n;
}

void nal_cutter_feed(NalCutter &c, const uint8_t *bytes, size_t length, size_t read_size)
{
    while (length > 0) {
        size_t n = length < read_size ? length : read_size;
        make_room(c, n);
        memcpy(c.buffer.data() + c.fill, bytes, n);
        c.fill += n;
        cut(c);
        bytes += n;
        length -= n;
    }
}

void nal_cutter_flush(NalCutter &c)
{
    size_t end = c.fill;
    // A start code in the last four bytes has no type byte yet, so the scan left it in.
    if (end >= 4 && start_code_at(c.buffer.data(), end - 4))
        end -= 4;
    if (c.unit_open)
        store(c, c.buffer.data(), end);
    nal_cutter_reset(c);
}

// ---- The process's pipe reader -------------------------------------------------

namespace {

constexpr size_t MAX_STAGES = 4;

PipeVideoSource source;
std::atomic<bool> eof{true};       // no run is going; the watchdog starts one
std::atomic<int64_t> last_data_ms{0}; // monotonic; 0 = no data since the stream was lost
std::atomic<bool> stream_active{false};
std::atomic<int64_t> run_activity_ms{0}; // run start or its last byte, for the stall test
// A program of the pipeline cannot be run: said once, tried again quietly.
ProgramNote stage_notes[MAX_STAGES];
std::atomic<bool> retry_quietly{false};

// Children of the current run that have not been reaped yet: the watchdog
// may signal only these, so a reaped pid is never signalled.
std::mutex run_lock;
pid_t run_pids[MAX_STAGES];
size_t run_count = 0;

NalCutter cutter;

void forget_child(pid_t pid)
{
    std::lock_guard<std::mutex> lock(run_lock);
    for (size_t i = 0; i < run_count; i++)
        if (run_pids[i] == pid) {
            run_pids[i] = run_pids[--run_count];
            break;
        }
}

// Waits for a child without reaping it, takes it off the list, then reaps it.
void reap(pid_t pid)
{
    siginfo_t info;
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void signal_run(int sig)
{
    std::lock_guard<std::mutex> lock(run_lock);
    for (size_t i = 0; i < run_count; i++)
        kill(run_pids[i], sig);
}

void reader_run()
{
    PipeCommand command;
    if (!source.build(&command) || command.stages.empty() || command.stages.size() > MAX_STAGES) {
        eof = true;
        return;
    }
    bool runnable = true;
    for (size_t i = 0; i < command.stages.size(); i++) {
        const std::vector<std::string> &stage = command.stages[i];
        if (!stage.empty() && !program_runnable(stage[0].c_str(), &stage_notes[i], "every second"))
            runnable = false;
    }
    retry_quietly = !runnable;
    if (!runnable) {
        eof = true;
        return;
    }
    if (!command.log_line.empty())
        fputs(command.log_line.c_str(), stderr);

    std::vector<std::vector<const char *>> argvs;
    std::vector<const char *const *> stages;
    for (const auto &stage : command.stages) {
        std::vector<const char *> argv;
        for (const std::string &a : stage)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        argvs.push_back(std::move(argv));
    }
    for (const auto &argv : argvs)
        stages.push_back(argv.data());

    pid_t pids[MAX_STAGES];
    int fd = -1;
    run_activity_ms = monotonic_ms();
    {
        std::lock_guard<std::mutex> lock(run_lock);
        if (spawn_pipeline(stages.data(), stages.size(), pids, &fd) != 0) {
            fprintf(stderr, "Failed to start video pipeline: %s\n", strerror(errno));
            eof = true;
            return;
        }
        for (size_t i = 0; i < stages.size(); i++)
            run_pids[i] = pids[i];
        run_count = stages.size();
    }

    nal_cutter_reset(cutter);
    // Every read is stamped before it starts, so a pipeline that starts and
    // then gives nothing is reported lost after PIPE_LOST_MS. The flag itself
    // goes up only with data: a pipeline that fails at once is never active.
    const int64_t before_run = last_data_ms;
    bool run_had_data = false;
    int64_t stamp = 0;
    ssize_t n;
    for (;;) {
        stamp = monotonic_ms();
        last_data_ms = stamp;
        n = nal_cutter_read(cutter, fd, source.read_size);
        if (n <= 0)
            break;
        if (source.log_reads)
            fprintf(stderr, "read %d bytes\n", (int)n);
        run_activity_ms = monotonic_ms();
        stream_active = true;
        run_had_data = true;
    }
    // A run that gave nothing must not keep the stream alive by its stamps
    // (a pipeline failing every second would hide an earlier loss); unless
    // the watchdog has already called it lost, the time before the run
    // stands again.
    if (!run_had_data)
        last_data_ms.compare_exchange_strong(stamp, before_run);
    if (source.end_line)
        fputs(source.end_line, stderr);
    close(fd);
    // The last stage has closed its output; earlier ones may still wait for
    // input that nobody reads any more.
    signal_run(SIGTERM);
    for (size_t i = 0; i < stages.size(); i++)
        reap(pids[i]);
    eof = true;
}

void watchdog()
{
    for (;;) {
        bool expected = true;
        if (eof.compare_exchange_strong(expected, false)) {
            if (!retry_quietly)
                fputs("Restarting video receiving\n", stderr);
            run_activity_ms = monotonic_ms();
            std::thread(reader_run).detach();
        }
        int64_t now = monotonic_ms();
        int64_t last = last_data_ms;
        if (last != 0 && now - last > PIPE_LOST_MS) {
            fputs("Video stream lost\n", stderr);
            last_data_ms = 0;
            stream_active = false;
        } else if (last == 0) {
            stream_active = false;
        }
        if (!eof && now - run_activity_ms > PIPE_STALL_MS) {
            fputs("Video pipeline silent, stopping it\n", stderr);
            run_activity_ms = now;
            signal_run(SIGKILL);
        }
        sleep_ms(1000);
    }
}

} // namespace

int pipe_video_init(const PipeVideoSource &s)
{
    source = s;
    eof = true;
    if (init_frame_buffers() != 0)
        return -1;
    std::thread(watchdog).detach();
    return 0;
}

bool pipe_video_active()
{
    return stream_active;
}

std::string gst_quoted(const std::string &value)
{
    std::string out = "\"";
    for (char ch : value) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

bool gst_quotable(const std::string &value)
{
    return value.empty() || value.back() != '\\';
}
