#pragma once

// How long a worker may take to answer, growing with the audio it was given.

#include "engine_supervisor/engine_shared.h"

#include <chrono>
#include <cstdint>

namespace sonvera::engine_supervisor {

// max(minimum, samples / 16 kHz × factor).
std::chrono::nanoseconds response_deadline(const DeadlinePolicy & policy, std::uint64_t samples);
// The response deadline, raised to the policy's floor.
std::chrono::nanoseconds run_deadline(const DeadlinePolicy & policy, std::uint64_t samples);

} // namespace sonvera::engine_supervisor
