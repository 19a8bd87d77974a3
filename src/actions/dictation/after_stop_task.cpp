/*
 * Carries a stopped dictation from raw samples to pasted text in one straight run, comparing the
 * audio manager's cancel generation with the one captured at the stop between the slow steps. The
 * recording file and the history row must agree: the file is reserved early, checked after
 * writing, and removed again when no row will name it. Transcription and file writing overlap, and
 * the rewrite runs on a detached thread that may outlive the task. The display is put back to idle
 * here unless the paste step takes over.
 */
#include "actions/dictation/after_stop_task.h"

#include "actions/dictation/action_map.h"
#include "actions/dictation/loss_notices.h"
#include "actions/dictation/outcome_events.h"
#include "actions/log.h"
#include "audio_toolkit/audio/utils.h"
#include "managers/audio/wav_file.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace sonvera::actions {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t one_second = 16000;
// Counting 16,000 samples to the second, this is 1.25 seconds, so a padded recording ends clearly
// above the threshold rather than on it.
constexpr std::size_t padded_length = 20000;

// Releasing it frees the coordinator, on every road out of the task.
struct PipelineGuard {
    DictationHost & host;
    ~PipelineGuard() {
        // The unload request goes out before the coordinator hears that the pipeline is free and
        // can let another dictation begin.
        host.maybe_unload_after_transcription("transcription session");
        host.send_pipeline_finished();
    }
};

void end_display(DictationHost & host) {
    host.hide_overlay();
    host.set_tray_state(systray::TrayIconState::Idle);
}

std::int64_t unix_now() {
    // History rows and file names need calendar time, so this uses the system clock, while
    // durations in this task come from the steady clock.
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

history::RetentionPolicy retention_policy(const settings::AppSettings & settings) {
    // The setting's values are the policy's, in the same order.
    return {settings.history_limit,
            static_cast<history::RetentionPeriod>(settings.recording_retention_period)};
}

std::expected<history::HistoryEntry, std::string>
save_transcription_to_history(DictationHost & host, const std::string & file_name, std::string text,
                              bool post_process_requested, std::optional<std::string> post_processed,
                              std::optional<std::string> prompt, std::optional<std::string> language,
                              std::optional<history::LanguageSource> source) {
    history::HistoryEntry entry;
    entry.file_name = file_name;
    entry.timestamp = unix_now();
    entry.transcription_text = std::move(text);
    entry.post_process_requested = post_process_requested;
    entry.post_processed_text = std::move(post_processed);
    entry.post_process_prompt = std::move(prompt);
    entry.language = std::move(language);
    entry.language_source = std::move(source);
    // One handle serves both the insertion and the pruning. The new row goes in first, so the
    // pruning already counts it.
    const auto history = host.history();
    auto added = history->add_entry(std::move(entry));
    if (!added)
        return added;
    // The entry is kept whatever the pruning of older ones says.
    if (auto cleaned = history->cleanup_old_entries(retention_policy(host.settings())); !cleaned)
        actions_log().error("Failed to clean up old history entries: {}", cleaned.error());
    return added;
}

// The error of a recording that is not on disk whole; none when it is.
std::optional<std::string> verify_wav(const std::filesystem::path & path, std::size_t expected) {
    // The file is read back rather than trusting the writer's result. The expected count is taken
    // after padding, so a recording of 8,000 samples must come back as 20,000.
    auto read = audio::read_wav_file(path);
    std::string error;
    if (!read)
        error = read.error();
    else if (read->samples.size() != expected)
        error = fmt::format("WAV sample count mismatch: expected {}, got {}", expected, read->samples.size());
    if (error.empty())
        return std::nullopt;
    actions_log().error("WAV verification failed: {}", error);
    return error;
}

// A recording no history row points at is removed rather than left behind.
void remove_orphan(const std::filesystem::path & path) {
    // The error_code form does not throw on a file system error, and a file that is already gone
    // counts as no error.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

void pad_short_recording(std::vector<float> & samples) {
    // An empty recording must stay empty, because the task later recognises "nothing recorded" by
    // that. Exactly 16,000 samples are left as they are.
    if (!samples.empty() && samples.size() < one_second)
        samples.resize(padded_length, 0.0f);
}

std::filesystem::path reserve_recording_path(const std::filesystem::path & dir, std::int64_t unix_seconds) {
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? fmt::format("tarvo-{}.wav", unix_seconds)
                                        : fmt::format("tarvo-{}-{}.wav", unix_seconds, n);
        const auto path = dir / name;
        // O_EXCL makes the existence test and the creation one step, so two tasks finishing within
        // the same second cannot both claim a name. The loser gets EEXIST and tries the next
        // number.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            return path; // the write reports the real problem
    }
}

PostProcessStepResult run_post_process_step(DictationHost & host, const std::string & transcript,
                                            bool post_process) {
    // One snapshot serves both the rewrite and the prompt lookup, so the prompt stored in the
    // history belongs to the settings the rewrite was given.
    const settings::AppSettings settings = host.settings();
    PostProcessStepResult result{transcript, std::nullopt, std::nullopt};
    if (!post_process)
        return result;
    auto rewritten = host.post_process(settings, transcript);
    // Without a rewrite the transcript itself remains the final text, and the two optional fields
    // stay unset.
    if (!rewritten)
        return result;
    // Copied first, because the next line moves the string away.
    result.final_text = *rewritten;
    result.post_processed_text = std::move(*rewritten);
    // The first prompt with the selected identifier is kept. If none matches, the rewritten text
    // is still used and the prompt stays unset.
    if (settings.post_process_selected_prompt_id)
        for (const auto & prompt : settings.post_process_prompts)
            if (prompt.id == *settings.post_process_selected_prompt_id) {
                result.post_process_prompt = prompt.prompt;
                break;
            }
    return result;
}

void run_transcription_task(DictationHost & host, AfterStopRequest request) {
    // Declared first so that it is destroyed last: the coordinator is told only after the other
    // locals, the file writer's future among them, are gone.
    PipelineGuard guard{host};
    const auto task_start = Clock::now();
    const auto audio = host.audio();
    // A cancel is seen as a change of the generation since the stop, so it stays visible at later
    // checks and needs no flag to be reset.
    const auto cancelled = [&] { return audio->cancel_generation() != request.generation; };
    actions_log().debug("Starting transcription task for binding: {}", request.binding_id);

    auto stopped = audio->stop_recording(request.binding_id, request.generation);
    if (!stopped) {
        actions_log().debug("No samples retrieved from recording stop");
        host.close_live_feed();
        end_display(host);
        // A missing recording after a cancel is expected and is reported to nobody. Without a
        // cancel, the completion event still has to go out.
        if (!cancelled())
            emit_transcription_complete(host, TranscriptionOutcome::empty, 0, request.stop_instant);
        return;
    }
    std::vector<float> samples = std::move(*stopped);
    pad_short_recording(samples);
    // Needed twice: here for a recording without samples, and at the end to tell silence from
    // speech that gave no text.
    const bool silent_input = audio->last_recording_silent();
    actions_log().debug("Recording stopped and samples retrieved in {}, sample count: {}",
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - task_start),
                        samples.size());
    // Tested before the empty check, so that a cancelled recording without samples does not report
    // an outcome.
    if (cancelled()) {
        actions_log().debug("Transcription operation cancelled after recording stop");
        host.close_live_feed();
        end_display(host);
        return;
    }
    if (samples.empty()) {
        actions_log().debug("Recording produced no audio samples; skipping persistence");
        host.close_live_feed();
        end_display(host);
        emit_transcription_complete(host,
                                    silent_input ? TranscriptionOutcome::silent : TranscriptionOutcome::empty,
                                    0, request.stop_instant);
        return;
    }
    // Taken before the samples are moved into the transcription, since the verification and the
    // events need it afterwards.
    const std::uint64_t sample_count = samples.size();

    const auto wav_path = reserve_recording_path(host.history()->recordings_dir(), unix_now());
    const std::string file_name = wav_path.filename().string();
    // The writer gets its own copy because the original is moved into the transcription, which
    // runs at the same time.
    auto wav_write = std::async(std::launch::async, [wav_path, copy = samples] {
        return audio_toolkit::write_wav_samples(wav_path, copy);
    });

    const auto transcription_start = Clock::now();
    auto result = host.transcribe(transcription_start, std::move(samples));

    std::optional<std::string> wav_error;
    try {
        // Waits for the writer even when the transcription failed or was cancelled. The removals
        // below therefore never race with a file still being written. An exception thrown in the
        // writer comes out here too.
        if (auto written = wav_write.get(); !written) {
            actions_log().error("Failed to save WAV file: {}", written.error());
            wav_error = written.error();
        } else {
            wav_error = verify_wav(wav_path, sample_count);
        }
    } catch (const std::exception & failure) {
        actions_log().error("WAV save task panicked: {}", failure.what());
        wav_error = failure.what();
    }
    const bool wav_ok = !wav_error;

    if (cancelled()) {
        actions_log().debug("Transcription operation cancelled before output handling");
        end_display(host);
        remove_orphan(wav_path);
        return;
    }
    if (!result) {
        // Catches a cancel that lands just after the check above, so that the user sees no error
        // for a dictation they gave up.
        if (cancelled()) {
            actions_log().debug("Transcription operation cancelled after transcription error");
            end_display(host);
            remove_orphan(wav_path);
            return;
        }
        actions_log().error("Transcription failed: {}", result.error().text);
        emit_transcription_error(host, result.error().text);
        // A failed transcription keeps its recording, so that it can be retried from the history.
        if (wav_ok) {
            // The row has empty text and only names the recording, so it is worth storing only
            // when the file was verified.
            if (auto saved =
                    save_transcription_to_history(host, file_name, "", request.post_process, std::nullopt,
                                                  std::nullopt, std::nullopt, std::nullopt);
                !saved) {
                actions_log().error("Failed to save failed history entry: {}", saved.error());
                // No row names the file now, so it would never be found again.
                remove_orphan(wav_path);
                tell_history_not_kept(host, HistoryLoss::entry, saved.error());
            }
        } else {
            remove_orphan(wav_path);
            tell_history_not_kept(host, HistoryLoss::entry, *wav_error);
        }
        end_display(host);
        emit_transcription_complete(host, TranscriptionOutcome::failed, sample_count, request.stop_instant);
        return;
    }
    // The dictated text stays out of the log; a fixed placeholder takes its place.
    actions_log().debug(
        "Transcription completed in {}: '{}'",
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - transcription_start),
        "[REDACTED]");

    // With a stream card, the change of phase is sent as an event instead of asking for another
    // overlay state.
    if (request.post_process) {
        if (request.stream_card)
            (void)host.emit("stream-phase-event",
                            json::Value::object({{"phase", json::Value::string("working")},
                                                 {"kind", json::Value::string("polishing")}}));
        else if (host.settings().overlay_style != settings::OverlayStyle::none)
            host.show_overlay("processing");
    }

    // The rewrite runs on a thread of its own so that a cancel is seen within 25 ms; an abandoned
    // rewrite finishes unseen.
    auto step = std::make_shared<std::promise<PostProcessStepResult>>();
    // The promise is shared with the thread, so a rewrite finishing after this task has returned
    // still has somewhere to put its result.
    auto step_done = step->get_future();
    // The thread owns the host and a copy of the transcript, since it may outlive the caller's
    // reference. shared_from_this needs a host that is already held by a shared_ptr.
    std::thread([host = host.shared_from_this(), step, transcript = result->text,
                 post = request.post_process] {
        step->set_value(run_post_process_step(*host, transcript, post));
    }).detach();
    while (step_done.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
        if (cancelled()) {
            actions_log().debug("Transcription operation cancelled during output handling");
            end_display(host);
            remove_orphan(wav_path);
            return;
        }
    }
    PostProcessStepResult processed = step_done.get();

    // The last check before anything lasting happens. Once the row is stored, this task no longer
    // undoes it; the paste job carries the cancel handle and generation with it.
    if (cancelled()) {
        actions_log().debug("Transcription operation cancelled before paste");
        end_display(host);
        remove_orphan(wav_path);
        return;
    }
    // Kept without its recording when only the recording could not be written.
    auto saved = save_transcription_to_history(host, wav_ok ? file_name : std::string(), result->text,
                                               request.post_process, processed.post_processed_text,
                                               processed.post_process_prompt, result->language, result->source);
    // Three endings: no row, so the file goes too; a row without a recording, so the faulty file
    // goes; or both kept.
    if (!saved) {
        actions_log().error("Failed to save history entry: {}", saved.error());
        remove_orphan(wav_path);
        tell_history_not_kept(host, HistoryLoss::entry, saved.error());
    } else if (!wav_ok) {
        remove_orphan(wav_path);
        tell_history_not_kept(host, HistoryLoss::recording, *wav_error);
    } else {
        history_kept_whole(host);
    }

    // Reached after saving, so a dictation without text still leaves a history row. The full
    // sample count is reported, unlike the 0 sent when nothing was recorded.
    if (processed.final_text.empty()) {
        end_display(host);
        emit_transcription_complete(host,
                                    silent_input ? TranscriptionOutcome::silent : TranscriptionOutcome::empty,
                                    sample_count, request.stop_instant);
        return;
    }
    clipboard::PasteJob job{processed.final_text,
                            Clock::now(),
                            request.stop_instant,
                            sample_count,
                            audio->cancel_generation_handle(),
                            request.generation,
                            dictation_generation.load(std::memory_order_acquire)};
    // Once the thread has started, hiding the display and reporting completion are no longer done
    // here. Only a failed start has to do both itself.
    if (!host.start_paste(std::move(job))) {
        actions_log().error("Failed to start the paste thread: {}", "no thread could be started");
        end_display(host);
        emit_transcription_complete(host, TranscriptionOutcome::failed, sample_count, request.stop_instant);
    }
}

} // namespace sonvera::actions
