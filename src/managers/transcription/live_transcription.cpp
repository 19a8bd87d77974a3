/*
 * Transcribes a dictation while it is still being recorded. start_stream claims the single live
 * session, opens a command channel and starts a detached thread; forward_live_samples queues audio
 * for it, and the thread either streams into the engine or decodes chunks cut at pauses. At the
 * end run_transcription_blocking takes the channel's sending end, asks for the result with
 * Finalize and waits for the reply. Wherever the live path yields nothing, the recording is
 * transcribed in batch. The sending end sits in live_feed_ under its mutex, and whoever takes it
 * out decides how the session ends.
 */
#include "managers/transcription/live_transcription.h"

#include "managers/transcription/final_stream_text.h"
#include "managers/transcription/log.h"
#include "managers/transcription/stream_text.h"

#include <fmt/ranges.h>

#include <system_error>
#include <thread>

namespace sonvera::transcription {
namespace {

using namespace worker_protocol;

constexpr std::string_view live_target = "tarvo_app_lib::managers::transcription::live";

// While it holds an unfinished stream, dropping it ends the stream in the engine and drops later audio.
struct StreamGuard {
    std::unique_ptr<EngineStream> stream;
    StopFlag stop;
    // Set once finalize takes over, so that the destructor leaves the stop flag alone.
    bool finished = false;

    StreamGuard(std::unique_ptr<EngineStream> s, StopFlag f) : stream(std::move(s)), stop(std::move(f)) {}
    StreamGuard(const StreamGuard &) = delete;
    StreamGuard & operator=(const StreamGuard &) = delete;
    // The body runs before the members are destroyed, so the flag is already up when the stream
    // itself goes.
    ~StreamGuard() {
        if (!finished)
            stop->store(true, std::memory_order_release);
    }
};

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

void send_reply(live_command::Finalize & finalize, LiveReply reply) {
    (void)finalize.reply.send(std::move(reply)); // a caller that has gone only loses the answer
}

} // namespace

// A session id of 0 means that no live thread owns the session. Both the feed and the id must be
// free, because a thread can still be winding down after its feed was taken.
void TranscriptionManager::start_stream() {
    if (live_feed_.active.load(std::memory_order_acquire) || live_session_id_.load() != 0) {
        log_to(manager_target, spdlog::level::warn,
               "start_stream called while a stream worker is already active");
        return;
    }
    const std::uint64_t session_id = next_live_session_id_.fetch_add(1);
    std::uint64_t unowned = 0;
    // Two callers can both pass the check above; the exchange from 0 lets only one of them
    // through.
    if (!live_session_id_.compare_exchange_strong(unowned, session_id)) {
        log_to(manager_target, spdlog::level::warn, "start_stream lost a race with another stream worker");
        return;
    }
    auto [sender, receiver] = LiveChannel::make();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        // The sender is in place before active turns true, so a caller that sees the flag finds a
        // channel to send to unless it was taken meanwhile. Audio arriving before the thread is
        // ready waits in the channel.
        std::lock_guard lock(live_feed_.mutex);
        live_feed_.sender = LiveSender{std::move(sender), stop};
    }
    live_feed_.active.store(true, std::memory_order_release);
    live_active_.store(false, std::memory_order_release);
    // Counted before the thread exists, so that the count is not zero while one is starting. The
    // catch below takes it back.
    ++*live_threads_;
    try {
        // The thread carries its own copy of the counter pointer: after the decrement it no longer
        // touches the manager, only the counter it has to notify.
        std::thread([this, commands = std::move(receiver), stop, session_id,
                     running = live_threads_]() mutable {
            run_live_transcription(std::move(commands), std::move(stop), session_id);
            --*running;
            running->notify_all();
        }).detach();
    } catch (const std::system_error & e) {
        // Without the thread the dictation is transcribed in batch, and the next one may try again.
        --*live_threads_;
        log_to(manager_target, spdlog::level::err, "Failed to start the live transcription thread: {}",
               e.what());
        // Feed and session id are both released, since start_stream refuses to run while either is
        // held.
        clear_live_feed();
        leave_live_session(session_id);
    }
}

// The flag spares the mutex when nothing is live. The sender is checked again under the lock
// because it can be taken between the two steps. Sending under the same lock means no audio is
// sent after the feed has been taken, hence none behind a Finalize or Stop.
void TranscriptionManager::forward_live_samples(std::span<const float> samples) {
    if (!live_feed_.active.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(live_feed_.mutex);
    if (live_feed_.sender)
        live_feed_.sender->sender.send(live_command::Samples{{samples.begin(), samples.end()}});
}

// Moves the sender out, so of several callers only one gets it and the others get nullopt.
std::optional<LiveSender> TranscriptionManager::take_live_feed() {
    live_feed_.active.store(false, std::memory_order_release);
    std::lock_guard lock(live_feed_.mutex);
    return std::exchange(live_feed_.sender, std::nullopt);
}

// Flag and command do different jobs: the flag makes the thread skip audio still queued, and Stop
// wakes it if it is waiting in receive and ends its loop.
void TranscriptionManager::close_live_feed() {
    if (auto taken = take_live_feed()) {
        taken->stop->store(true, std::memory_order_release);
        taken->sender.send(live_command::Stop{});
    }
    live_active_.store(false, std::memory_order_release);
}

// Drops the sender without a command, for when live transcription cannot run. A later
// take_live_feed then finds nothing, which sends the recording to batch.
void TranscriptionManager::clear_live_feed() {
    live_feed_.active.store(false, std::memory_order_release);
    std::lock_guard lock(live_feed_.mutex);
    live_feed_.sender.reset();
}

// The id is compared first so that a thread which finishes late does not switch off live_active_
// for a newer session.
void TranscriptionManager::leave_live_session(std::uint64_t session_id) {
    if (live_session_id_.load() == session_id) {
        live_active_.store(false, std::memory_order_release);
        // A copy, because compare_exchange_strong overwrites its first argument when the exchange
        // fails.
        std::uint64_t owned = session_id;
        live_session_id_.compare_exchange_strong(owned, 0);
    }
}

void TranscriptionManager::run_live_transcription(LiveChannel::Receiver commands, StopFlag stop,
                                                  std::uint64_t session_id) {
    {
        // A load may still be under way when recording starts. Asking for the model before it ends
        // could miss the model and give up on live transcription.
        std::unique_lock lock(loading_mutex_);
        loading_changed_.wait(lock, [&] { return !is_loading_; });
    }
    const std::string model_id = model_load_status().value_or("");
    const auto loaded = loaded_model_info();
    if (!loaded) {
        log_to(manager_target, spdlog::level::info,
               "Live preview: model '{}' is not a loaded murmex-cpp model; streaming is unavailable, using "
               "batch "
               "transcription",
               model_id);
        clear_live_feed();
    } else {
        const Capabilities & caps = loaded->capabilities;
        log_to(manager_target, spdlog::level::info,
               "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
               "languages={}",
               model_id, loaded->arch, loaded->variant, caps.supports_streaming, caps.supports_translate,
               caps.languages);
        const auto settings = parts_.app->get_settings();
        // Streaming is preferred. Chunks are the second choice, only when the setting allows them
        // and the model does not handle long audio by itself. Otherwise the feed is cleared and
        // batch does the work.
        if (caps.supports_streaming)
            live_streaming(commands, stop, model_id, *loaded, settings);
        else if (settings.long_form_chunking && !loaded->supports_long_form)
            live_chunking(commands, stop, model_id, *loaded, settings);
        else
            clear_live_feed();
    }
    commands.reset(); // audio still queued goes with the channel
    leave_live_session(session_id);
}

// Runs one engine stream from its start to the reply. The language is settled before any delivery
// is read, because start_stream needs the run's options.
void TranscriptionManager::live_streaming(LiveChannel::Receiver & commands, const StopFlag & stop,
                                          const std::string & model_id, const LoadedInfo & loaded,
                                          const settings::AppSettings & settings) {
    const PreparedRun run =
        detect_language(loaded, settings, language_plan(model_id, loaded, settings), {}, *parts_.identifier,
                        parts_.vad_factory);
    // Shared between this thread and the text state that follows the updates, so the counters are
    // touched under its mutex.
    auto stats = std::make_shared<LivePreviewStats>();
    stats->last_perf_log = parts_.steady_now();
    StreamTextState text_state = make_stream_text_state(
        parts_.app, run.model_languages, stats, settings.chinese_script,
        language_evidence(RunRecord{run, {}, std::nullopt}, settings.selected_language), parts_.steady_now);
    const std::uint64_t stream_id = parts_.engine->next_stream_id();
    // Read once and handed to both start_stream and finalize, so that both calls name the same
    // run.
    const std::uint64_t run_counter = parts_.engine->run_counter();
    auto started = parts_.engine->start_stream(
        run.options,
        [text_state = std::move(text_state)](const LiveUpdate & update) mutable {
            // The state was moved into the callback and carries over from one update to the next.
            emit_stream_text(text_state, update);
        },
        stream_id, run_counter);
    if (!started) {
        const std::string error = to_string(started.error());
        log_to(live_target, spdlog::level::err, "Failed to begin stream: {}", error);
        reconcile_lost_model(model_id, error);
        clear_live_feed();
        return;
    }
    // From here on an early return ends the stream through the guard.
    StreamGuard guard(std::move(*started), stop);
    live_active_.store(true, std::memory_order_release);
    log_to(live_target, spdlog::level::info,
           "Live streaming transcription started (model '{}', backend '{}')", model_id, loaded.backend);

    last_activity_ms_ = parts_.now_ms();
    std::optional<live_command::Finalize> finalize;
    while (!finalize) {
        auto command = commands.receive();
        if (!command || std::holds_alternative<live_command::Stop>(*command))
            return; // the guard ends the stream; nobody waits for a reply
        if (auto * finalizing = std::get_if<live_command::Finalize>(&*command)) {
            // Moved out of the command because its reply sender is needed after the loop, when the
            // command is gone.
            finalize = std::move(*finalizing);
            break;
        }
        auto & delivery = std::get<live_command::Samples>(*command).samples;
        // Only skips the audio; the loop keeps reading until a Stop or Finalize arrives or the
        // channel ends.
        if (stop->load(std::memory_order_acquire))
            continue;
        last_activity_ms_ = parts_.now_ms();
        {
            // The lock covers just the counters and is released before the audio goes to the
            // engine.
            std::lock_guard lock(stats->mutex);
            ++stats->frames_fed;
            stats->samples_fed += delivery.size();
        }
        guard.stream->feed(std::move(delivery));
    }

    guard.finished = true;
    // The engine is asked for a language only when the run did not fix one.
    const bool want_language = !run.run_language.has_value();
    StreamFinalReply final_reply = guard.stream->finalize(run_counter, want_language);
    // Starts as NoResult, so blank text and a lost stream lead to batch without setting anything
    // more.
    LiveReply reply{LiveReply::NoResult{}};
    std::size_t text_bytes = 0;
    if (auto * finished = std::get_if<StreamFinalReply::Finished>(&final_reply.kind)) {
        const engine_supervisor::StreamFinal & final = finished->final;
        {
            std::lock_guard lock(stats->mutex);
            stats->model_compute += final.elapsed;
            stats->input_received_ms = final.update.input_received_ms;
            stats->committed_ms = final.update.audio_committed_ms;
            stats->buffered_ms = final.update.buffered_ms;
            stats->revision = static_cast<std::uint32_t>(final.update.revision);
        }
        std::string text = final_stream_text(final.text.committed, final.text.full);
        if (blank(text)) {
            log_to(live_target, spdlog::level::info,
                   "Live transcription produced no text; retrying in batch");
        } else {
            // Taken before the next line moves the text away.
            text_bytes = text.size();
            reply.kind = LiveReply::Finished{RunRecord{run, std::move(text), final.language}};
        }
    } else if (std::holds_alternative<StreamFinalReply::Cancelled>(final_reply.kind)) {
        const EngineError error{EngineError::Cancelled{}};
        log_to(live_target, spdlog::level::info, "Live transcription finalize stopped: {}", to_string(error));
        // Failed, not NoResult: a cancelled dictation must end with its error instead of starting
        // over in batch.
        reply.kind = LiveReply::Failed{error};
    } else {
        // The engine lost the stream (its worker failed, or the engine is gone); the recording is still
        // whole.
        log_to(live_target, spdlog::level::err,
               "Live transcription could not be finalized; falling back to batch transcription");
        // The reply stays NoResult, so the caller still transcribes its own copy of the recording.
        reconcile_lost_model(model_id, "live transcription failed and the model could not be restarted");
    }
    {
        std::lock_guard lock(stats->mutex);
        // With 160000 samples fed and 2.5 s of compute, this logs 10 s of audio at 4x real time.
        // Zero compute is logged as 0x to avoid the division.
        const double compute = std::chrono::duration<double>(stats->model_compute).count();
        const double streamed = static_cast<double>(stats->samples_fed) / 16000.0;
        log_to(
            manager_target, spdlog::level::info,
            "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
            "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
            "updates emitted, {} chars",
            compute, streamed, compute > 0 ? streamed / compute : 0.0,
            static_cast<double>(stats->input_received_ms) / 1000.0,
            static_cast<double>(stats->committed_ms) / 1000.0, stats->buffered_ms, stats->revision,
            stats->frames_fed, stats->updates_emitted, text_bytes);
    }
    // Every outcome after the loop comes through here, since the caller is blocked until it gets
    // its answer.
    send_reply(*finalize, std::move(reply));
}

void TranscriptionManager::live_chunking(LiveChannel::Receiver & commands, const StopFlag & stop,
                                         const std::string & model_id, const LoadedInfo & loaded,
                                         const settings::AppSettings & settings) {
    log_to(live_target, spdlog::level::info, "Live long-form chunking started (model '{}')", model_id);
    const std::uint64_t run_counter = parts_.engine->run_counter();
    // The language stays pending until the first chunk is cut, so that its audio can take part in
    // the choice. The callbacks run on this thread inside feed and finish, while the model id they
    // refer to is still alive.
    ChunkedTranscriber transcriber(
        PendingRun{loaded, settings, language_plan(model_id, loaded, settings)},
        [this](const PendingRun & pending, std::span<const float> samples) {
            return prepare_pending_run(pending, samples);
        },
        [this, run_counter, &model_id](std::vector<float> chunk, const RunOptions & options) {
            return run_engine(run_counter, std::move(chunk), options, model_id);
        },
        chunk_vad_factory(settings.vad_backend));

    last_activity_ms_ = parts_.now_ms();
    std::optional<live_command::Finalize> finalize;
    while (!finalize) {
        auto command = commands.receive();
        if (!command || std::holds_alternative<live_command::Stop>(*command))
            return;
        if (auto * finalizing = std::get_if<live_command::Finalize>(&*command)) {
            finalize = std::move(*finalizing);
            break;
        }
        if (stop->load(std::memory_order_acquire))
            continue;
        last_activity_ms_ = parts_.now_ms();
        // Decodes right here whenever a chunk is complete; deliveries arriving meanwhile wait in
        // the channel.
        transcriber.feed(std::move(std::get<live_command::Samples>(*command).samples));
    }

    // Chunks that missed audio would give a text with a gap: 159000 samples received of 160000
    // recorded means batch. A failed transcriber stops counting, so it is let through for finish
    // to report the real error.
    if (!transcriber.failed() && transcriber.received() != finalize->recording_samples) {
        log_to(live_target, spdlog::level::debug,
               "Live chunks saw {} of the recording's {} samples; transcribing it in batch",
               transcriber.received(), finalize->recording_samples);
        return send_reply(*finalize, LiveReply{LiveReply::NoResult{}});
    }
    // Read before finish, which adds the remaining chunks and then moves the transcripts out.
    const std::size_t decoded_while_recording = transcriber.transcripts_made();
    auto finished = std::move(transcriber).finish();
    if (!finished) {
        log_to(live_target, spdlog::level::info, "Live chunks failed ({}); transcribing in batch",
               to_string(finished.error()));
        return send_reply(*finalize, LiveReply{LiveReply::NoResult{}});
    }
    if (decoded_while_recording > 0)
        log_to(live_target, spdlog::level::info, "{} of {} chunks were decoded while recording",
               decoded_while_recording, finished->transcripts.size());
    send_reply(*finalize, LiveReply{LiveReply::Finished{
                              merge_transcripts(finished->transcripts, std::move(finished->run))}});
}

// Blocks until the live thread answers. A live error is returned as the result; a finished record
// goes to transcribe along with the samples. The start time is taken first, so the wait for the
// live thread counts towards it.
std::expected<TranscriptionResult, TranscriptionFailure>
run_transcription_blocking(TranscriptionManager & manager, std::vector<float> samples) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<RunRecord> ready;
    if (auto live = manager.take_live_feed()) {
        auto [reply_sender, reply] = engine_supervisor::Channel<LiveReply>::make();
        live->sender.send(live_command::Finalize{samples.size(), std::move(reply_sender)});
        live.reset();
        // No answer at all is treated like NoResult: ready stays empty and transcribe works from
        // the full recording.
        if (auto answer = reply.receive()) {
            if (auto * failed = std::get_if<LiveReply::Failed>(&answer->kind))
                return std::unexpected(transcription_failed(failed->error));
            if (auto * finished = std::get_if<LiveReply::Finished>(&answer->kind))
                ready = std::move(finished->record);
        }
    }
    return manager.transcribe(start, std::move(samples), std::move(ready));
}

} // namespace sonvera::transcription
