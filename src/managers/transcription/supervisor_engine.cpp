/*
 * Adapts the engine supervisor to the TranscriptionEngine and EngineStream interfaces. Calls are
 * forwarded with their buffers and options moved along, and a started stream's handle is wrapped
 * so that feeding and finalizing go straight to it. The adapter adds little of its own: it hands
 * out stream ids and splits unloading into a request and a separate wait. Two factories build it,
 * one of which also gives out the supervisor's shared state.
 */
#include "managers/transcription/ports.h"

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

// Owns the supervisor's handle for one live stream; the handle lives as long as this object.
class SupervisorStream final : public EngineStream {
public:
    explicit SupervisorStream(engine_supervisor::LiveStreamHandle handle) : handle_(std::move(handle)) {}
    void feed(std::vector<float> samples) override { handle_.feed(std::move(samples)); }
    StreamFinalReply finalize(std::uint64_t run_counter, bool want_language) override {
        return handle_.finalize(run_counter, want_language);
    }

private:
    engine_supervisor::LiveStreamHandle handle_;
};

class SupervisorEngine final : public TranscriptionEngine {
public:
    explicit SupervisorEngine(engine_supervisor::EngineConfig config) : engine_(std::move(config)) {}

    std::expected<LoadedInfo, std::string> load(const std::string & path, DeviceSelector device,
                                                BackendKind backend) override {
        return engine_.load(path, std::move(device), backend);
    }
    std::function<void()> release() override {
        // The unload is requested here, at once, and only the wait is left to the returned
        // function, so a caller can do other work in between. The shared_ptr keeps the lambda
        // copyable, which std::function requires.
        auto acknowledged =
            std::make_shared<std::optional<engine_supervisor::Channel<engine_supervisor::Done>::Receiver>>(
                engine_.request_unload());
        return [acknowledged] {
            // An empty optional means there is no acknowledgement to wait for, and the function
            // returns immediately.
            if (*acknowledged)
                (*acknowledged)->receive();
        };
    }
    std::expected<Transcript, EngineError> run(std::vector<float> samples, RunOptions options,
                                               std::uint64_t run_counter) override {
        return engine_.run(std::move(samples), std::move(options), run_counter);
    }
    std::optional<LoadedInfo> loaded_info() const override { return engine_.loaded_info(); }
    // The run counter is the supervisor's generation number under the interface's name.
    std::uint64_t run_counter() const override { return engine_.generation(); }
    std::expected<std::unique_ptr<EngineStream>, EngineError>
    start_stream(RunOptions options, LiveCallback callback, std::uint64_t stream_id,
                 std::uint64_t run_counter) override {
        auto handle = engine_.start_stream(std::move(options), StreamOptions{}, std::move(callback),
                                           stream_id, run_counter);
        // A failed start hands on the supervisor's error and creates no stream object.
        if (!handle)
            return std::unexpected(std::move(handle.error()));
        return std::make_unique<SupervisorStream>(std::move(*handle));
    }
    // fetch_add returns the value before the addition, so the first id is 0 + 1 = 1. The atomic
    // step gives concurrent callers different ids.
    std::uint64_t next_stream_id() override { return streams_.fetch_add(1) + 1; }
    void cancel() override { engine_.cancel(); }
    const std::shared_ptr<engine_supervisor::EngineShared> & shared() const { return engine_.shared(); }

private:
    engine_supervisor::EngineSupervisor engine_;
    std::atomic<std::uint64_t> streams_{0};
};

} // namespace

std::unique_ptr<TranscriptionEngine> make_supervisor_engine(engine_supervisor::EngineConfig config) {
    return std::make_unique<SupervisorEngine>(std::move(config));
}

SharedSupervisorEngine make_shared_supervisor_engine(engine_supervisor::EngineConfig config) {
    auto engine = std::make_unique<SupervisorEngine>(std::move(config));
    // Must come before the move below, which empties the pointer. It also needs the concrete type,
    // as shared() does not override an interface method.
    auto shared = engine->shared();
    return {std::move(engine), std::move(shared)};
}

// Wall-clock time since the system clock's epoch. It can jump when the clock is adjusted, so it
// suits timestamps and not measured durations.
std::uint64_t system_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

} // namespace sonvera::transcription
