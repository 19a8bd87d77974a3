#pragma once

// The application's handle on the transcription engine: one thread ("transcribe-engine") that owns at
// most one worker, takes commands one after the other and keeps the model the application asked for, so
// that a fresh worker can load it again after a failure.

#include "engine_supervisor/channel.h"
#include "engine_supervisor/engine_shared.h"
#include "worker_protocol/records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonvera::engine_supervisor {

inline constexpr std::string_view engine_stopped_text = "the transcription engine has stopped";
inline constexpr std::string_view no_model_text = "no transcription model is loaded";

struct EngineError {
    struct Cancelled {};
    struct Message {
        std::string text;
    };
    std::variant<Cancelled, Message> kind;

    bool cancelled() const { return std::holds_alternative<Cancelled>(kind); }
    static EngineError message(std::string text) { return {Message{std::move(text)}}; }
};
// "transcription was cancelled", or the message.
std::string to_string(const EngineError & error);

// What the live-stream callback receives after each successful feed.
struct LiveUpdate {
    std::optional<worker_protocol::StreamText> text;
    worker_protocol::StreamUpdate update;
    std::chrono::nanoseconds elapsed{0};
};
using LiveCallback = std::move_only_function<void(const LiveUpdate &)>;

struct StreamFinal {
    worker_protocol::StreamUpdate update;
    worker_protocol::StreamText text;
    std::optional<std::string> language;
    std::chrono::nanoseconds elapsed{0};
};
struct StreamFinalReply {
    struct Finished {
        StreamFinal final;
    };
    struct NoResult {};
    struct Cancelled {};
    std::variant<Finished, NoResult, Cancelled> kind;
};

template <typename T> using ReplySender = typename Channel<T>::Sender;
struct Done {};

namespace command {
struct Load {
    std::string path;
    worker_protocol::DeviceSelector device;
    worker_protocol::BackendKind backend = worker_protocol::BackendKind::Auto;
    ReplySender<std::expected<worker_protocol::LoadedInfo, std::string>> reply;
};
struct Unload {
    ReplySender<Done> reply;
};
struct Run {
    std::vector<float> samples;
    worker_protocol::RunOptions options;
    std::uint64_t generation = 0;
    ReplySender<std::expected<worker_protocol::Transcript, EngineError>> reply;
};
struct StreamStart {
    worker_protocol::RunOptions run;
    worker_protocol::StreamOptions stream;
    std::shared_ptr<std::atomic<bool>> closed;
    LiveCallback callback;
    std::uint64_t stream_id = 0;
    std::uint64_t generation = 0;
    std::int64_t backlog_ms = 0;
    ReplySender<std::expected<void, EngineError>> reply;
};
struct StreamFeed {
    std::vector<float> samples;
    std::uint64_t stream_id = 0;
};
struct StreamFinalize {
    std::uint64_t stream_id = 0;
    std::uint64_t generation = 0;
    bool want_language = false;
    ReplySender<StreamFinalReply> reply;
};
struct StreamDrop {
    std::uint64_t stream_id = 0;
};
} // namespace command

using EngineCommand = std::variant<command::Load, command::Unload, command::Run, command::StreamStart,
                                   command::StreamFeed, command::StreamFinalize, command::StreamDrop>;

// The sender's side of an open live stream. Dropping it unfinished closes the stream in the engine.
class LiveStreamHandle {
public:
    LiveStreamHandle(Channel<EngineCommand>::Sender commands, std::shared_ptr<std::atomic<bool>> closed,
                     std::uint64_t stream_id);
    LiveStreamHandle(LiveStreamHandle &&) noexcept = default;
    LiveStreamHandle & operator=(LiveStreamHandle &&) = delete;
    ~LiveStreamHandle();

    // Queues samples; progress arrives through the callback.
    void feed(std::vector<float> samples);
    StreamFinalReply finalize(std::uint64_t generation, bool want_language);
    std::uint64_t stream_id() const { return stream_id_; }

private:
    Channel<EngineCommand>::Sender commands_;
    std::shared_ptr<std::atomic<bool>> closed_;
    std::uint64_t stream_id_;
    bool finished_ = false;
};

// What tests change: how workers start, the time bounds, the executable identity. The defaults are the
// application's.
struct EngineConfig {
    WorkerLaunch launch;
    EngineTimings timings;
    std::optional<ExecutableIdentity> identity = current_exe_identity();
};

class EngineSupervisor {
public:
    explicit EngineSupervisor(EngineConfig config = {});
    EngineSupervisor(EngineSupervisor &&) noexcept = default;
    // Ends the engine thread (once no live stream handle is left) and waits, for a bounded time, until it
    // has stopped its worker, so that nothing of the engine outlives the application's exit.
    ~EngineSupervisor();
    EngineSupervisor & operator=(EngineSupervisor &&) = delete;

    std::expected<worker_protocol::LoadedInfo, std::string>
    load(std::string path, worker_protocol::DeviceSelector device, worker_protocol::BackendKind backend);
    void unload();
    // Asks for the unload without waiting; the receiver gets the engine's acknowledgement. Nothing when the
    // engine thread has ended.
    std::optional<Channel<Done>::Receiver> request_unload();
    std::expected<worker_protocol::Transcript, EngineError>
    run(std::vector<float> samples, worker_protocol::RunOptions options, std::uint64_t generation);
    std::expected<LiveStreamHandle, EngineError> start_stream(worker_protocol::RunOptions run,
                                                              worker_protocol::StreamOptions stream,
                                                              LiveCallback callback, std::uint64_t stream_id,
                                                              std::uint64_t generation);
    std::optional<worker_protocol::LoadedInfo> loaded_info() const;
    // The generation a transcription carries with each of its runs.
    std::uint64_t generation() const;
    // Makes every command of the current generation answer Cancelled, killing the worker that is busy.
    void cancel();
    void clear_gpu_unavailable(const std::string & reason);

    // For the device listing, which shares the engine's device list and GPU flag.
    const std::shared_ptr<EngineShared> & shared() const { return shared_; }

private:
    Channel<EngineCommand>::Sender commands_;
    std::shared_ptr<EngineShared> shared_;
    // Disconnected when the engine thread returns.
    Channel<Done>::Receiver thread_ended_;
};

} // namespace sonvera::engine_supervisor
