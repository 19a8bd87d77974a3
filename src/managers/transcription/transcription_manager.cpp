/*
 * Loads and releases the speech model through the engine and keeps the id of the loaded model
 * beside it. A load checks the registry, hands the file to the engine, stores the id and reports
 * its progress as events; a release, a lost model or the idle watcher clears the id and reports
 * that. The loading flag is separate: load_model does not touch it, so a caller that wants
 * transcriptions to wait must put begin_load and end_load around the load. Three mutexes guard the
 * id, the loading flag and the shutdown flag, and no event is sent while one of them is held here.
 */
#include "managers/transcription/transcription_manager.h"

#include "managers/transcription/log.h"

#include <nlohmann/json.hpp>

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;
using settings::ModelUnloadTimeout;
using settings::TranscribeAcceleratorSetting;

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string device_text(const DeviceSelector & device) {
    if (const auto * key = std::get_if<DeviceSelector::Key>(&device.choice))
        return fmt::format("Key(\"{}\")", key->key);
    if (const auto * index = std::get_if<DeviceSelector::Index>(&device.choice))
        return fmt::format("Index({})", index->index);
    return "Auto";
}

// Settings without a limit of their own give nothing, which idle_check takes as no idle unload.
std::optional<std::uint64_t> idle_limit_seconds(ModelUnloadTimeout timeout) {
    switch (timeout) {
    case ModelUnloadTimeout::min2:
        return 120;
    case ModelUnloadTimeout::min5:
        return 300;
    case ModelUnloadTimeout::min10:
        return 600;
    case ModelUnloadTimeout::min15:
        return 900;
    case ModelUnloadTimeout::hour1:
        return 3600;
    case ModelUnloadTimeout::sec15:
        return 15;
    default:
        return std::nullopt;
    }
}

// An absent value is written as null, so its key stays in the payload.
nlohmann::json optional_text(const std::optional<std::string> & text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

// The ordered type keeps the keys in the order of assignment; the plain json type would sort them
// by name.
std::string to_json(const ModelStateEvent & event) {
    nlohmann::ordered_json payload;
    payload["event_type"] = event.event_type;
    payload["model_id"] = optional_text(event.model_id);
    payload["model_name"] = optional_text(event.model_name);
    payload["error"] = optional_text(event.error);
    return payload.dump();
}

// The first activity time is read through parts_, so parts_ must stay declared before
// last_activity_ms_. The watcher starts in the body, when all members it uses exist.
TranscriptionManager::TranscriptionManager(ManagerParts parts)
    : parts_(std::move(parts)), last_activity_ms_(parts_.now_ms()) {
    if (parts_.idle_cycle.count() > 0)
        watcher_ = std::thread([this] { watch_idle(); });
}

// Waits for the loads, then the live threads, then the watcher, since they all use members that
// are gone after this body. Each wait returns when the count has changed, not when it is zero,
// hence the loops: with two loads it sleeps at 2, again at 1, and leaves at 0.
TranscriptionManager::~TranscriptionManager() {
    // A background load uses the manager until it ends.
    for (int running; (running = background_loads_->load()) > 0;)
        background_loads_->wait(running);
    // A live thread leaves once its channel closes.
    close_live_feed();
    for (int running; (running = live_threads_->load()) > 0;)
        live_threads_->wait(running);
    {
        // Setting the flag under the watcher's mutex means it cannot change between the watcher's
        // test and its sleep, where the notification would be missed.
        std::lock_guard lock(shutdown_mutex_);
        shutdown_ = true;
    }
    shutdown_changed_.notify_all();
    // Not joinable when the cycle was zero and no watcher was started.
    if (watcher_.joinable()) {
        watcher_.join();
        log_to(manager_target, spdlog::level::debug, "Idle watcher thread joined successfully");
    }
}

void TranscriptionManager::emit(ModelStateEvent event) const {
    parts_.app->emit(model_state_changed_event, to_json(event));
}

// Test and set happen under one lock, so of two callers only one succeeds. Each success must be
// paired with end_load, also when the load fails, or wait_for_model blocks for good.
std::expected<void, std::string> TranscriptionManager::begin_load() {
    std::lock_guard lock(loading_mutex_);
    if (is_loading_)
        return std::unexpected(std::string("Model load already in progress"));
    is_loading_ = true;
    return {};
}

void TranscriptionManager::end_load() {
    std::lock_guard lock(loading_mutex_);
    is_loading_ = false;
    // Wakes all waiters, as several transcriptions may be waiting for the same load.
    loading_changed_.notify_all();
}

bool TranscriptionManager::is_loading() const {
    std::lock_guard lock(loading_mutex_);
    return is_loading_;
}

// Once loading_started is sent, each return is preceded by loading_failed or loading_completed, so
// a listener can rely on the pair. The checks run from cheap to costly, and the engine is asked
// last.
std::expected<void, std::string> TranscriptionManager::load_model(const std::string & model_id,
                                                                  bool use_device_index,
                                                                  std::uint64_t device_index) {
    const auto start = std::chrono::steady_clock::now();
    log_to(manager_target, spdlog::level::debug, "Starting to load model: {}", model_id);
    // A fresh installation has none: nothing to load and nothing to report against an empty name (a
    // press of the shortcut tells the user what to do).
    if (model_id.empty())
        return std::unexpected(std::string("No speech model is selected: download one on the Models page"));
    emit({"loading_started", model_id, std::nullopt, std::nullopt});
    auto record = parts_.models->get_model_info(model_id);
    if (!record) {
        std::string text = fmt::format("Model not found: {}", model_id);
        emit({"loading_failed", model_id, std::nullopt, text});
        return std::unexpected(std::move(text));
    }
    if (!record->is_downloaded) {
        emit({"loading_failed", model_id, record->name, std::string("Model not downloaded")});
        return std::unexpected(std::string("Model not downloaded"));
    }
    auto path = parts_.models->get_model_path(model_id);
    if (!path) {
        emit({"loading_failed", model_id, record->name, path.error()});
        return std::unexpected(path.error());
    }
    {
        // Cleared only after the registry checks: an unknown or undownloaded model leaves the
        // current id alone, while a failure in the engine leaves no id at all.
        std::lock_guard lock(current_model_mutex_);
        current_model_id_.reset();
    }
    DeviceSelector device;
    BackendKind backend = BackendKind::Auto;
    // An explicit index overrides the accelerator settings, and the backend stays Auto.
    if (use_device_index) {
        device.choice = DeviceSelector::Index{device_index};
    } else {
        const auto settings = parts_.app->get_settings();
        // The GPU setting without a chosen device matches neither branch, so both device and
        // backend keep their defaults.
        if (settings.transcribe_accelerator == TranscribeAcceleratorSetting::gpu &&
            settings.transcribe_gpu_device)
            device.choice = DeviceSelector::Key{*settings.transcribe_gpu_device};
        else if (settings.transcribe_accelerator == TranscribeAcceleratorSetting::cpu)
            backend = BackendKind::Cpu;
    }
    auto loaded = parts_.engine->load(path->string(), device, backend);
    if (!loaded) {
        std::string text = fmt::format("Failed to load model {}: {}", model_id, loaded.error());
        emit({"loading_failed", model_id, record->name, text});
        return std::unexpected(std::move(text));
    }
    parts_.models->record_capabilities(model_id, *loaded);
    const Capabilities & caps = loaded->capabilities;
    log_to(manager_target, spdlog::level::info,
           "Loaded murmex-cpp model '{}' (requested {}, requested device {}, bound backend '{}', bound "
           "device '{}', "
           "supports_streaming={}, supports_translate={}, supports_language_detect={})",
           model_id, backend == BackendKind::Cpu ? "Cpu" : "Auto", device_text(device), loaded->backend,
           loaded->device, caps.supports_streaming, caps.supports_translate, caps.supports_language_detect);
    {
        // Stored only after the engine has accepted the model, so model_load_status does not name
        // one that is still loading.
        std::lock_guard lock(current_model_mutex_);
        current_model_id_ = model_id;
    }
    // The idle limit counts from the end of the load, so a slow load does not use it up.
    last_activity_ms_ = parts_.now_ms();
    emit({"loading_completed", model_id, record->name, std::nullopt});
    log_to(manager_target, spdlog::level::debug, "Successfully loaded transcription model: {} (took {}ms)",
           model_id, milliseconds_since(start));
    return {};
}

// Asks the engine to release the model, drops the language identifier's model with it, and clears
// the id. The event goes out before the engine's acknowledgement; a caller that needs it must call
// the returned function.
std::function<void()> TranscriptionManager::release_model() {
    auto wait = parts_.engine->release();
    parts_.identifier->unload();
    {
        std::lock_guard lock(current_model_mutex_);
        current_model_id_.reset();
    }
    emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
    return wait;
}

void TranscriptionManager::unload_model() {
    const auto start = std::chrono::steady_clock::now();
    log_to(manager_target, spdlog::level::debug, "Starting to unload model");
    // The second pair of parentheses calls the returned wait, so the logged time includes the
    // acknowledgement.
    release_model()();
    log_to(manager_target, spdlog::level::debug, "Model unloaded manually (took {}ms)",
           milliseconds_since(start));
}

std::optional<LoadedInfo> TranscriptionManager::loaded_model_info() const {
    return parts_.engine->loaded_info();
}

std::optional<std::string> TranscriptionManager::model_load_status() const {
    std::lock_guard lock(current_model_mutex_);
    return current_model_id_;
}

// Called after a failed run to bring the stored id in line with the engine. If the engine still
// holds a model, only the run failed and nothing changes.
void TranscriptionManager::reconcile_lost_model(const std::string & model_id, const std::string & error) {
    if (parts_.engine->loaded_info())
        return;
    {
        std::lock_guard lock(current_model_mutex_);
        // A different id means that another load took over, an empty one that the loss was already
        // handled; either way no second event is sent.
        if (current_model_id_ != model_id)
            return;
        current_model_id_.reset();
    }
    log_to(manager_target, spdlog::level::warn, "Transcription model '{}' is no longer loaded: {}", model_id,
           error);
    emit({"unloaded", std::nullopt, std::nullopt, error});
}

void TranscriptionManager::maybe_unload_after_transcription(std::string_view reason) {
    // Background jobs may need the model for their next recording, so it stays while they are
    // active.
    if (jobs_active.load())
        return;
    if (parts_.app->get_settings().model_unload_timeout != ModelUnloadTimeout::immediately)
        return;
    if (!parts_.engine->loaded_info())
        return;
    log_to(manager_target, spdlog::level::info, "Immediately unloading model after {}", reason);
    // The returned wait is not called here, so a finished transcription is not held up by the
    // acknowledgement.
    release_model();
}

void TranscriptionManager::abandon_engine_request() {
    parts_.engine->cancel();
}

void TranscriptionManager::idle_check() {
    const auto settings = parts_.app->get_settings();
    // This setting is served by maybe_unload_after_transcription, not by the watcher.
    if (settings.model_unload_timeout == ModelUnloadTimeout::immediately)
        return;
    // A recording or a job counts as activity in each cycle, so the full limit starts again once
    // it has ended.
    if (parts_.app->recording_active() || jobs_active.load()) {
        last_activity_ms_ = parts_.now_ms();
        return;
    }
    const auto limit = idle_limit_seconds(settings.model_unload_timeout);
    if (!limit)
        return;
    const std::uint64_t now = parts_.now_ms();
    const std::uint64_t last = last_activity_ms_.load();
    // The clock may have been set back, or activity noted after now was read; the unsigned
    // difference would then wrap to a huge idle time, so it counts as 0.
    const std::uint64_t idle = now > last ? now - last : 0;
    // The limit must be exceeded: at 15 s, 15000 ms keeps the model and 15001 ms unloads it.
    if (idle <= *limit * 1000 || !parts_.engine->loaded_info())
        return;
    const auto start = std::chrono::steady_clock::now();
    log_to(manager_target, spdlog::level::info, "Model idle for {}s (limit: {}s), unloading", idle / 1000,
           *limit);
    unload_model();
    log_to(manager_target, spdlog::level::info, "Model unloaded due to inactivity (took {}ms)",
           milliseconds_since(start));
}

void TranscriptionManager::watch_idle() {
    log_to(manager_target, spdlog::level::debug, "Idle watcher thread started");
    std::unique_lock lock(shutdown_mutex_);
    // The wait ends early on shutdown, so dropping the manager never waits out a cycle.
    while (!shutdown_changed_.wait_for(lock, parts_.idle_cycle, [&] { return shutdown_; })) {
        // The check may wait for an unload, so it runs without the lock and the destructor can set
        // the flag meanwhile.
        lock.unlock();
        idle_check();
        // The wait needs the lock again. It tests the flag before sleeping, so a shutdown
        // requested during the check ends the loop at once.
        lock.lock();
    }
    log_to(manager_target, spdlog::level::debug, "Idle watcher thread shutting down gracefully");
}

} // namespace sonvera::transcription
