#pragma once

// What the transcription manager needs of the rest of the application, as small interfaces so that
// tests can stand in for the engine, the model registry and the application.

#include "engine_supervisor/engine_supervisor.h"
#include "managers/model/model_info.h"
#include "settings/records.h"
#include "worker_protocol/records.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::transcription {

using engine_supervisor::EngineError;
using engine_supervisor::LiveCallback;
using engine_supervisor::LiveUpdate;
using engine_supervisor::StreamFinalReply;

// An open live stream in the engine. Destroying it before `finalize` ends the stream without a result.
class EngineStream {
public:
    virtual ~EngineStream() = default;
    // Queued without waiting; the engine answers each feed through the stream's callback.
    virtual void feed(std::vector<float> samples) = 0;
    virtual StreamFinalReply finalize(std::uint64_t run_counter, bool want_language) = 0;
};

class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;
    virtual std::expected<worker_protocol::LoadedInfo, std::string>
    load(const std::string & path, worker_protocol::DeviceSelector device,
         worker_protocol::BackendKind backend) = 0;
    // Sends the unload; the returned function waits for the engine's acknowledgement.
    virtual std::function<void()> release() = 0;
    virtual std::expected<worker_protocol::Transcript, EngineError>
    run(std::vector<float> samples, worker_protocol::RunOptions options, std::uint64_t run_counter) = 0;
    virtual std::optional<worker_protocol::LoadedInfo> loaded_info() const = 0;
    virtual std::uint64_t run_counter() const = 0;
    // Waits for the engine's answer to the start; the callback then runs on the engine's thread.
    virtual std::expected<std::unique_ptr<EngineStream>, EngineError>
    start_stream(worker_protocol::RunOptions options, LiveCallback callback, std::uint64_t stream_id,
                 std::uint64_t run_counter) = 0;
    // Advances the stream counter and answers the new value.
    virtual std::uint64_t next_stream_id() = 0;
    // Abandons the request in flight: its run answers cancelled, and a busy worker is stopped.
    virtual void cancel() = 0;
};

// The engine supervisor behind the interface.
std::unique_ptr<TranscriptionEngine> make_supervisor_engine(engine_supervisor::EngineConfig config = {});

// The same, with the record the engine shares with a device listing: what the listing learns (the
// devices, a GPU found broken) the engine's loads know too.
struct SharedSupervisorEngine {
    std::unique_ptr<TranscriptionEngine> engine;
    std::shared_ptr<engine_supervisor::EngineShared> shared;
};
SharedSupervisorEngine make_shared_supervisor_engine(engine_supervisor::EngineConfig config = {});

class ModelRegistry {
public:
    virtual ~ModelRegistry() = default;
    virtual std::optional<models::ModelInfo> get_model_info(std::string_view id) const = 0;
    virtual std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) = 0;
    // Copies what the loaded model reports into its record.
    virtual void record_capabilities(std::string_view id, const worker_protocol::LoadedInfo & loaded) = 0;
};

class TranscriptionAppHandle {
public:
    virtual ~TranscriptionAppHandle() = default;
    virtual settings::AppSettings get_settings() const = 0;
    // Sends an event with a JSON payload to every window; failures are ignored.
    virtual void emit(std::string_view event, const std::string & payload_json) const = 0;
    // Whether a recording is active (keeps the model from idling out).
    virtual bool recording_active() const = 0;
    // The names of the handle's own hooks that were left empty.
    virtual std::vector<std::string> unconnected_hooks() const { return {}; }
};

// Wall-clock milliseconds since the Unix epoch.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_now_ms();

} // namespace sonvera::transcription
