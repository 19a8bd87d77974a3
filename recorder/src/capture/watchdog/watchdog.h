#pragma once

// The device thread's checks on every wake-up: audio callbacks keep coming, the delivery thread keeps
// moving, and the process was not suspended in the middle of a recording.

#include "capture/shared.h"
#include "recorder/config.h"

#include <cstdint>

namespace recorder {

struct WatchdogState {
    Instant stream_ref;
    Instant callback_ref;
    Instant delivery_ref;
    std::uint64_t last_callback_count = 0;
    std::uint64_t last_delivery_progress = 0;
    bool idle_gap_logged = false;
};

// The start of the control loop: the references and the tick record at now.
WatchdogState watchdog_begin(CaptureShared & shared);
// One tick; latches at most one failure.
void watchdog_tick(CaptureShared & shared, const CaptureTimeouts & timeouts, WatchdogState & state);

} // namespace recorder
