/*
 * Removes a model's files from the hub cache and the models folder, then updates the model list
 * and announces the deletion. In the hub cache a snapshot entry may be a link to a content file in
 * the blobs folder, so delete_model removes the blob first, unless another snapshot still links to
 * it, and then the link. Paths are examined without following links, so a dangling link can still
 * be found and removed. An error stops the work at once: what was already deleted stays deleted,
 * and no event goes out. Retired models have no record here and are deleted by a table of their
 * old paths instead.
 */
#include "managers/model/model_delete.h"

#include "managers/model/builtin_models.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_json.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

bool is_symlink_itself(const fs::path & path) {
    std::error_code ec;
    // symlink_status looks at the link rather than its target, so a dangling link counts too. A
    // path that cannot be examined gives false.
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// The nearest ancestor named "models--…".
std::optional<fs::path> repository_folder(const fs::path & candidate) {
    // Climbs one folder at a time: from models--a--b/snapshots/c/file it tries c, then snapshots,
    // then models--a--b. The root is its own parent, which ends the loop for a path outside such a
    // folder.
    for (fs::path folder = candidate.parent_path(); !folder.empty() && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (folder.filename().string().starts_with("models--"))
            return folder;
    }
    return std::nullopt;
}

std::string record_debug_form(const ModelInfo & info) {
    return to_json_text(info);
}

// The blob step for one link: its content file goes unless another snapshot still needs it. Only a blob
// that cannot be removed fails the deletion; one that cannot be judged is kept.
std::expected<void, std::string> remove_unshared_blob(const fs::path & candidate, const fs::path & repo,
                                                      const std::set<fs::path> & targets) {
    std::error_code ec;
    const fs::path blob = fs::canonical(candidate, ec);
    if (ec) {
        // A missing target means a dangling link, which has no blob left to remove; only other
        // errors deserve a warning.
        if (ec != std::errc::no_such_file_or_directory)
            model_log().warn("Keeping HF cache blob for {}: {}", candidate.string(), io_error_text(ec));
        return {};
    }
    // Both sides are made canonical, so the comparison below also holds when the cache root itself
    // is reached through a link.
    const fs::path blobs = fs::canonical(repo / "blobs", ec);
    if (ec) {
        model_log().warn("Keeping HF cache blob for {}: {}", candidate.string(), io_error_text(ec));
        return {};
    }
    // A link that leads anywhere but directly into this repository's blobs folder leaves its
    // target untouched.
    if (blob.parent_path() != blobs)
        return {};
    auto shared = blob_referenced_elsewhere(repo / "snapshots", blob, targets);
    if (!shared) {
        model_log().warn("Keeping HF cache blob for {}: {}", candidate.string(), shared.error());
        return {};
    }
    if (*shared)
        return {};
    model_log().info("Deleting HF cache blob at: {}", blob.string());
    if (auto removed = remove_file_if_exists(blob); !removed)
        return std::unexpected(removed.error());
    return {};
}

} // namespace

// True means something was removed, false that nothing was there; delete_model uses this to tell
// whether it found any file.
std::expected<bool, std::string> remove_file_if_exists(const fs::path & path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found)
        return false;
    // Refused explicitly, because fs::remove would delete an empty folder without complaint.
    if (!ec && fs::is_directory(status))
        return std::unexpected(
            fmt::format("couldn't remove {}: {}", path.string(), "Is a directory (os error 21)"));
    if (!ec && fs::remove(path, ec))
        return true;
    // No error and nothing removed: the file vanished between the status call and the removal.
    if (!ec)
        return false;
    return std::unexpected(fmt::format("couldn't remove {}: {}", path.string(), io_error_text(ec)));
}

// Looks for a link to the blob among the snapshots, leaving out the targets, which are about to be
// deleted themselves. The blob path must be canonical, as it is compared with resolved links.
// Targets are matched by their path as written, so they must start with the same spelling of the
// snapshots folder. Failures come back as errors rather than false, since the caller deletes the
// blob on false.
std::expected<bool, std::string> blob_referenced_elsewhere(const fs::path & snapshots_dir,
                                                           const fs::path & blob,
                                                           const std::set<fs::path> & targets) {
    std::error_code ec;
    // Links to folders are not walked into: only real folders are.
    fs::recursive_directory_iterator it(snapshots_dir, fs::directory_options::none, ec);
    if (ec)
        return std::unexpected(
            fmt::format("couldn't read {}: {}", snapshots_dir.string(), io_error_text(ec)));
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return std::unexpected(
                fmt::format("couldn't read {}: {}", snapshots_dir.string(), io_error_text(ec)));
        const fs::path entry = it->path();
        if (targets.contains(entry)) {
            // A target that is a real folder goes as a whole, so links inside it do not count as
            // users of the blob either.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                it.disable_recursion_pending();
            continue;
        }
        // Only links can refer to a blob; a regular file in a snapshot holds its own content.
        if (!it->is_symlink(ec))
            continue;
        const fs::path resolved = fs::canonical(entry, ec);
        // A dangling link needs no blob. The error is cleared so that it is not taken for a
        // failure of the walk.
        if (ec == std::errc::no_such_file_or_directory) {
            ec.clear();
            continue;
        }
        if (ec)
            return std::unexpected(fmt::format("couldn't resolve {}: {}", entry.string(), io_error_text(ec)));
        if (resolved == blob)
            return true;
    }
    return false;
}

std::expected<void, std::string> delete_retired_model_files(const fs::path & models_dir,
                                                            std::string_view model_id) {
    const RetiredModel * retired = nullptr;
    for (const RetiredModel & row : retired_models())
        if (row.id == model_id)
            retired = &row;
    // Only ids in the retired table are accepted, so any other id ends here before a path is
    // built.
    if (retired == nullptr)
        return std::unexpected(fmt::format("Not a retired model: {}", model_id));
    for (std::string_view legacy : retired->legacy_paths) {
        // A legacy path "x" stands for three candidates: "x", "x.partial" and "x.extracting".
        for (std::string_view suffix : {"", ".partial", ".extracting"}) {
            const fs::path path = models_dir / fmt::format("{}{}", legacy, suffix);
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(path, ec);
            // The type is tested before the error, because a missing path may set both and is no
            // failure here. It also lets a repeated call pass over what an earlier, interrupted
            // one removed.
            if (status.type() == fs::file_type::not_found)
                continue;
            if (ec)
                return std::unexpected(io_error_text(ec));
            // remove_all takes a link itself away and never follows links below a folder.
            if (fs::is_directory(status))
                fs::remove_all(path, ec);
            else
                fs::remove(path, ec);
            if (ec)
                return std::unexpected(io_error_text(ec));
            model_log().info("Deleted retired model files at {}", path.string());
        }
    }
    return {};
}

std::expected<void, std::string> ModelManager::delete_model(std::string_view model_id) {
    model_log().debug("ModelManager: delete_model called for: {}", model_id);
    const std::optional<ModelInfo> record = get_model_info(model_id);
    if (!record)
        return std::unexpected(fmt::format("Model not found: {}", model_id));
    model_log().debug("ModelManager: Found model info: {}", record_debug_form(*record));

    if (const auto * hub = catalog::hugging_face_source(record->source)) {
        bool removed_any = false;
        const std::vector<fs::path> candidates =
            record->filename.empty()
                ? std::vector<fs::path>{}
                : hub_cache_candidates(hub_cache_roots(), hub->repo_id, hub->revision, record->filename);
        // All candidates count as targets together. If two of them link to one blob, neither keeps
        // it alive for the other: the first one's turn removes the blob, and the second is then a
        // dangling link that is simply removed.
        const std::set<fs::path> targets(candidates.begin(), candidates.end());
        for (const fs::path & candidate : candidates) {
            // The blob has to go before the link, since the link is the only way to find it. If
            // removing the blob fails, the link is still there for another try.
            if (is_symlink_itself(candidate))
                if (auto repo = repository_folder(candidate))
                    if (auto blob = remove_unshared_blob(candidate, *repo, targets); !blob)
                        return std::unexpected(blob.error());
            model_log().info("Deleting HF cache file at: {}", candidate.string());
            auto removed = remove_file_if_exists(candidate);
            if (!removed)
                return std::unexpected(removed.error());
            removed_any = removed_any || *removed;
        }
        // A hub model can also lie in the models folder, where a mirror download puts it, so that
        // place is cleared as well.
        if (!record->filename.empty()) {
            for (const fs::path & path :
                 {models_dir_ / record->filename, models_dir_ / (record->filename + ".partial")}) {
                // The second test catches links whose target cannot be read, which would otherwise
                // stay behind.
                if (!path_info_readable(path) && !is_symlink_itself(path))
                    continue;
                model_log().info("Deleting model file at: {}", path.string());
                std::error_code ec;
                fs::remove(path, ec);
                if (ec)
                    return std::unexpected(io_error_text(ec));
                removed_any = true;
            }
        }
        if (!removed_any)
            model_log().debug(
                "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", model_id);
        if (is_non_default_catalog_file(hub->repo_id, record->filename)) {
            // The lock covers only the change to the map and is released before
            // update_download_status runs.
            std::lock_guard lock(mutex_);
            available_models_.erase(std::string(model_id));
        }
        update_download_status();
    } else {
        const fs::path model_path = models_dir_ / record->filename;
        const fs::path partial_path = models_dir_ / (record->filename + ".partial");
        model_log().debug("ModelManager: Model path: {}", model_path.string());
        model_log().debug("ModelManager: Partial path: {}", partial_path.string());
        // An empty file name would make model_path the models folder itself, so it must never
        // reach the removal below.
        const bool has_model =
            !record->filename.empty() && (path_info_readable(model_path) || is_symlink_itself(model_path));
        if (has_model) {
            model_log().info("Deleting model file at: {}", model_path.string());
            std::error_code ec;
            fs::remove(model_path, ec);
            if (ec)
                return std::unexpected(io_error_text(ec));
            model_log().info("Model file deleted successfully");
        }
        // With an empty name the path would be a bare ".partial" in the models folder, which does
        // not belong to this model.
        if (!record->filename.empty() &&
            (path_info_readable(partial_path) || is_symlink_itself(partial_path))) {
            model_log().info("Deleting partial file at: {}", partial_path.string());
            std::error_code ec;
            fs::remove(partial_path, ec);
            if (ec)
                return std::unexpected(io_error_text(ec));
            model_log().info("Partial file deleted successfully");
        } else if (!has_model) {
            model_log().debug("ModelManager: no files found on disk for {}; clearing stale entry", model_id);
        }
        // A custom model's entry is dropped from the list; other models keep theirs and only have
        // their download status refreshed.
        if (record->is_custom) {
            {
                std::lock_guard lock(mutex_);
                available_models_.erase(std::string(model_id));
            }
            model_log().debug("ModelManager: removed custom model from available models");
        } else {
            update_download_status();
            model_log().debug("ModelManager: download status updated");
        }
    }
    // Reached only when every removal succeeded, and with no lock held, so a listener that asks
    // for the model list sees the updated one.
    app_->emit("model-deleted", id_payload(model_id));
    return {};
}

} // namespace sonvera::models
