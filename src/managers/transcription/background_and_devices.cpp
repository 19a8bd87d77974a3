/*
 * Loads the selected model on a detached thread and reports on compute devices and unconnected
 * hooks. A load is guarded twice: is_loading_ keeps a second one from starting, and a separate
 * counter tracks threads that have not finished. The device functions share one optional hook and
 * treat a missing list differently from an empty one.
 */
#include "engine_supervisor/device_listing.h"
#include "managers/transcription/log.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/unconnected_hooks.h"

#include <fmt/ranges.h>

#include <system_error>
#include <thread>

namespace sonvera::transcription {

void TranscriptionManager::load_selected_model_in_background() {
    // Held until the function ends, so two callers cannot both find is_loading_ false and start a
    // load each.
    std::lock_guard lock(loading_mutex_);
    if (is_loading_)
        return;
    const bool reload = reload_requested.load();
    if (!reload && loaded_model_info())
        return;
    is_loading_ = true;
    // Counted before the thread starts, so a waiter cannot see zero while a load is on its way.
    ++*background_loads_;
    try {
        // The thread takes its own copy of the counter's pointer. After end_load it uses only that
        // copy and no longer touches this object.
        std::thread([this, reload, running = background_loads_] {
            // Cleared before the load, so a request that arrives while loading stays set for the
            // next call.
            if (reload)
                reload_requested = false;
            if (auto loaded = load_model(parts_.app->get_settings().selected_model); !loaded)
                log_to(manager_target, spdlog::level::err, "Failed to load model: {}", loaded.error());
            end_load();
            --*running;
            running->notify_all();
        }).detach();
    } catch (const std::system_error & e) {
        // No thread: nobody may be left waiting for a load that never runs.
        is_loading_ = false;
        --*background_loads_;
        loading_changed_.notify_all();
        log_to(manager_target, spdlog::level::err, "Failed to load model: {}", e.what());
    }
}

std::optional<std::vector<worker_protocol::DeviceInfo>> TranscriptionManager::devices() {
    // An unset hook and a hook without a list both give nullopt.
    return parts_.list_devices ? parts_.list_devices() : std::nullopt;
}

std::vector<std::string> TranscriptionManager::unconnected_hooks() const {
    UnconnectedHooks hooks;
    hooks.check(parts_.engine, "engine");
    hooks.check(parts_.models, "models");
    hooks.check(parts_.app, "app");
    hooks.check(parts_.identifier, "identifier");
    hooks.check(parts_.now_ms, "now_ms");
    hooks.check(parts_.vad_factory, "vad_factory");
    hooks.check(parts_.list_devices, "list_devices");
    hooks.check(parts_.steady_now, "steady_now");
    // The app may itself be one of the missing hooks. Its own names get a prefix to tell them from
    // the ones above.
    if (parts_.app)
        for (auto & name : parts_.app->unconnected_hooks())
            hooks.names.push_back("app." + name);
    return hooks.names;
}

void TranscriptionManager::log_compute_devices() {
    const auto listed = devices();
    // An empty list passes this check and is logged as 0 devices.
    if (!listed) {
        log_to(manager_target, spdlog::level::warn, "murmex-cpp compute devices are unavailable: {}",
               engine_supervisor::devices_unlisted_text);
        return;
    }
    std::vector<std::string> shown;
    for (const auto & device : *listed)
        shown.push_back(fmt::format("{} ({})", device.name, device.kind));
    log_to(manager_target, spdlog::level::info, "murmex-cpp initialized with {} compute device(s): [{}]",
           listed->size(), fmt::join(shown, ", "));
}

std::expected<AvailableAccelerators, std::string> TranscriptionManager::list_compute_devices() {
    const auto listed = devices();
    if (!listed)
        return std::unexpected(std::string(engine_supervisor::devices_unlisted_text));
    // These three choices are offered even when no GPU is found.
    AvailableAccelerators out{{"auto", "cpu", "gpu"}, {}};
    for (const auto & device : *listed) {
        using Kind = worker_protocol::DeviceKind;
        // Integrated GPUs are listed along with dedicated ones; other kinds are left out.
        if (device.device_type != Kind::Gpu && device.device_type != Kind::Igpu)
            continue;
        // The shift divides by 1,048,576, so 8,589,934,592 becomes 8,192. An empty description
        // falls back to the name.
        out.gpu_devices.push_back({device.key, device.description.empty() ? device.name : device.description,
                                   device.memory_total >> 20});
    }
    return out;
}

} // namespace sonvera::transcription
