#pragma once

// The engine thread's own state and the operations on it. Nothing but the "transcribe-engine" thread
// touches a SupervisorState.

#include "engine_supervisor/engine_supervisor.h"
#include "engine_supervisor/worker_process.h"

#include <span>

namespace sonvera::engine_supervisor {

struct LoadSpec {
    std::string path;
    worker_protocol::DeviceSelector device;
    worker_protocol::BackendKind backend = worker_protocol::BackendKind::Auto;

    bool explicit_device() const {
        return std::holds_alternative<worker_protocol::DeviceSelector::Index>(device.choice);
    }
};

struct LiveStream {
    std::shared_ptr<std::atomic<bool>> closed;
    LiveCallback callback;
    std::uint64_t stream_id = 0;
    std::uint64_t generation = 0;
    std::int64_t backlog_ms = 0;
};

struct SupervisorState {
    std::optional<WorkerProcess> worker;
    std::optional<LoadSpec> remembered;
    std::shared_ptr<EngineShared> shared;
    std::optional<LiveStream> live;
    std::uint64_t unloads_processed = 0;
};

void run_engine_supervisor(SupervisorState & state, Channel<EngineCommand>::Receiver & commands);

void stop_worker(SupervisorState & state);
std::expected<worker_protocol::LoadedInfo, std::string> load_model(SupervisorState & state);
std::expected<void, std::string> ensure_worker(SupervisorState & state);

// The policy for the worker in the slot: GPU only when its model is loaded on a GPU.
const DeadlinePolicy & current_policy(const SupervisorState & state);

// One cancellable request (Run, Feed, Finalize) with the worker in the slot.
std::expected<worker_protocol::Response, WorkerError>
exchange(SupervisorState & state, const worker_protocol::Request & request, std::span<const float> samples,
         std::chrono::nanoseconds deadline, std::uint64_t generation);
// An uncancellable request (StreamBegin, StreamReset) with the worker in the slot.
std::expected<worker_protocol::Response, WorkerError> exchange_plain(SupervisorState & state,
                                                                     const worker_protocol::Request & request,
                                                                     std::chrono::nanoseconds deadline);
// Drops the worker after a failure; true when its model was on a GPU. Marks the GPU unavailable unless
// the device was chosen explicitly.
bool on_worker_failure(SupervisorState & state, std::string_view operation, const WorkerError & error);
EngineError worker_error_to_engine_error(const WorkerError & error);

void handle_stream_start(SupervisorState & state, command::StreamStart & start);
void handle_stream_feed(SupervisorState & state, command::StreamFeed & feed);
void handle_stream_finalize(SupervisorState & state, command::StreamFinalize & finalize);
void handle_stream_drop(SupervisorState & state, const command::StreamDrop & drop);
void reset_stream(SupervisorState & state);

} // namespace sonvera::engine_supervisor
