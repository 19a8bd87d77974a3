/*
 * Transcribes one history entry's recording and stores the result in that entry. Samples go to the
 * chunker in small blocks, the chunks it cuts go one by one to the transcription manager, and the
 * returned pieces are joined into paragraphs, post-processed if a hook is set, and written back.
 * The dictation wait runs before each block and each attempt at a chunk. Errors come back as text,
 * while a cancelled job returns an empty success without updating the entry, so a caller has to
 * look at the flag to tell it from a finished one.
 */
#include "audio_toolkit/chunking/long_form_chunker.h"
#include "managers/transcription/log.h"
#include "managers/transcription/merge.h"
#include "managers/transcription_jobs/recording_file.h"
#include "managers/transcription_jobs/transcription_jobs.h"

#include <fmt/format.h>

namespace sonvera::transcription_jobs {
namespace {

using transcription::log_to;

// Audio reaches the chunker a second at a time, as a dictation's does: it cuts only where speech runs at
// the end of what it was given, so larger blocks that end in pauses would leave the whole file in it.
constexpr std::size_t block_samples = 16'000;

// True for empty text too, since nothing is found in it.
bool blank(const std::string & text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

} // namespace

std::expected<void, std::string> TranscriptionJobs::run_job(std::int64_t entry_id,
                                                            const std::atomic<bool> & cancelled) {
    auto found = parts_.history->get_entry_by_id(entry_id);
    if (!found)
        return std::unexpected(found.error());
    if (!*found)
        return std::unexpected(fmt::format("History entry {} not found", entry_id));
    // Refers into found, which therefore has to outlive every use of entry.
    const history::HistoryEntry & entry = **found;

    // Kept without its audio when the recording could not be written.
    if (entry.file_name.empty())
        return std::unexpected(std::string("The entry has no recording"));
    auto samples = read_recording(parts_.history->recordings_dir() / entry.file_name);
    if (!samples)
        return std::unexpected(fmt::format("Failed to load audio: {}", samples.error()));
    if (samples->empty())
        return std::unexpected(std::string("Recording has no audio samples"));
    const std::size_t total = samples->size();

    const auto started = std::chrono::steady_clock::now();
    // An unset hook and a hook that returns null end in the same error.
    auto manager = parts_.transcription ? parts_.transcription() : nullptr;
    if (!manager)
        return std::unexpected(std::string("Model is not loaded for transcription."));
    manager->load_selected_model_in_background();
    auto waited = manager->wait_for_model(*samples);
    if (!waited)
        return std::unexpected(waited.error());

    // Background jobs always cut their audio at pauses, whatever the model and the settings say.
    const auto factory = parts_.vad_factory;
    const auto backend = waited->settings.vad_backend;
    // Captures copies, so the chunker can ask for a detector without reaching back into this
    // object. The check keeps an unset factory from being called, which would throw
    // std::bad_function_call.
    audio_toolkit::LongFormChunker chunker([factory, backend]() -> audio_toolkit::VadBackendResult {
        if (!factory)
            return std::unexpected(std::string("no voice activity detector available"));
        return factory(backend);
    });

    const std::function<bool()> job_cancelled = [&cancelled] { return cancelled.load(); };
    std::vector<transcription::TranscriptionResult> pieces;
    std::size_t done = 0, chunk_count = 0;
    // Starting at 0 means that a first chunk worth under one percent sends no event.
    std::optional<std::uint8_t> last_percent = 0;
    std::size_t next = 0;
    bool drained = false;
    while (!drained) {
        if (!wait_while_dictation_active(cancelled))
            return {};
        std::vector<audio_toolkit::AudioChunk> chunks;
        // 40000 samples go in as 16000, 16000 and 8000; a fourth pass then calls finish, which
        // hands over what the chunker still holds.
        if (next < total) {
            const std::size_t end = std::min(total, next + block_samples);
            chunks = chunker.push(std::vector<float>(samples->begin() + std::ptrdiff_t(next),
                                                     samples->begin() + std::ptrdiff_t(end)));
            next = end;
        } else {
            chunks = std::move(chunker).finish();
            drained = true;
        }
        for (auto & chunk : chunks) {
            const std::size_t length = chunk.size();
            // Repeats until this chunk has a result, so a chunk cancelled by something other than
            // the job is tried again and leaves no gap in the text.
            for (;;) {
                if (!wait_while_dictation_active(cancelled))
                    return {};
                auto result = manager->transcribe_job(chunk, job_cancelled);
                if (result) {
                    pieces.push_back(std::move(*result));
                    break;
                }
                // Checked before the error itself: once the job is cancelled, a failed chunk is
                // not reported as an error.
                if (cancelled)
                    return {};
                if (!result.error().cancelled)
                    return std::unexpected(result.error().text);
                log_to(job_target, spdlog::level::warn, "A background chunk was cancelled; trying it again");
            }
            ++chunk_count;
            done += length;
            if (!cancelled) {
                // 80000 of 240000 samples give 33; an event goes out only when the whole number
                // changes.
                const auto percent = job_percent(done, total);
                if (percent != last_percent) {
                    last_percent = percent;
                    emit(entry_id, JobRunning{percent});
                }
            }
        }
    }
    log_to(job_target, spdlog::level::debug, "Transcribed {} chunks in the background", chunk_count);

    // The language every chunk agrees on, weighed against what the run was prepared with.
    std::optional<std::string> shared_language;
    bool agreed = true;
    for (const auto & piece : pieces) {
        // One piece without a language, or two that differ such as "en" and "de", leaves the
        // shared language out.
        if (!piece.language || (shared_language && *shared_language != *piece.language)) {
            agreed = false;
            break;
        }
        shared_language = piece.language;
    }
    const auto language =
        transcription::final_language({waited->run, {}, agreed ? shared_language : std::nullopt});

    // Each chunk's text (already filtered by the manager) becomes a paragraph.
    std::string text;
    std::size_t paragraphs = 0;
    for (const auto & piece : pieces) {
        // Blank pieces add no empty paragraph: "a", " " and "b" become two paragraphs.
        if (blank(piece.text))
            continue;
        if (!text.empty())
            text += "\n\n";
        text += piece.text;
        ++paragraphs;
    }
    const double audio_seconds = double(total) / 16000.0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log_to(job_target, spdlog::level::info,
           "Background transcription of {:.1f}s of audio in {} paragraphs took {:.1f}s ({:.1f}x real time)",
           audio_seconds, paragraphs, elapsed, elapsed > 0 ? audio_seconds / elapsed : 0.0);
    if (text.empty())
        return std::unexpected(std::string("Recording contains no speech"));

    if (cancelled)
        return {};
    PostProcessed processed;
    if (parts_.post_process)
        processed = parts_.post_process(text, entry.post_process_requested);
    // Last look at the flag: a cancel during post-processing leaves the entry as it was, and one
    // after this point no longer stops the update.
    if (cancelled)
        return {};

    auto updated =
        parts_.history->update_transcription(entry_id, text, processed.text, processed.prompt,
                                             history::TranscriptLanguage{language.language, language.source});
    if (!updated)
        return std::unexpected(updated.error());
    return {};
}

} // namespace sonvera::transcription_jobs
