/*
 * Takes a media file into the history and queues it for transcription. The source is decoded to
 * mono samples, written as WAV under a claimed name in the recordings folder, recorded as a
 * history entry, and then enqueued by that entry's id. The order matters: the job finds its audio
 * through the entry, so recording and entry must both exist before the id is queued, and a failed
 * step removes the files made so far.
 */
#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "managers/history/file_names.h"
#include "managers/transcription/log.h"
#include "managers/transcription_jobs/transcription_jobs.h"
#include "utf8/utf8.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

namespace sonvera::transcription_jobs {
namespace {

using transcription::log_to;

// The file's own name for the history, with invalid UTF-8 replaced.
std::string source_name_of(const std::filesystem::path & path) {
    // A path ending in a separator has an empty filename, so the whole path stands in.
    const auto name = path.filename();
    return utf8::lossy(name.empty() ? path.string() : name.string());
}

std::expected<std::vector<float>, std::string> decode(const std::filesystem::path & path) {
    // Exceptions thrown while decoding become error values here, so queue_file reports them like
    // any other failure.
    try {
        auto samples = audio_toolkit::decode_media_to_mono(path);
        if (!samples)
            return std::unexpected(samples.error().to_string());
        return std::move(*samples);
    } catch (const std::exception & failure) {
        return std::unexpected(fmt::format("Failed to read the file: {}", failure.what()));
    } catch (...) {
        return std::unexpected(std::string("Failed to read the file: unknown panic"));
    }
}

} // namespace

void remove_file_logged(const std::filesystem::path & path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        log_to(jobs_target, spdlog::level::err, "Failed to remove {}: {}", path.string(), error.message());
}

std::expected<history::HistoryEntry, std::string>
TranscriptionJobs::queue_file(const std::filesystem::path & path) {
    auto samples = decode(path);
    if (!samples)
        return std::unexpected(samples.error());
    if (samples->empty())
        return std::unexpected(std::string("The file has no audio"));

    const std::uint64_t now_ms = parts_.now_ms();
    // The name is claimed by creating the file exclusively, so calls of the same millisecond (or with
    // a clock that stands still) never share one copy.
    auto claimed = history::claim_recording_name(parts_.history->recordings_dir(),
                                                 history::file_recording_stem(static_cast<std::int64_t>(now_ms)));
    if (!claimed)
        return std::unexpected(claimed.error());
    const std::string file_name = *claimed;
    const auto final_path = parts_.history->recordings_dir() / file_name;
    // Samples go to a side file first, so a write that stops halfway leaves no partial audio under
    // the final name; the rename then replaces the claimed placeholder.
    auto partial_path = final_path;
    partial_path += ".partial";

    if (auto written = audio_toolkit::write_wav_samples(partial_path, *samples); !written) {
        // The claimed name is already a file on disk, so it has to go along with the partial one.
        remove_file_logged(partial_path);
        remove_file_logged(final_path);
        return std::unexpected(written.error());
    }
    std::error_code renamed;
    std::filesystem::rename(partial_path, final_path, renamed);
    if (renamed) {
        remove_file_logged(partial_path);
        remove_file_logged(final_path);
        return std::unexpected(renamed.message());
    }

    history::HistoryEntry entry;
    entry.file_name = file_name;
    // Milliseconds are cut down to whole seconds: 1700000000999 becomes 1700000000.
    entry.timestamp = static_cast<std::int64_t>(now_ms / 1000);
    entry.source_name = source_name_of(path);
    auto added = parts_.history->add_entry(std::move(entry));
    if (!added) {
        remove_file_logged(final_path);
        return std::unexpected(added.error());
    }
    log_to(jobs_target, spdlog::level::info, "Queued file transcription for history entry {}", added->id);
    enqueue(added->id, false);
    // Moved out last, because the log line and enqueue still read the id.
    return std::move(*added);
}

} // namespace sonvera::transcription_jobs
