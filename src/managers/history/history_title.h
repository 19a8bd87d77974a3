#pragma once

#include <cstdint>
#include <string>

namespace sonvera::history {

// The display title of an entry created at `timestamp` (seconds since 1970-01-01 UTC), in the local
// time zone, as "November 14, 2023 - 10:13PM" (day and hour padded with a space to two characters).
// English whatever the process locale is. "Recording {timestamp}" when the instant has no local date.
std::string history_title(std::int64_t timestamp);

} // namespace sonvera::history
