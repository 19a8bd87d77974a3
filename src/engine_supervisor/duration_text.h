#pragma once

#include <chrono>
#include <string>

namespace sonvera::engine_supervisor {

// A duration in its short form: "2s", "37.5s"; below one second "250ms", "12µs" or "40ns".
std::string duration_text(std::chrono::nanoseconds duration);

} // namespace sonvera::engine_supervisor
