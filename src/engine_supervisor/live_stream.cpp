/*
 * Handles the life of the one live stream: start opens it in the worker, feeds send audio and pass
 * updates to its callback, and finalize or drop ends it. state.live holds the stream on this side
 * while the worker holds its own stream state, so ending early means clearing state.live and
 * calling reset_stream. Commands carry a stream id, and those for another stream do not touch the
 * current one. Worker failures go through on_worker_failure, which drops the worker.
 */
#include "engine_supervisor/deadlines.h"
#include "engine_supervisor/log.h"
#include "engine_supervisor/supervisor_state.h"

namespace sonvera::engine_supervisor {
namespace {

using namespace worker_protocol;

// Wall-clock time since `start`, zero if the clock went backwards.
std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point start) {
    // The system clock can be set back between two readings, hence the clamp to zero.
    const auto elapsed = std::chrono::system_clock::now() - start;
    return elapsed.count() < 0 ? std::chrono::nanoseconds(0)
                               : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

bool current(const SupervisorState & state, std::uint64_t generation) {
    return generation == state.shared->generation.load(std::memory_order_acquire);
}

std::expected<void, EngineError> start(SupervisorState & state, command::StreamStart & start) {
    // A new start replaces an existing stream, and does so before the generation check, so a
    // cancelled start ends the old stream too.
    if (state.live) {
        state.live.reset();
        reset_stream(state);
    }
    if (!current(state, start.generation))
        return std::unexpected(EngineError{EngineError::Cancelled{}});
    if (auto ready = ensure_worker(state); !ready)
        return std::unexpected(EngineError::message(ready.error()));
    auto answer = exchange_plain(state, request::StreamBegin{start.run, start.stream},
                                 state.shared->timings.stream_request);
    if (!answer) {
        if (answer.error().is_worker_failure())
            on_worker_failure(state, "stream start", answer.error());
        return std::unexpected(worker_error_to_engine_error(answer.error()));
    }
    if (!std::holds_alternative<response::Ok>(*answer))
        return std::unexpected(EngineError::message(unexpected_response_text(*answer)));
    // Stored only after the worker has answered Ok, so a failed start leaves no live stream. The
    // backlog starts at 0.
    state.live =
        LiveStream{std::move(start.closed), std::move(start.callback), start.stream_id, start.generation, 0};
    return {};
}

} // namespace

void handle_stream_start(SupervisorState & state, command::StreamStart & command) {
    command.reply.send(start(state, command));
}

// A feed has no reply: one that is late, cancelled or for another stream is silently ignored.
void handle_stream_feed(SupervisorState & state, command::StreamFeed & feed) {
    if (!state.live || state.live->stream_id != feed.stream_id ||
        state.live->closed->load(std::memory_order_acquire))
        return;
    // The worker may be gone while state.live remains, as after a cancelled feed. No new one is
    // started, since it would know nothing of the stream.
    if (!current(state, state.live->generation) || !state.worker)
        return;
    // The deadline allows for audio the worker still has to catch up on, at 16 samples per
    // millisecond: a backlog of 500 ms adds 8000 samples.
    const std::uint64_t backlog_samples = 16 * static_cast<std::uint64_t>(state.live->backlog_ms);
    const auto deadline = response_deadline(current_policy(state), feed.samples.size() + backlog_samples);
    const auto started = std::chrono::system_clock::now();
    auto answer = exchange(state, request::Feed{}, feed.samples, deadline, state.live->generation);
    if (!answer) {
        const WorkerError & error = answer.error();
        if (error.is<WorkerError::Cancelled>())
            return;
        // The worker's stream state is lost with it, so the stream ends here. Other errors below
        // are logged and the stream goes on.
        if (error.is_worker_failure()) {
            state.live.reset();
            on_worker_failure(state, "stream feed", error);
            return;
        }
        log(spdlog::level::warn, "Stream feed failed: {}", to_string(error));
        return;
    }
    auto * fed = std::get_if<response::Fed>(&*answer);
    if (fed == nullptr) {
        log(spdlog::level::warn, "Stream feed failed: {}", unexpected_response_text(*answer));
        return;
    }
    const StreamUpdate & update = fed->update;
    // Takes the larger of the buffered audio and the audio received but not committed, never below
    // zero, so the unsigned cast above cannot wrap. With 500 ms buffered, 3000 received and 1200
    // committed, the backlog is 1800 ms.
    state.live->backlog_ms =
        std::max({std::int64_t{0}, update.buffered_ms, update.input_received_ms - update.audio_committed_ms});
    // An exception from the callback must not leave the command loop, which would end the
    // supervisor; the stream stays live.
    try {
        state.live->callback(LiveUpdate{std::move(fed->text), update, elapsed_since(started)});
    } catch (...) {
        log(spdlog::level::err, "Live transcription callback panicked");
    }
}

void handle_stream_finalize(SupervisorState & state, command::StreamFinalize & finalize) {
    const auto reply = [&](StreamFinalReply value) { finalize.reply.send(std::move(value)); };
    const bool matching = state.live && state.live->stream_id == finalize.stream_id;
    // Cancellation is checked before the stream id, so a cancelled finalize gets Cancelled even
    // when no stream matches.
    if (!current(state, finalize.generation)) {
        if (matching) {
            state.live.reset();
            reset_stream(state);
        }
        return reply(StreamFinalReply{StreamFinalReply::Cancelled{}});
    }
    if (!matching)
        return reply(StreamFinalReply{StreamFinalReply::NoResult{}});
    // The stream ends here whatever the outcome; its callback goes with it at the end.
    LiveStream ending = std::move(*state.live);
    // Moving out of an optional leaves it engaged; the reset is what makes later commands see no
    // live stream.
    state.live.reset();
    if (!state.worker)
        return reply(StreamFinalReply{StreamFinalReply::NoResult{}});
    const auto deadline =
        response_deadline(current_policy(state), 16 * static_cast<std::uint64_t>(ending.backlog_ms));
    const auto started = std::chrono::system_clock::now();
    auto answer =
        exchange(state, request::Finalize{finalize.want_language}, {}, deadline, finalize.generation);
    if (!answer) {
        const WorkerError & error = answer.error();
        if (error.is<WorkerError::Cancelled>()) {
            // The worker may have survived the cancel and still hold the stream; if it was
            // dropped, this does nothing.
            reset_stream(state);
            return reply(StreamFinalReply{StreamFinalReply::Cancelled{}});
        }
        if (error.is_worker_failure())
            on_worker_failure(state, "stream finalize", error);
        else
            log(spdlog::level::err, "Stream finalize failed: {}", to_string(error));
        return reply(StreamFinalReply{StreamFinalReply::NoResult{}});
    }
    auto * finalized = std::get_if<response::Finalized>(&*answer);
    if (finalized == nullptr) {
        log(spdlog::level::err, "Stream finalize failed: {}", unexpected_response_text(*answer));
        return reply(StreamFinalReply{StreamFinalReply::NoResult{}});
    }
    // Without a request for the language, one sent by the worker is left out of the result.
    std::optional<std::string> language =
        finalize.want_language ? std::move(finalized->language) : std::nullopt;
    reply(StreamFinalReply{StreamFinalReply::Finished{StreamFinal{
        finalized->update, std::move(finalized->text), std::move(language), elapsed_since(started)}}});
}

void handle_stream_drop(SupervisorState & state, const command::StreamDrop & drop) {
    // The id check keeps a late drop of an old stream from ending a newer one.
    if (state.live && state.live->stream_id == drop.stream_id) {
        state.live.reset();
        reset_stream(state);
    }
}

// Does nothing without a worker. A Message error is only logged and the worker kept; other errors
// count as a worker failure and drop it, so callers must not assume a worker afterwards.
void reset_stream(SupervisorState & state) {
    if (!state.worker)
        return;
    auto answer = exchange_plain(state, request::StreamReset{}, state.shared->timings.stream_request);
    if (answer)
        return;
    if (answer.error().is<WorkerError::Message>())
        log(spdlog::level::debug, "Stream reset: {}", to_string(answer.error()));
    else
        on_worker_failure(state, "stream reset", answer.error());
}

} // namespace sonvera::engine_supervisor
