/*
 * Learns the compute devices by starting a worker and shutting it down again, and starts the
 * in-process back ends once.
 */
#include "engine_supervisor/device_listing.h"

#include "engine_supervisor/log.h"
#include "engine_supervisor/worker_process.h"
#include "speech_binding/backends.h"
#include "speech_binding/logging.h"

#include <murmex.h>

namespace sonvera::engine_supervisor {

std::optional<std::vector<worker_protocol::DeviceInfo>>
list_compute_devices_via_worker(EngineShared & shared) {
    // Held throughout, so simultaneous callers start one worker at a time and a later one finds
    // the list cached. devices_lock is taken only briefly and stays free during the spawn.
    std::lock_guard listing(shared.listing_lock);
    {
        std::lock_guard lock(shared.devices_lock);
        if (shared.devices)
            return shared.devices;
    }
    if (shared.gpu_unavailable.load(std::memory_order_acquire))
        return std::nullopt;
    auto worker = WorkerProcess::spawn(shared, !shared.gpu_capable, true);
    if (worker) {
        worker->shutdown();
    } else {
        const std::string text = to_string(worker.error());
        log(spdlog::level::err, "Could not start a transcription worker to list compute devices: {}", text);
        // Only a worker failure with GPU back ends sets the flag; while it is set, later calls
        // without a cached list return early.
        if (worker.error().is_worker_failure() && shared.gpu_capable)
            mark_gpu_unavailable(
                shared, fmt::format("a worker with GPU backends {} while listing compute devices", text));
    }
    std::lock_guard lock(shared.devices_lock);
    return shared.devices;
}

std::expected<void, std::string> init_in_process_backends() {
    // Concurrent first callers wait for this initialiser; a failure is kept too and not retried.
    static const std::expected<void, std::string> outcome = []() -> std::expected<void, std::string> {
        murmex_log_set(&murmex_cpp::forward_native_log, nullptr);
        auto started = murmex_cpp::init_backends(murmex_cpp::cpu_backend_mask);
        if (!started)
            return std::unexpected(started.error().to_string());
        return {};
    }();
    return outcome;
}

} // namespace sonvera::engine_supervisor
