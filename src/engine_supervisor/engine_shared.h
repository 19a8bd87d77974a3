#pragma once

// The record the engine's handle, its thread, the cancel path and the device listing share.

#include "engine_supervisor/executable_identity.h"
#include "worker_protocol/records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::engine_supervisor {

using namespace std::chrono_literals;

struct WorkerShared;

// Seconds of allowance per second of audio, with a least value; the floor applies to runs only.
struct DeadlinePolicy {
    double factor;
    std::chrono::nanoseconds minimum;
    std::chrono::seconds floor;
};
inline constexpr DeadlinePolicy GPU_DEADLINES{10.0, 30s, 60s};
inline constexpr DeadlinePolicy CPU_DEADLINES{20.0, 120s, 300s};

// Every time bound of the engine and its workers. Tests shorten them; the application uses these.
struct EngineTimings {
    std::chrono::nanoseconds hello = 60s;
    std::chrono::nanoseconds load = 180s;
    std::chrono::nanoseconds stream_request = 30s; // StreamBegin and StreamReset
    std::chrono::milliseconds shutdown_grace = 2000ms;
    std::chrono::milliseconds reap_grace = 1000ms;
    std::chrono::milliseconds stderr_wait = 1000ms;
    DeadlinePolicy gpu = GPU_DEADLINES;
    DeadlinePolicy cpu = CPU_DEADLINES;
};

// How workers are started. Empty program: the running executable.
struct WorkerLaunch {
    std::string program;
    std::vector<std::string> environment; // extra NAME=value entries
};

// The request a worker is answering now, for the cancel path.
struct InFlightRequest {
    std::string kind_name;
    std::shared_ptr<WorkerShared> worker;
};

struct EngineShared {
    // The state lock: the published model and the changes of unload_requests.
    std::mutex state_lock;
    std::optional<worker_protocol::LoadedInfo> loaded;
    std::atomic<std::uint64_t> unload_requests{0};
    std::atomic<std::uint64_t> generation{0};

    std::mutex in_flight_lock;
    std::optional<InFlightRequest> in_flight;

    std::mutex listing_lock;
    std::mutex devices_lock;
    std::optional<std::vector<worker_protocol::DeviceInfo>> devices;
    std::atomic<bool> gpu_unavailable{false};
    bool gpu_capable = true;

    std::optional<ExecutableIdentity> identity;
    WorkerLaunch launch;
    EngineTimings timings;
};

// Sets the GPU-unavailable flag; only the first marking logs the reason.
void mark_gpu_unavailable(EngineShared & shared, const std::string & reason);

} // namespace sonvera::engine_supervisor
