#pragma once

#include <string>
#include <vector>

namespace sonvera::engine_supervisor {

// How long the worker's idle compute threads spin before they sleep, as an environment entry
// ("GOMP_SPINCOUNT=…"). The OpenMP runtime reads it once, when it loads, so it can only reach the worker
// through the environment it starts with.
std::string compute_wait_entry();

// `environment` (NAME=value entries) with the compute wait added, unless the user already chose a
// waiting policy or spin count for OpenMP there.
std::vector<std::string> with_compute_wait(std::vector<std::string> environment);

} // namespace sonvera::engine_supervisor
