#pragma once

// Where a Whisper run spends its time, stage by stage, and the "[whisper-perf]" lines printed at the end
// of a run under MURMEX_PERF_DEBUG.

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::whisper {

struct PerfAccumulator {
    int64_t total_us = 0;
    int32_t count = 0;
    void add(int64_t us) {
        total_us += us;
        ++count;
    }
};

struct PerfCounters {
    PerfAccumulator enc_build, enc_alloc, enc_compute, enc_tget;
    PerfAccumulator cross_build, cross_alloc, cross_compute;
    PerfAccumulator prompt_build, prompt_alloc, prompt_compute, prompt_tget, prompt_cpu;
    PerfAccumulator step_build, step_alloc, step_compute, step_tget, step_cpu;
    PerfAccumulator prompt_suppress, prompt_ts, prompt_sample, prompt_logprob;
    PerfAccumulator step_suppress, step_ts, step_sample, step_logprob;
    int32_t windows = 0;
};

// Adds the time from construction to destruction (or to stop()) into one accumulator.
class PerfTimer {
public:
    explicit PerfTimer(PerfAccumulator & into);
    ~PerfTimer() { stop(); }
    PerfTimer(const PerfTimer &) = delete;
    PerfTimer & operator=(const PerfTimer &) = delete;
    void stop();

private:
    PerfAccumulator * into_;
    int64_t start_us_;
};

// The six summary lines, and three lines of the CPU work between steps when `cpu_detail`.
std::vector<std::string> perf_lines(const PerfCounters & c, bool cpu_detail);

// Logs the lines at debug level when MURMEX_PERF_DEBUG is on ("cpu" or "all" in it adds the detail).
void print_perf(const PerfCounters & c);

} // namespace murmex::whisper
