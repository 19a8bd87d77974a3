/*
 * Takes request frames from the queue one at a time and writes one response for each to the
 * response descriptor. The outer loop serves the state without a stream; a successful StreamBegin
 * hands the same queue to the inner loop, which keeps it until a finalize or reset and then gives
 * control back. A request that fails becomes an Error response and the loop goes on; only the end
 * of input or a failed write stops the serving.
 */
#include "worker/worker_state.h"

#include "speech_binding/logging.h"
#include "speech_binding/run.h"
#include "speech_binding/stream.h"
#include "worker/worker_log.h"

namespace sonvera::worker {
namespace {

using namespace worker_protocol;

constexpr std::string_view stream_active_text = "a stream is active; finalize or reset it first";

void log_error(std::string_view message) {
    murmex_cpp::log_record(worker_log_target, spdlog::level::err, message);
}

// An empty prefix makes a failed write silent; the caller still learns of it from the result.
bool write_response(int fd, const Response & response, std::string_view failure_prefix) {
    auto wrote = write_frame(fd, response);
    if (wrote)
        return true;
    if (!failure_prefix.empty())
        log_error(std::string(failure_prefix) + wrote.error());
    return false;
}

// Serves one open stream until it ends; the stream is dropped (reset) on every way out.
LoopEnd serve_stream(WorkerState & state, RequestQueue & queue, murmex_cpp::Stream stream) {
    // The reference stays valid because this loop refuses Load, so the loaded model is not
    // replaced while its stream is open.
    const murmex_cpp::Session & session = state.loaded->session;
    for (;;) {
        auto frame = queue.receive();
        if (!frame)
            return LoopEnd::input_ended;
        Response answer;
        bool ends = false;
        if (std::holds_alternative<request::Feed>(frame->message)) {
            auto update = murmex_cpp::stream_feed(stream, frame->samples);
            if (!update) {
                // A failed feed leaves the stream open: the client still has to finalize or reset
                // it.
                answer = response::Error{update.error().to_string()};
            } else {
                response::Fed fed{*update, std::nullopt};
                // Text is read and sent only when a part of it changed; otherwise the field stays
                // unset.
                if (update->committed_changed || update->tentative_changed)
                    fed.text = murmex_cpp::stream_text(session);
                answer = std::move(fed);
            }
        } else if (const auto * finalize = std::get_if<request::Finalize>(&frame->message)) {
            // Set before the call, so a finalize that fails also leaves the stream state once its
            // error is written.
            ends = true;
            auto update = murmex_cpp::stream_finalize(stream);
            if (!update) {
                answer = response::Error{update.error().to_string()};
            } else {
                response::Finalized finalized;
                finalized.update = *update;
                if (finalize->want_language)
                    finalized.language = murmex_cpp::collect_transcript(session.handle()).language;
                finalized.text = murmex_cpp::stream_text(session);
                answer = std::move(finalized);
            }
        } else if (std::holds_alternative<request::StreamReset>(frame->message)) {
            ends = true;
            murmex_cpp::stream_reset(stream);
            answer = response::Ok{};
        } else {
            answer = response::Error{std::string(stream_active_text)};
        }
        if (!write_response(state.response_fd, answer, "Protocol write failed during stream: "))
            return LoopEnd::write_failed;
        if (ends)
            return LoopEnd::served;
    }
}

} // namespace

LoopEnd serve_requests(WorkerState & state, RequestQueue & queue) {
    for (;;) {
        auto frame = queue.receive();
        if (!frame)
            return LoopEnd::input_ended;
        Response answer;
        if (const auto * hello = std::get_if<request::Hello>(&frame->message)) {
            answer = answer_hello(state, *hello);
        } else if (const auto * load = std::get_if<request::Load>(&frame->message)) {
            answer = answer_load(state, *load);
        } else if (const auto * run = std::get_if<request::Run>(&frame->message)) {
            answer = answer_run(state, *run, frame->samples);
        } else if (const auto * begin = std::get_if<request::StreamBegin>(&frame->message)) {
            if (!state.loaded) {
                answer = response::Error{"no model loaded"};
            } else {
                auto stream = murmex_cpp::stream_begin(state.loaded->session, begin->run, begin->stream);
                if (!stream) {
                    answer = response::Error{stream.error().to_string()};
                } else {
                    // The Ok must go out before the inner loop waits for frames, or a client that
                    // waits for it would never send its first Feed.
                    if (!write_response(state.response_fd, response::Ok{}, {}))
                        return LoopEnd::write_failed;
                    const LoopEnd end = serve_stream(state, queue, std::move(*stream));
                    if (end != LoopEnd::served)
                        return end;
                    // The inner loop has already answered the request that ended the stream;
                    // falling through would write a second response.
                    continue;
                }
            }
        } else {
            answer = response::Error{"no active stream"};
        }
        if (!write_response(state.response_fd, answer, "Protocol write failed: "))
            return LoopEnd::write_failed;
    }
}

} // namespace sonvera::worker
