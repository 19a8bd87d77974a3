/*
 * Runs the supervisor's command loop: commands come from a channel one at a time, and each is
 * handled to the end before the next is received, all against one SupervisorState. Loads and
 * restarts meet in load_model, which starts a worker, may fall back to the CPU and publishes the
 * model under state_lock. The remembered spec outlives a dropped worker, so ensure_worker can
 * start another for the next request; an unload or a failed load clears it. Work whose generation
 * no longer matches the shared counter ends as cancelled.
 */
#include "engine_supervisor/deadlines.h"
#include "engine_supervisor/loaded_worker.h"
#include "engine_supervisor/log.h"
#include "engine_supervisor/supervisor_state.h"
#include "worker_protocol/frame.h"

namespace sonvera::engine_supervisor {
namespace {

using namespace worker_protocol;
using Clock = std::chrono::steady_clock;

long long milliseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void publish_loaded(SupervisorState & state, std::optional<LoadedInfo> info) {
    std::lock_guard lock(state.shared->state_lock);
    state.shared->loaded = std::move(info);
}

void handle_load(SupervisorState & state, command::Load & load) {
    // Must come before the new spec is stored, because stop_worker also clears state.remembered.
    stop_worker(state);
    state.remembered = LoadSpec{load.path, load.device, load.backend};
    auto result = load_model(state);
    if (!result)
        state.remembered.reset();
    load.reply.send(std::move(result));
}

void handle_unload(SupervisorState & state, command::Unload & unload) {
    stop_worker(state);
    // load_model compares this count with shared.unload_requests, so it has to rise once for each
    // unload taken from the channel.
    ++state.unloads_processed;
    unload.reply.send(Done{});
}

std::expected<Transcript, EngineError> run_answer(std::expected<Response, WorkerError> & answer) {
    auto * transcript = std::get_if<response::Transcript>(&*answer);
    if (transcript == nullptr)
        return std::unexpected(EngineError::message(unexpected_response_text(*answer)));
    return std::move(transcript->transcript);
}

// Makes at most two attempts. A live stream is ended first, even if the run then proves to be
// cancelled, because the run uses the same worker.
std::expected<Transcript, EngineError> handle_run(SupervisorState & state, command::Run & run) {
    if (state.live) {
        state.live.reset();
        reset_stream(state);
    }
    const Request request = request::Run{run.options};
    const auto moved = [&] {
        return run.generation != state.shared->generation.load(std::memory_order_acquire);
    };
    // Checked before ensure_worker so that a run already cancelled does not cost a model load.
    if (moved())
        return std::unexpected(EngineError{EngineError::Cancelled{}});
    if (auto ready = ensure_worker(state); !ready)
        return std::unexpected(EngineError::message(ready.error()));

    auto answer = exchange(state, request, run.samples,
                           run_deadline(current_policy(state), run.samples.size()), run.generation);
    if (answer)
        return run_answer(answer);
    const WorkerError & error = answer.error();
    if (!error.is_worker_failure())
        return std::unexpected(worker_error_to_engine_error(error));
    // This drops the failed worker, which is what makes the later ensure_worker start a new one.
    // It may also mark the GPU unavailable, which sends that new worker to the CPU.
    const bool on_gpu = on_worker_failure(state, "transcription", error);
    const bool explicit_device = state.remembered && state.remembered->explicit_device();
    // An explicitly chosen device is not retried, as the choice rules out a fallback. A timeout
    // off the GPU is not retried either, since the fresh worker would face the same work again; a
    // timeout on the GPU is.
    if (explicit_device || (error.is<WorkerError::Timeout>() && !on_gpu))
        return std::unexpected(worker_error_to_engine_error(error));

    log(spdlog::level::warn, "Retrying the transcription in a fresh worker");
    if (moved())
        return std::unexpected(EngineError{EngineError::Cancelled{}});
    if (auto ready = ensure_worker(state); !ready)
        return std::unexpected(EngineError::message(ready.error()));
    // The deadline is worked out again because the fresh worker may be on the CPU, where
    // current_policy picks other timings.
    auto retried = exchange(state, request, run.samples,
                            run_deadline(current_policy(state), run.samples.size()), run.generation);
    if (retried)
        return run_answer(retried);
    // A second failure drops this worker too, so the next command does not find a dead one in
    // state.worker.
    if (retried.error().is_worker_failure())
        on_worker_failure(state, "transcription", retried.error());
    return std::unexpected(worker_error_to_engine_error(retried.error()));
}

} // namespace

// Without a worker, or before it has model information, the CPU timings apply. The returned
// reference points into state.shared, so it must not outlive it.
const DeadlinePolicy & current_policy(const SupervisorState & state) {
    const bool gpu = state.worker && state.worker->loaded && state.worker->loaded->on_gpu;
    return gpu ? state.shared->timings.gpu : state.shared->timings.cpu;
}

void stop_worker(SupervisorState & state) {
    state.live.reset();
    if (state.worker) {
        const auto start = Clock::now();
        // The pid is read before the worker is destroyed because the log line below still needs
        // it.
        const std::uint32_t pid = state.worker->pid();
        state.worker->shutdown();
        state.worker.reset();
        log(spdlog::level::debug, "Transcription worker (pid {}) stopped in {}ms", pid,
            milliseconds_since(start));
    }
    state.remembered.reset();
    publish_loaded(state, std::nullopt);
}

// Loads the remembered spec into a new worker and keeps that worker only on success. It leaves
// state.remembered alone on failure; both callers clear it themselves.
std::expected<LoadedInfo, std::string> load_model(SupervisorState & state) {
    if (!state.remembered)
        return std::unexpected(std::string(no_model_text));
    const auto start = Clock::now();
    EngineShared & shared = *state.shared;
    const LoadSpec & spec = *state.remembered;
    DeviceSelector device = spec.device;
    BackendKind backend = spec.backend;
    // After an earlier GPU failure, a load without an explicit device goes straight to the CPU.
    // The device selector is reset as well, so that no GPU choice travels with the CPU backend.
    if (!spec.explicit_device() && backend != BackendKind::Cpu &&
        shared.gpu_unavailable.load(std::memory_order_acquire)) {
        log(spdlog::level::info, "Loading the transcription model on CPU: the GPU failed earlier");
        backend = BackendKind::Cpu;
        device = DeviceSelector{};
    }
    const bool cpu_bound = backend == BackendKind::Cpu;
    auto first = spawn_loaded_worker(shared, spec.path, device, backend);
    std::optional<std::expected<LoadedWorker, WorkerError>> on_cpu;
    // The second attempt is for a worker that failed, not for one that reported an ordinary error,
    // and only where the first attempt could have used a GPU. Marking the GPU unavailable makes
    // later loads skip it.
    if (!first && first.error().is_worker_failure() && !cpu_bound && !spec.explicit_device()) {
        mark_gpu_unavailable(shared, fmt::format("a worker for '{}' with GPU backends {}", spec.path,
                                                 to_string(first.error())));
        log(spdlog::level::warn, "Retrying in a CPU-only worker");
        on_cpu.emplace(spawn_loaded_worker(shared, spec.path, DeviceSelector{}, BackendKind::Cpu));
    }
    auto & loaded = on_cpu ? *on_cpu : first;
    if (!loaded)
        return std::unexpected(to_string(worker_error_to_engine_error(loaded.error())));
    log(spdlog::level::debug, "Worker (pid {}) spawned and loaded the model in {}ms", loaded->worker.pid(),
        milliseconds_since(start));
    {
        std::lock_guard lock(shared.state_lock);
        // Skipped when the counts differ: with 3 unloads requested and 2 processed, one is still
        // to be handled, and the model would otherwise show as loaded after the unload was asked
        // for. The worker is kept and the information returned all the same.
        if (shared.unload_requests.load() == state.unloads_processed)
            shared.loaded = loaded->info;
    }
    if (state.worker) {
        state.worker->shutdown();
        state.worker.reset();
    }
    state.worker.emplace(std::move(loaded->worker));
    return std::move(loaded->info);
}

std::expected<void, std::string> ensure_worker(SupervisorState & state) {
    if (state.worker)
        return {};
    if (!state.remembered)
        return std::unexpected(std::string(no_model_text));
    log(spdlog::level::info, "Starting a fresh transcription worker for the loaded model");
    if (auto loaded = load_model(state); !loaded) {
        // Forgetting the spec makes later requests fail at once with the no-model text instead of
        // repeating the failed load.
        state.remembered.reset();
        publish_loaded(state, std::nullopt);
        return std::unexpected(loaded.error());
    }
    return {};
}

void run_engine_supervisor(SupervisorState & state, Channel<EngineCommand>::Receiver & commands) {
    // The loop ends when receive yields nothing, and the last worker is then stopped below.
    while (auto next = commands.receive()) {
        struct Dispatch {
            SupervisorState & state;
            void operator()(command::Load & c) const { handle_load(state, c); }
            void operator()(command::Unload & c) const { handle_unload(state, c); }
            void operator()(command::Run & c) const { c.reply.send(handle_run(state, c)); }
            void operator()(command::StreamStart & c) const { handle_stream_start(state, c); }
            void operator()(command::StreamFeed & c) const { handle_stream_feed(state, c); }
            void operator()(command::StreamFinalize & c) const { handle_stream_finalize(state, c); }
            void operator()(command::StreamDrop & c) const { handle_stream_drop(state, c); }
        };
        std::visit(Dispatch{state}, *next);
    }
    stop_worker(state);
}

} // namespace sonvera::engine_supervisor
