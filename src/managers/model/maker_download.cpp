/*
 * Builds a model file locally: it finds or fetches the source checkpoint in the hub cache,
 * converts it, checks the result and renames it into place. One progress scale spans both halves,
 * so fetch_sources must add up the file sizes before the first download or conversion event uses
 * the total. The output keeps a temporary name until every check has passed, and each failed or
 * cancelled conversion removes it. An empty snapshot inside a successful result means the user
 * cancelled, which stays distinct from an error.
 */
#include "managers/model/maker_download.h"

#include "managers/model/download/hub_client.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/hub_download.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"
#include "model_convert/convert.h"

#include <fmt/format.h>

#include <chrono>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

constexpr std::string_view conversion_failed_text = "The model's files could not be converted: ";

// The error is dropped because the path is often absent, and a failed cleanup must not hide the
// result being returned.
void remove_quietly(const fs::path & path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The bar runs over the bytes to fetch and then over the conversion, which counts as many units again
// (the whole bar when nothing is fetched).
struct ProgressScale {
    std::uint64_t bytes = 0;
    // Fetching 400 bytes gives 400 conversion units and a total of 800, so conversion starts at
    // half. With everything cached, the fixed count keeps the total above zero.
    std::uint64_t conversion_units() const { return bytes == 0 ? 1'000'000 : bytes; }
    std::uint64_t total() const { return bytes + conversion_units(); }
};

// The converter reports every tensor, and the child's reports arrive in bursts of a pipe read: passed on
// one by one they flood the window, whose page then drops its own updates. Like the hub's bytes, the
// tensors go out at most once per report interval, and the last one always.
class ConversionReports {
public:
    explicit ConversionReports(std::chrono::milliseconds interval) : interval_(interval) {}
    bool due(const model_convert::ConvertProgress & step) {
        const auto now = std::chrono::steady_clock::now();
        // The comparison also holds for 0 of 0, so a step without tensors is passed on too.
        const bool last = step.tensors_done >= step.tensors_total;
        // The sent_ flag lets the first report through, as last_sent_ holds no real time before
        // it.
        if (!last && sent_ && now - last_sent_ < interval_)
            return false;
        sent_ = true;
        last_sent_ = now;
        return true;
    }

private:
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_sent_;
    bool sent_ = false;
};

void emit_conversion_progress(const ModelManager & manager, const std::string & id,
                              const ProgressScale & scale, const model_convert::ConvertProgress & step) {
    const std::uint64_t units = scale.conversion_units();
    // Multiplying before dividing keeps the fraction in integer arithmetic: with 1000 units, 5 of
    // 20 tensors give 250, while 5 / 20 alone would be 0. The clamp keeps a count above the total
    // from passing the end of the bar.
    const std::uint64_t done =
        step.tensors_total == 0
            ? 0
            : units * std::min(step.tensors_done, step.tensors_total) / step.tensors_total;
    // The offset is the number of fetched bytes, so conversion continues where the downloads
    // ended.
    const ProgressTarget target{scale.total(), id, scale.bytes};
    manager.emitter()(download_progress_event, to_json(map_to_target(target, done, units, std::nullopt)));
}

HubFileRequest file_request(const MakerBuild & build, const std::string & file) {
    HubFileRequest request;
    request.label = fmt::format("{} ({})", build.model_id, file);
    request.repository = build.source.repository;
    request.revision = build.source.revision;
    request.filename = file;
    // The request carries no mirrors and no catalog digest, so the hub's own digest is the only
    // thing the bytes can be compared with.
    request.require_hub_digest = true;
    return request;
}

// Fetches every file into the hub cache and gives the snapshot folder that holds them.
std::expected<std::optional<fs::path>, std::string> fetch_sources(ModelManager & manager,
                                                                  const MakerBuild & build,
                                                                  const CancellationToken & token,
                                                                  ProgressScale & scale) {
    // The sizes first, so that the bar knows its whole length; a file whose size the hub does not tell
    // now is left to the download's own attempts.
    std::vector<std::optional<std::uint64_t>> sizes;
    for (const std::string & file : build.source.files) {
        auto size = hub_file_size(manager, file_request(build, file), token);
        // Tested before the size result, so that a request which failed because of the cancel is
        // not logged as a missing size.
        if (token.is_cancelled())
            return std::nullopt;
        if (!size)
            model_log().warn("No size from the hub for {}/{}: {}", build.source.repository, file,
                             size.error());
        sizes.push_back(size ? std::optional(*size) : std::nullopt);
        // An unknown size counts as 0, which keeps the bar's length consistent with the offsets
        // below.
        scale.bytes += size.value_or(0);
    }
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < build.source.files.size(); ++i) {
        HubFileRequest request = file_request(build, build.source.files[i]);
        // The total is final only because the first loop has ended. For sizes 100, unknown and 50
        // the total is 300 (150 bytes plus 150 conversion units) and the offsets are 0, 100 and
        // 100.
        request.target = ProgressTarget{scale.total(), build.model_id, offset};
        // The hub told its size a moment ago; a file that grows since is not the one announced.
        request.size_limit = sizes[i];
        auto fetched = download_file(manager, request, token);
        if (!fetched)
            return std::unexpected(fetched.error());
        if (*fetched == DownloadOutcome::cancelled)
            return std::nullopt;
        offset += sizes[i].value_or(0);
    }
    // Each file was requested by revision, which may be a branch name. If the branch moved between
    // two files, they can lie in different snapshot folders, so the complete set is looked up
    // again before it is converted.
    auto snapshot = cached_maker_snapshot(manager.hub_cache_roots(), build.source);
    if (!snapshot)
        return std::unexpected(fmt::format("The files of {} changed on the hub while they were fetched; "
                                           "please retry",
                                           build.source.repository));
    return snapshot;
}

} // namespace

std::optional<fs::path> cached_maker_snapshot(std::span<const fs::path> roots,
                                              const catalog::MakerSource & source) {
    for (const fs::path & root : roots) {
        const fs::path repo = root / hub_repo_folder_name(source.repository);
        // A branch name is translated to its commit through the refs folder. Without such a ref,
        // the revision itself is taken as the snapshot folder's name.
        const std::string commit = read_hub_ref(repo / "refs", source.revision).value_or(source.revision);
        // The name becomes a path component, so one that fails the check skips this root and the
        // search goes on with the next.
        if (!is_safe_cache_name(commit))
            continue;
        const fs::path snapshot = repo / "snapshots" / commit;
        bool complete = true;
        // Every file must be in this one snapshot; files spread over several roots do not add up
        // to a match. An empty file list would match without looking at the disk.
        for (const std::string & file : source.files)
            complete = complete && is_regular_file_following_links(snapshot / file);
        if (complete)
            return snapshot;
    }
    return std::nullopt;
}

std::expected<DownloadOutcome, std::string> build_from_maker(ModelManager & manager, const MakerBuild & build,
                                                             const CancellationToken & token) {
    const DownloadConfig & config = manager.download_config();
    // Checked before anything is fetched, so that a checkpoint this build cannot convert costs no
    // download.
    if (!model_convert::has_converter(build.source.converter))
        return std::unexpected(fmt::format("{} cannot be converted: this build has no {} converter",
                                           build.model_id, build.source.converter));
    // Stays at zero bytes when the snapshot is already cached, which gives the whole bar to the
    // conversion.
    ProgressScale scale;
    std::optional<fs::path> snapshot = cached_maker_snapshot(manager.hub_cache_roots(), build.source);
    if (snapshot) {
        model_log().info("Converting {} from the hub cache ({})", build.model_id, snapshot->string());
    } else {
        auto fetched = fetch_sources(manager, build, token, scale);
        if (!fetched)
            return std::unexpected(fetched.error());
        // The outer result succeeded but holds no folder: that is the cancel case of
        // fetch_sources.
        if (!*fetched) {
            model_log().info("HF download cancelled for: {}", build.model_id);
            return DownloadOutcome::cancelled;
        }
        snapshot = std::move(*fetched);
    }

    const fs::path final_path = manager.models_dir() / build.filename;
    // Lies beside the final file, so the closing rename stays within one folder and does not have
    // to copy between file systems.
    const fs::path partial = fs::path(final_path.string() + ".unchecked");
    std::error_code ec;
    fs::create_directories(manager.models_dir(), ec);
    // The converter writes through a partial of its own; neither may survive a failed run.
    const auto discard = [&] {
        remove_quietly(partial);
        remove_quietly(fs::path(partial.string() + ".partial"));
    };
    // Clears what an interrupted earlier run may have left under these names.
    discard();
    model_convert::ConvertRequest request{build.source.converter, *snapshot, build.quantisation, partial,
                                          build.metadata};
    if (!config.convert_checkpoint)
        return std::unexpected(fmt::format("{}{}", conversion_failed_text, "no converter process is set up"));
    ConversionReports reports(config.hub_report_interval);
    auto converted = config.convert_checkpoint(
        request,
        CheckpointConversion{[&](std::size_t done, std::size_t total) {
                                 if (reports.due({done, total}))
                                     emit_conversion_progress(manager, build.model_id, scale, {done, total});
                             },
                             [&] { return token.is_cancelled(); }});
    // Tested before the converter's result: after a cancel, an error from the converter is only
    // its consequence, and even a finished file is dropped.
    if (token.is_cancelled()) {
        discard();
        model_log().info("Conversion cancelled for: {}", build.model_id);
        return DownloadOutcome::cancelled;
    }
    if (!converted) {
        discard();
        model_log().warn("Converting {} failed: {}", build.model_id, converted.error());
        return std::unexpected(fmt::format("{}{}", conversion_failed_text, converted.error()));
    }

    const ProgressTarget verification{std::nullopt, build.model_id, 0};
    const DownloadEventSink sink(manager.emitter(), verification);
    // Runs on the temporary file, so a model that does not load never appears under its final
    // name. Without a configured check, or for a model that is not a speech model, no verification
    // events are sent.
    if (const ModelLoadCheck & check_loads = config.check_loads; check_loads && build.speech_model) {
        sink(VerificationStarted{});
        if (auto loaded = check_loads(partial); !loaded) {
            discard();
            model_log().warn("Converted file for {} does not load; removing it: {}", build.model_id,
                             loaded.error());
            return std::unexpected(
                fmt::format("The converted file for {} does not load: {}", build.model_id, loaded.error()));
        }
        sink(VerificationCompleted{});
    }
    // The last step, because from here on the file counts as the finished model. The rename
    // replaces a file that already has the final name.
    fs::rename(partial, final_path, ec);
    if (ec) {
        discard();
        return std::unexpected(io_error_text(ec));
    }
    model_log().info("Converted {} from {}@{} into {}", build.model_id, build.source.repository,
                     build.source.revision, final_path.string());
    return DownloadOutcome::completed;
}

} // namespace sonvera::models
