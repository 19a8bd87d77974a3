/*
 * Spawns a worker, sends it one load request and waits for the answer within the load time bound.
 * Each step that fails returns its error at once, so a LoadedWorker exists only after the worker
 * has answered Loaded.
 */
#include "engine_supervisor/loaded_worker.h"

#include "worker_protocol/frame.h"

namespace sonvera::engine_supervisor {

using namespace worker_protocol;

std::expected<LoadedWorker, WorkerError> spawn_loaded_worker(EngineShared & shared, const std::string & path,
                                                             const DeviceSelector & device,
                                                             BackendKind backend) {
    const bool cpu_only = backend == BackendKind::Cpu;
    auto worker = WorkerProcess::spawn(shared, cpu_only, !cpu_only);
    if (!worker)
        return std::unexpected(std::move(worker.error()));
    auto frame = encode_request_frame(request::Load{path, backend, device});
    if (!frame)
        return std::unexpected(WorkerError{WorkerError::Message{frame.error()}});
    // A failed send means no answer will follow, so the error is taken from reaping the worker.
    if (!worker->send_frame(std::move(*frame)))
        return std::unexpected(worker->reap_after_eof());
    auto answer = worker->kill_unanswered("model load", shared.timings.load);
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    auto * loaded = std::get_if<response::Loaded>(&answer->response);
    if (loaded == nullptr)
        return std::unexpected(WorkerError{WorkerError::Message{unexpected_response_text(answer->response)}});
    // Copied before the move below. current_policy and on_worker_failure later read this copy to
    // learn whether the worker is on a GPU.
    worker->loaded = loaded->info;
    return LoadedWorker{std::move(*worker), std::move(loaded->info)};
}

} // namespace sonvera::engine_supervisor
