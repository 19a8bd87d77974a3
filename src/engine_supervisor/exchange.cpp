/*
 * Sends requests to the current worker and turns what comes back into a response or a WorkerError.
 * The cancellable path, exchange, leaves a record in shared.in_flight while it waits; whether that
 * record is still there afterwards tells it if a cancel stepped in. exchange_plain does without
 * record and generation, for short stream requests. After a failure, callers pass the error to
 * on_worker_failure, which drops the worker and decides whether the GPU is still to be used.
 */
#include "engine_supervisor/log.h"
#include "engine_supervisor/supervisor_state.h"
#include "worker_protocol/frame.h"

#include <cassert>

namespace sonvera::engine_supervisor {
namespace {

using namespace worker_protocol;

// Empties the slot under its lock, so only one taker gets a given record.
std::optional<InFlightRequest> take_in_flight(EngineShared & shared) {
    std::lock_guard lock(shared.in_flight_lock);
    return std::exchange(shared.in_flight, std::nullopt);
}

void drop_worker(SupervisorState & state) {
    if (state.worker) {
        state.worker->shutdown();
        state.worker.reset();
    }
}

std::expected<Response, WorkerError> answer_of(std::expected<ResponseFrame, WorkerError> frame) {
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    return std::move(frame->response);
}

} // namespace

EngineError worker_error_to_engine_error(const WorkerError & error) {
    if (error.is<WorkerError::Cancelled>())
        return EngineError{EngineError::Cancelled{}};
    return EngineError::message(to_string(error));
}

// Needs a worker in state.worker. Except on a cancel, a failed worker is left there for the caller
// to hand to on_worker_failure.
std::expected<Response, WorkerError> exchange(SupervisorState & state, const Request & request,
                                              std::span<const float> samples,
                                              std::chrono::nanoseconds deadline, std::uint64_t generation) {
    assert(state.worker && "caller ensured a worker");
    EngineShared & shared = *state.shared;
    auto frame = encode_request_frame(request, samples);
    if (!frame)
        return std::unexpected(WorkerError{WorkerError::Message{frame.error()}});
    const std::string_view kind = request_kind_name(request);
    bool handed_over = false;
    {
        // One lock covers the generation check, the send and the record, so nobody holding it can
        // see a request that was sent but not yet recorded.
        std::lock_guard lock(shared.in_flight_lock);
        if (generation != shared.generation.load(std::memory_order_acquire))
            return std::unexpected(WorkerError{WorkerError::Cancelled{}});
        handed_over = state.worker->send_frame(std::move(*frame));
        shared.in_flight = InFlightRequest{std::string(kind), state.worker->process};
    }
    // If the frame could not be handed over there is no answer to wait for, and the error comes
    // from reaping the worker.
    std::expected<Response, WorkerError> outcome =
        handed_over ? answer_of(state.worker->kill_unanswered(kind, deadline))
                    : std::unexpected(state.worker->reap_after_eof());
    const bool record_left = take_in_flight(shared).has_value();
    if (!record_left) {
        // A cancel took the record and killed the worker.
        drop_worker(state);
        return std::unexpected(WorkerError{WorkerError::Cancelled{}});
    }
    // The record was left but the generation moved while waiting, so even a good answer is
    // discarded. A worker that answered stays usable; a failed one is dropped here, because the
    // caller will see only Cancelled and not report the failure.
    if (generation == shared.generation.load(std::memory_order_acquire))
        return outcome;
    if (!outcome && outcome.error().is_worker_failure())
        drop_worker(state);
    return std::unexpected(WorkerError{WorkerError::Cancelled{}});
}

std::expected<Response, WorkerError> exchange_plain(SupervisorState & state, const Request & request,
                                                    std::chrono::nanoseconds deadline) {
    assert(state.worker && "caller ensured a worker");
    auto frame = encode_request_frame(request);
    if (!frame)
        return std::unexpected(WorkerError{WorkerError::Message{frame.error()}});
    if (!state.worker->send_frame(std::move(*frame)))
        return std::unexpected(state.worker->reap_after_eof());
    return answer_of(state.worker->kill_unanswered(request_kind_name(request), deadline));
}

// Returns whether the failed worker had its model on a GPU, which handle_run uses to decide on a
// retry.
bool on_worker_failure(SupervisorState & state, std::string_view operation, const WorkerError & error) {
    std::optional<LoadedInfo> model;
    if (state.worker) {
        // Copied first, since dropping the worker destroys its model information.
        model = state.worker->loaded;
        drop_worker(state);
    }
    if (!model || !model->on_gpu)
        return false;
    // With an explicit device the GPU is not marked unavailable, yet the result is still true.
    if (state.remembered && state.remembered->explicit_device())
        return true;
    mark_gpu_unavailable(*state.shared, fmt::format("{} during {} on GPU '{}' ({})", to_string(error),
                                                    operation, model->device, model->backend));
    return true;
}

} // namespace sonvera::engine_supervisor
