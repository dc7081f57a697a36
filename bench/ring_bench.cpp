// Ring benchmarks: the cost of storing a unit against a plain memcpy of the
// same bytes into the same slots (same run), and the store-to-consume delay
// of readers polling at their intervals.
#include "frame_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

static std::vector<uint8_t> unit_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + 3);
    v[0] = 0x55;  // not a start code: the store skips the SPS parser, as for most units
    return v;
}

static void BM_Store(benchmark::State &state)
{
    std::vector<uint8_t> unit = unit_bytes(size_t(state.range(0)));
    for (auto _ : state) {
        frame_queue_put_chunks(unit.data(), uint32_t(unit.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

static void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> unit = unit_bytes(size_t(state.range(0)));
    FrameSegment &seg = frame_segment(FrameRing::main);
    unsigned w = 0;
    for (auto _ : state) {
        memcpy(seg.base + FRAME_HEADER_SIZE + w * seg.stride + FRAME_SLOT_PAYLOAD, unit.data(), unit.size());
        benchmark::ClobberMemory();
        w = w + 1 == FRAME_SLOTS ? 0 : w + 1;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(5000)->Arg(50000)->Arg(300000)->ReportAggregatesOnly(true);
BENCHMARK(BM_Store)->Arg(5000)->Arg(50000)->Arg(300000)->ReportAggregatesOnly(true);

// Keeps the median times so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> median;  // function -> arg -> ns
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median[r.run_name.function_name][r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

static int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ReaderSpec {
    int id;
    unsigned poll_ms;
    unsigned pause_ms;
};

// Stores `units` 50 KB units at random gaps of 2..8 ms (so the gaps do not
// lock to the poll phase) and returns each reader's delays in microseconds.
static void measure_delay(const char *title, const std::vector<ReaderSpec> &specs, int units)
{
    init_frame_buffers();
    std::vector<uint8_t> unit = unit_bytes(50000);
    memset(unit.data(), 0, sizeof(int64_t));  // no stamp: not counted
    frame_queue_put_chunks(unit.data(), uint32_t(unit.size()));  // takes the start-up wipe

    std::vector<std::unique_ptr<FrameReader>> readers;
    std::vector<std::vector<double>> delays(specs.size());
    for (size_t k = 0; k < specs.size(); k++) {
        auto r = std::make_unique<FrameReader>();
        r->id = specs[k].id;
        r->poll_ms = specs[k].poll_ms;
        r->pause_ms = specs[k].pause_ms;
        std::vector<double> *out = &delays[k];
        out->reserve(size_t(units));
        r->consume = [out](const FrameSlot &slot) {
            int64_t stamp;
            memcpy(&stamp, slot.payload, sizeof stamp);
            if (stamp != 0)
                out->push_back(double(now_ns() - stamp) / 1000.0);
        };
        readers.push_back(std::move(r));
    }
    std::vector<std::thread> threads;
    for (auto &r : readers)
        threads.emplace_back([&r] { frame_reader_run(*r); });

    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap_us(2000, 8000);
    for (int i = 0; i < units; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(rng)));
        int64_t stamp = now_ns();
        memcpy(unit.data(), &stamp, sizeof stamp);
        frame_queue_put_chunks(unit.data(), uint32_t(unit.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto &r : readers)
        r->stop = true;
    for (auto &t : threads)
        t.join();

    printf("%s\n", title);
    for (size_t k = 0; k < specs.size(); k++) {
        std::vector<double> &d = delays[k];
        std::sort(d.begin(), d.end());
        double median = d.empty() ? 0 : d[d.size() / 2];
        double p99 = d.empty() ? 0 : d[std::min(d.size() - 1, d.size() * 99 / 100)];
        printf("  reader %d (poll %u ms): %zu/%d units, median %.0f us, p99 %.0f us, max %.0f us\n",
               specs[k].id, specs[k].poll_ms, d.size(), units, median, p99, d.empty() ? 0 : d.back());
    }
}

// The scheduling floor of this machine: how much longer than asked a poll
// sleep takes. A reader cannot beat its poll interval plus this overshoot.
static void measure_sleep_overshoot(unsigned poll_ms, int samples)
{
    std::vector<double> over;
    for (int i = 0; i < samples; i++) {
        int64_t t0 = now_ns();
        usleep(poll_ms * 1000u);
        over.push_back(double(now_ns() - t0) / 1000.0 - poll_ms * 1000.0);
    }
    std::sort(over.begin(), over.end());
    printf("  baseline: a %u ms sleep overshoots by median %.0f us, p99 %.0f us\n", poll_ms, over[over.size() / 2],
           over[over.size() * 99 / 100]);
}

int main(int argc, char **argv)
{
    mkdir("/run/orvanta", 0755);
    if (init_frame_buffers() != 0)
        return 1;
    std::vector<uint8_t> warm = unit_bytes(1000);
    frame_queue_put_chunks(warm.data(), uint32_t(warm.size()));  // the start-up wipe, outside the timing

    // Interleave the repetitions of store and memcpy so that load from other
    // processes spreads over both sides of the ratio.
    std::vector<char *> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=9";
    args.push_back(interleave);
    args.push_back(repetitions);
    int nargs = int(args.size());
    benchmark::Initialize(&nargs, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nstore cost as a ratio to memcpy into the same slots (medians of 9, interleaved):\n");
    for (const auto &[arg, memcpy_ns] : reporter.median["BM_Memcpy"]) {
        double store_ns = reporter.median["BM_Store"][arg];
        printf("  %6s bytes: store %.0f ns, memcpy %.0f ns, ratio %.3f\n", arg.c_str(), store_ns, memcpy_ns,
               store_ns / memcpy_ns);
    }
    printf("\nstore-to-consume delay, 50 KB units at 2..8 ms gaps:\n");
    const int units = 1500;
    measure_delay("one reader, 1 ms poll (flvcaster/tsforward/portwarden)", {{3, 1, 0}}, units);
    measure_sleep_overshoot(1, units);
    measure_delay("one reader, 2 ms poll (control-daemon)", {{1, 2, 0}}, units);
    measure_sleep_overshoot(2, units);
    measure_delay("five readers at their intervals", {{1, 2, 0}, {3, 1, 0}, {6, 2, 1}, {7, 1, 0}, {8, 1, 0}}, units);
    benchmark::Shutdown();
    return 0;
}
