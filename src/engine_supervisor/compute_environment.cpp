#include "engine_supervisor/compute_environment.h"

#include <algorithm>
#include <string_view>

namespace sonvera::engine_supervisor {
namespace {

// A wait of about 0.01 ms (libgomp counts some 100,000 spins a millisecond) before an idle compute
// thread sleeps. libgomp's own default, 3 ms, keeps every waiting thread on a CPU between the nodes and
// the many small graphs of a decoder step: beside other busy programs those spins take the CPU from the
// thread that holds the work, and a dictation took tens of seconds instead of a tenth of one. Sleeping at
// once costs an idle machine a third more per dictation and suffers beside busy loops, where every wake
// waits for a time slice; this short spin measured as fast as the default on an idle machine.
constexpr std::string_view wait_spins = "1000";

bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

} // namespace

std::string compute_wait_entry() {
    return "GOMP_SPINCOUNT=" + std::string(wait_spins);
}

std::vector<std::string> with_compute_wait(std::vector<std::string> environment) {
    const bool chosen = std::any_of(environment.begin(), environment.end(), [](const std::string & entry) {
        return names(entry, "OMP_WAIT_POLICY") || names(entry, "GOMP_SPINCOUNT");
    });
    if (!chosen)
        environment.push_back(compute_wait_entry());
    return environment;
}

} // namespace sonvera::engine_supervisor
