/*
 * Turns the time gathered stage by stage during a run into readable log lines. A PerfTimer reads
 * the clock when it is made and adds the elapsed microseconds to one accumulator when it stops or
 * goes out of scope, so each stage has both a sum and a number of calls. At the end print_perf
 * checks the environment, has perf_lines format the counters as text, and logs the result line by
 * line. Sums are shown in milliseconds, averages in microseconds.
 */
#include "arch/whisper/perf.h"

#include "core/env.h"
#include "core/log.h"

#include <ggml.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace murmex::whisper {
namespace {

double ms(const PerfAccumulator & a) {
    return static_cast<double>(a.total_us) / 1000.0;
}

// A stage that did not run has count 0 and gives 0.0 instead of a division by zero; 4500 us over 3
// calls gives 1500.0.
double avg_us(const PerfAccumulator & a) {
    return a.count < 1 ? 0.0 : static_cast<double>(a.total_us) / a.count;
}

// The attribute lets the compiler check the arguments against the format string, which plain
// varargs would not.
std::string line(const char * format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char * format, ...) {
    // vsnprintf cuts the text at 511 characters and still terminates it, so a longer line is
    // shortened and does not overrun the buffer.
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

} // namespace

PerfTimer::PerfTimer(PerfAccumulator & into) : into_(&into), start_us_(ggml_time_us()) {}

void PerfTimer::stop() {
    // The pointer doubles as the running flag: clearing it makes a second stop, or the destructor
    // after an early stop, add nothing. The accumulator has to outlive the timer.
    if (into_ != nullptr) {
        into_->add(ggml_time_us() - start_us_);
        into_ = nullptr;
    }
}

std::vector<std::string> perf_lines(const PerfCounters & c, bool cpu_detail) {
    std::vector<std::string> out;
    out.push_back(line("[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", c.windows,
                       c.enc_compute.count, c.cross_compute.count, c.prompt_compute.count,
                       c.step_compute.count));
    // Each total is the sum of the parts printed beside it, not a separate clock, so time spent
    // between the parts does not show up.
    out.push_back(
        line("[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(c.enc_build) + ms(c.enc_alloc) + ms(c.enc_compute) + ms(c.enc_tget), ms(c.enc_build),
             ms(c.enc_alloc), ms(c.enc_compute), ms(c.enc_tget)));
    out.push_back(line("[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                       ms(c.cross_build) + ms(c.cross_alloc) + ms(c.cross_compute), ms(c.cross_build),
                       ms(c.cross_alloc), ms(c.cross_compute)));
    out.push_back(line(
        "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  "
        "cpu=%7.2f",
        ms(c.prompt_build) + ms(c.prompt_alloc) + ms(c.prompt_compute) + ms(c.prompt_tget) + ms(c.prompt_cpu),
        ms(c.prompt_build), ms(c.prompt_alloc), ms(c.prompt_compute), ms(c.prompt_tget), ms(c.prompt_cpu)));
    out.push_back(
        line("[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  "
             "cpu=%7.2f",
             ms(c.step_build) + ms(c.step_alloc) + ms(c.step_compute) + ms(c.step_tget) + ms(c.step_cpu),
             ms(c.step_build), ms(c.step_alloc), ms(c.step_compute), ms(c.step_tget), ms(c.step_cpu)));
    out.push_back(
        line("[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg_us(c.step_build), avg_us(c.step_alloc), avg_us(c.step_compute), avg_us(c.step_tget),
             avg_us(c.step_cpu)));
    // These sums are printed on their own and are not added to the totals above.
    if (cpu_detail) {
        out.push_back(
            line("[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                 ms(c.prompt_suppress), ms(c.prompt_ts), ms(c.prompt_sample), ms(c.prompt_logprob)));
        out.push_back(
            line("[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                 ms(c.step_suppress), ms(c.step_ts), ms(c.step_sample), ms(c.step_logprob)));
        out.push_back(
            line("[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                 avg_us(c.step_suppress), avg_us(c.step_ts), avg_us(c.step_sample), avg_us(c.step_logprob)));
    }
    return out;
}

void print_perf(const PerfCounters & c) {
    if (!env_flag("MURMEX_PERF_DEBUG")) {
        return;
    }
    const char * value = getenv_nonempty("MURMEX_PERF_DEBUG");
    const bool detail =
        value != nullptr && (std::strstr(value, "cpu") != nullptr || std::strstr(value, "all") != nullptr);
    for (const std::string & text : perf_lines(c, detail)) {
        log(MURMEX_LOG_DEBUG, "%s", text.c_str());
    }
}

} // namespace murmex::whisper
