#pragma once

// The compute devices, learnt from a short-lived worker; and the one-time start of the speech library's
// back ends inside the application process.

#include "engine_supervisor/engine_shared.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::engine_supervisor {

inline constexpr std::string_view devices_unlisted_text =
    "compute devices could not be listed (see the log for why)";

// The cached list, else the list a fresh worker reports; nothing when none could be learnt.
std::optional<std::vector<worker_protocol::DeviceInfo>>
list_compute_devices_via_worker(EngineShared & shared);

// Installs the library's log forwarding and starts its CPU back end, once per process; every caller
// gets the first outcome.
std::expected<void, std::string> init_in_process_backends();

} // namespace sonvera::engine_supervisor
