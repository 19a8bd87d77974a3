/*
 * Fetches one model file from the hub, with retries, and turns to mirrors when the hub does not
 * deliver an acceptable file. Each round builds a client with that round's stream count, runs one
 * watched transfer, and then finishes, pauses for another round or hands over to the mirrors. Hub
 * files are checked against the catalog digest and then as a model, while mirror files arrive
 * under a partial name and are renamed once they pass. Cancellation comes back as an outcome, not
 * as an error. Settings come from the manager's download configuration, whose clock must be set
 * before a download starts.
 */
#include "managers/model/hub_download.h"

#include "managers/model/download/free_space.h"
#include "managers/model/download/hub_client.h"
#include "managers/model/download/verification.h"
#include "managers/model/file_checks.h"
#include "managers/model/gguf_probe.h"
#include "managers/model/hub_progress.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"
#include "managers/model/utf8.h"

#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

// A usable HF_ENDPOINT overrides the configured endpoint. It is read for each new client, so a
// change applies from the next attempt.
std::string hub_endpoint(const DownloadConfig & config) {
    const char * value = std::getenv("HF_ENDPOINT");
    if (value != nullptr && *value != '\0' && is_valid_utf8(value))
        return value;
    return config.hub_endpoint;
}

// Removes a snapshot file that failed the catalog's check, with its blob.
void discard_hub_file(const fs::path & pointer) {
    std::error_code ec;
    // The link has to be resolved before anything is deleted, since a removed pointer no longer
    // leads to its blob.
    const fs::path blob = fs::canonical(pointer, ec);
    // Only a target directly inside a "blobs" folder is deleted separately. A snapshot entry that
    // is a plain file resolves to itself and is removed by the last call alone.
    if (!ec && blob.parent_path().filename() == "blobs")
        fs::remove(blob, ec);
    fs::remove(pointer, ec);
}

// An interrupted attempt may be the user's cancellation or the watchdog's doing; download_file
// tells them apart by looking at the user's token.
enum class AttemptEnd { file, interrupted, error };

struct AttemptResult {
    AttemptEnd end;
    std::string error;
    std::optional<HubFile> file;
    bool too_slow = false; // interrupted by the rate floor rather than a stall
};

// Runs one transfer next to a watchdog thread that observes progress through the shared handler.
// The handler, the tokens and the interruption state live on this stack frame, so the thread must
// be joined before the function returns.
AttemptResult run_attempt(ModelManager & manager, const HubClient & client, const HubFileRequest & request,
                          const CancellationToken & token) {
    const DownloadConfig & config = manager.download_config();
    const Clock & clock = *config.clock;
    HubProgressHandler handler(request.target, manager.emitter(), clock, config.hub_report_interval);
    const CancellationToken attempt = token.child();
    const CancellationToken watchdog_stop = attempt.child();
    // The watchdog cancels only its own child of the attempt, so a stall never looks like the user's
    // cancellation; stopping it after the race is the same cancel.
    WatchEnd watch_end = WatchEnd::stopped;
    std::thread watchdog([&] {
        watch_end =
            watch_transfer_stall(handler, watchdog_stop,
                                 StallLimits{config.hub_tick, config.hub_stall_limit, config.hub_rate_floor});
    });
    // Asked by every stream of the client, so its state has a lock of its own.
    std::mutex abort_mutex;
    std::optional<Clock::time_point> interrupted_at;
    bool gave_up = false;
    // Polled during the transfer. The first call that sees either token cancelled only starts the
    // grace period; later calls keep answering false until that period has passed. A file that
    // completes within it is still returned as a success, even after a cancellation.
    const http::StopCheck abort = [&] {
        if (!attempt.is_cancelled() && !watchdog_stop.is_cancelled())
            return false;
        const auto now = clock.now();
        std::lock_guard lock(abort_mutex);
        // Set once, so repeated polls do not push the deadline back.
        if (!interrupted_at)
            interrupted_at = now;
        // A download that is about to finish gets a few more seconds.
        if (now - *interrupted_at >= config.hub_grace)
            gave_up = true;
        return gave_up;
    };
    auto result = client.download(request.repository, request.revision, request.filename, handler, abort);
    // The watchdog has to be told to stop before the join, or a finished transfer would wait for
    // it. The join also makes its write to watch_end visible to the read below.
    watchdog_stop.cancel();
    watchdog.join();
    if (result)
        return {AttemptEnd::file, {}, std::move(*result)};
    std::lock_guard lock(abort_mutex);
    // An error counts as an interruption only if the stop check actually gave up; a failure during
    // the grace period is still reported with the client's own text.
    if (gave_up)
        return {AttemptEnd::interrupted, {}, std::nullopt, watch_end == WatchEnd::too_slow};
    return {AttemptEnd::error, result.error(), std::nullopt};
}

// Checks a file the hub delivered against the catalog; a mismatch removes it from the cache.
std::expected<void, std::string> check_catalog_digest(ModelManager & manager, const HubFileRequest & request,
                                                      const HubFile & file) {
    if (!request.expected_sha256)
        return {};
    const DownloadEventSink sink(manager.emitter(), request.target);
    sink(VerificationStarted{});
    // A digest that came with the file spares a second pass over it; otherwise the file on disk is
    // hashed.
    std::expected<std::string, std::string> digest =
        file.sha256 ? std::expected<std::string, std::string>(*file.sha256) : file_sha256(file.path);
    if (!digest) {
        discard_hub_file(file.path);
        return std::unexpected(fmt::format("Failed to verify download for model {}: {}. Please retry.",
                                           request.target.id, digest.error()));
    }
    // This compares text exactly, so both digests must use the same letter case.
    if (*digest != *request.expected_sha256) {
        model_log().warn("SHA256 mismatch for model {}: expected {}, got {}", request.target.id,
                         *request.expected_sha256, *digest);
        discard_hub_file(file.path);
        return std::unexpected(fmt::format(
            "Download verification failed for model {}: file is corrupt. Please retry.", request.target.id));
    }
    model_log().info("SHA256 verified for model {}", request.target.id);
    sink(VerificationCompleted{});
    return {};
}

// A model file must at least parse as one: bytes that only match the hub's own digest are refused. A
// speech model must also load, as the application will load it, or it would be offered and then fail.
std::expected<void, std::string> check_model_file(ModelManager & manager, const HubFileRequest & request,
                                                  const fs::path & path) {
    // The extension is taken from the request because a mirror's file is still named with a
    // ".partial" suffix at this point. A readable file of an unknown architecture passes; only an
    // unreadable one is refused.
    if (request.filename.ends_with(".gguf") &&
        probe_gguf_metadata(path).architecture_status == ArchitectureStatus::Unreadable) {
        model_log().warn("Downloaded file {} for {} is not a readable GGUF model; removing it", path.string(),
                         request.label);
        // Deleting the refused file is left to the caller, since a hub file has a blob behind it
        // and a mirror file does not.
        return std::unexpected(
            fmt::format("The downloaded file for {} is not a usable model file", request.target.id));
    }
    // The load check is optional: with none configured, or for a model not marked as speech, the
    // format test above is enough.
    const ModelLoadCheck & check_loads = manager.download_config().check_loads;
    if (!request.speech_model || !check_loads)
        return {};
    if (auto loaded = check_loads(path); !loaded) {
        model_log().warn("Downloaded file {} for {} does not load; removing it: {}", path.string(),
                         request.label, loaded.error());
        return std::unexpected(
            fmt::format("The downloaded file for {} does not load: {}", request.target.id, loaded.error()));
    }
    return {};
}

// Tries the mirrors in order until one delivers a usable file. A failed mirror is logged and
// skipped, while a cancellation ends the whole search. The hub's error is passed in so that the
// final message can name the original cause.
std::expected<DownloadOutcome, std::string> try_mirrors(ModelManager & manager,
                                                        const HubFileRequest & request,
                                                        const CancellationToken & token, int attempts,
                                                        const std::string & error) {
    model_log().error("HF download failed for {} after {} attempt(s): {}", request.label, attempts, error);
    if (request.mirrors.empty())
        return std::unexpected(
            fmt::format("Hugging Face download failed after {} attempt(s): {}", attempts, error));
    for (const MirrorSource & mirror : request.mirrors) {
        model_log().info("Falling back to mirror for {}: {}", request.label, mirror.url);
        std::error_code ec;
        fs::create_directories(manager.models_dir(), ec);
        if (ec) {
            model_log().warn("Mirror download failed for {} from {}: {}", request.label, mirror.url,
                             io_error_text(ec));
            continue;
        }
        const fs::path final_path = manager.models_dir() / request.filename;
        const fs::path partial = fs::path(final_path.string() + ".partial");
        // A file already present under the final name ends the search before any transfer starts.
        if (path_info_readable(final_path))
            return DownloadOutcome::completed;
        // Without a published digest the catalog's size is an estimate: a bound, not the exact length.
        const std::optional<std::string> digest = published_digest(mirror.sha256);
        ResumableRequest resumable{request.target, mirror.url, partial,
                                   std::nullopt,   digest,     request.size_limit};
        // The exact length is demanded only when a published digest accompanies a nonzero size; in
        // other cases the request's size limit is the only bound set here.
        if (digest && mirror.size != 0)
            resumable.expected_size = mirror.size;
        auto outcome =
            download_with_resume(manager.emitter(), resumable, token, manager.download_config().transfer);
        if (!outcome) {
            model_log().warn("Mirror download failed for {} from {}: {}", request.label, mirror.url,
                             outcome.error());
            continue;
        }
        if (*outcome == DownloadOutcome::cancelled) {
            model_log().info("Mirror download cancelled for: {}", request.label);
            return DownloadOutcome::cancelled;
        }
        // The check runs on the partial file, so a refused download never appears under its final
        // name.
        if (auto usable = check_model_file(manager, request, partial); !usable) {
            // The partial path is the same for every mirror, so refused bytes must go before the
            // next one starts.
            fs::remove(partial, ec);
            model_log().warn("Mirror download failed for {} from {}: {}", request.label, mirror.url,
                             usable.error());
            continue;
        }
        // Both names are in the same directory, so this is a plain rename and not a copy. If it
        // fails, the next mirror is tried.
        fs::rename(partial, final_path, ec);
        if (ec) {
            model_log().warn("Mirror download failed for {} from {}: {}", request.label, mirror.url,
                             io_error_text(ec));
            continue;
        }
        model_log().info("Mirror download of {} completed and verified ({})", request.label,
                         final_path.string());
        return DownloadOutcome::completed;
    }
    return std::unexpected(fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", error,
                                       request.mirrors.size()));
}

// Streams are fixed when a client is built, which is why download_file makes a new one for each
// attempt.
std::expected<HubClient, std::string> make_client(ModelManager & manager, const HubFileRequest & request,
                                                  unsigned streams) {
    const DownloadConfig & config = manager.download_config();
    const std::vector<fs::path> roots = manager.hub_cache_roots();
    if (roots.empty())
        return std::unexpected(std::string("Failed to init Hugging Face API: no cache directory"));
    HubClientConfig client_config;
    // The first root is the cache in current use, so new files go there; any later roots are not
    // written to. The token is looked up under the same root.
    client_config.cache_dir = roots.front();
    client_config.token = read_hub_token(roots.front());
    client_config.endpoint = hub_endpoint(config);
    client_config.chunk_size = config.hub_chunk_size;
    client_config.streams = streams;
    client_config.timings = config.transfer;
    client_config.size_limit = request.size_limit;
    client_config.require_digest = request.require_hub_digest;
    auto client = HubClient::build(std::move(client_config));
    if (!client)
        return std::unexpected(fmt::format("Failed to init Hugging Face API: {}", client.error()));
    return client;
}

} // namespace

// Asks only for the announced size, so one stream is enough. The user's token is polled directly,
// without the grace period a transfer gets.
std::expected<std::uint64_t, std::string>
hub_file_size(ModelManager & manager, const HubFileRequest & request, const CancellationToken & token) {
    auto client = make_client(manager, request, 1);
    if (!client)
        return std::unexpected(client.error());
    return client->announced_size(request.repository, request.revision, request.filename,
                                  [&] { return token.is_cancelled(); });
}

// Always returns exactly one mirror. Base "B", repository "org/m", revision "r1" and file "x.gguf"
// give "B/org/m/r1/x.gguf", so the base must come without a trailing slash to avoid a double one.
std::vector<MirrorSource> model_mirrors(std::string_view base_url, std::string_view repository,
                                        std::string_view revision, std::string_view filename,
                                        std::string_view sha256, std::uint64_t size) {
    return {MirrorSource{fmt::format("{}/{}/{}/{}", base_url, repository, revision, filename),
                         std::string(sha256), size}};
}

// An empty digest and one made only of zeros both count as not published. try_mirrors relies on
// this to choose between an exact size and a mere bound.
std::optional<std::string> published_digest(std::string_view sha256) {
    if (sha256.empty() || sha256.find_first_not_of('0') == std::string_view::npos)
        return std::nullopt;
    return std::string(sha256);
}

// The loop has no end condition: every way out is a return, and the failure tests below have to
// end it before the attempt number runs past the stream table. Attempts count from 1 and the table
// from 0, hence the - 1.
std::expected<DownloadOutcome, std::string>
download_file(ModelManager & manager, const HubFileRequest & request, const CancellationToken & token) {
    const DownloadConfig & config = manager.download_config();
    const Clock & clock = *config.clock;
    model_log().info("Downloading {} from {}@{} ({})", request.label, request.repository, request.revision,
                     request.filename);
    for (int attempt = 1;; ++attempt) {
        const unsigned streams = hub_attempt_streams[static_cast<std::size_t>(attempt - 1)];
        model_log().info("HF download attempt {}/{} for {} using {} concurrent stream(s)", attempt,
                         hub_max_attempts, request.label, streams);
        auto client = make_client(manager, request, streams);
        // A client that cannot be built ends the download at once, without a retry or a mirror.
        if (!client)
            return std::unexpected(client.error());

        AttemptResult result = run_attempt(manager, *client, request, token);
        std::string error;
        bool final_failure = false;
        if (result.end == AttemptEnd::file) {
            // The digest comes first because its check removes a mismatching file itself; only a
            // failure of the model check needs the removal below.
            auto checked = check_catalog_digest(manager, request, *result.file);
            if (checked) {
                checked = check_model_file(manager, request, result.file->path);
                if (!checked)
                    discard_hub_file(result.file->path);
            }
            if (checked)
                return DownloadOutcome::completed;
            // Another attempt would fetch the same bytes: go to the mirrors, which the catalog checks.
            return try_mirrors(manager, request, token, attempt, checked.error());
        }
        if (result.end == AttemptEnd::interrupted) {
            // Without this test a user's cancellation would be taken for a stall and start another
            // attempt.
            if (token.is_cancelled()) {
                model_log().info("HF download cancelled for: {}", request.label);
                return DownloadOutcome::cancelled;
            }
            error = result.too_slow ? too_slow_text(config.hub_rate_floor)
                                    : fmt::format("transfer stalled: no progress for {}s",
                                                  config.hub_stall_limit.count() / 1000);
            // Fewer streams are the remedy for a stall, so an attempt that already ran with one is
            // the last. From the fourth attempt on, a stall is final whatever the stream count.
            final_failure = streams == 1 || attempt > 3;
            if (!final_failure)
                model_log().warn("HF download attempt {}/{} stalled for {} using {} concurrent stream(s); "
                                 "retrying with {} "
                                 "stream(s) in {}s",
                                 attempt, hub_max_attempts, request.label, streams,
                                 hub_attempt_streams[static_cast<std::size_t>(attempt)], 1 << attempt);
        } else {
            // A cancellation can also surface as an ordinary client error, so the token is
            // consulted before the error is believed.
            if (token.is_cancelled()) {
                model_log().info("HF download cancelled for: {}", request.label);
                return DownloadOutcome::cancelled;
            }
            error = result.error;
            // Running out of disk space ends the hub attempts early, because trying again would
            // not free any.
            final_failure = attempt >= hub_max_attempts || is_no_space_error(error);
            if (!final_failure)
                model_log().warn("HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; "
                                 "retrying with {} "
                                 "stream(s) in {}s",
                                 attempt, hub_max_attempts, request.label, streams, error,
                                 hub_attempt_streams[static_cast<std::size_t>(attempt)], 1 << attempt);
        }
        if (final_failure)
            return try_mirrors(manager, request, token, attempt, error);
        // The pause doubles each round: 2 units after attempt 1, 4 after attempt 2, 8 after
        // attempt 3. The wait ends early with true when the user cancels.
        const auto pause = config.hub_pause_unit * (1 << attempt);
        if (clock.wait_until(token, clock.now() + pause)) {
            model_log().info("HF download cancelled for: {}", request.label);
            return DownloadOutcome::cancelled;
        }
    }
}

} // namespace sonvera::models
