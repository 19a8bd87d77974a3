/*
 * Resolves a model id to a complete file on disk and corrects the registry when that file has
 * vanished. `get_model_path` works on a copy of the record, so the disk is searched without the
 * registry lock; if nothing is found, `refresh_models` takes the lock and changes the live record.
 * `unusable_model_reason` builds on the path lookup and so can have the same side effect.
 */
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sonvera::models {

std::expected<fs::path, std::string> ModelManager::get_model_path(std::string_view model_id) {
    const std::optional<ModelInfo> record = get_model_info(model_id);
    if (!record)
        return std::unexpected(fmt::format("Model not found: {}", model_id));
    if (!record->is_downloaded)
        return std::unexpected(fmt::format("Model not available: {}", model_id));
    if (record->is_downloading)
        return std::unexpected(fmt::format("Model is currently downloading: {}", model_id));

    const fs::path in_models_dir = models_dir_ / record->filename;
    // Appends to the whole name and does not replace the extension: `ggml-small.bin` gives
    // `ggml-small.bin.partial`.
    const fs::path partial = fs::path(in_models_dir.string() + ".partial");
    // Hub models may lie in either place; the hub cache is asked first, then the models folder.
    if (const auto * hub = catalog::hugging_face_source(record->source)) {
        if (auto cached =
                first_existing_file(hub_cache_roots(), hub->repo_id, hub->revision, record->filename))
            return *cached;
        if (!record->filename.empty() && is_regular_file_following_links(in_models_dir)) {
            // The complete file wins over a leftover partial download of it.
            if (path_info_readable(partial)) {
                std::error_code ignored;
                fs::remove(partial, ignored);
            }
            return in_models_dir;
        }
        refresh_models(model_id);
        return std::unexpected(
            fmt::format("Complete model file not found in HF cache or models dir: {}", model_id));
    }
    // An empty file name would make the path the models folder itself, so it is treated as a
    // missing file.
    if (record->filename.empty() || !is_regular_file_following_links(in_models_dir)) {
        refresh_models(model_id);
        return std::unexpected(fmt::format("Complete model file not found: {}", model_id));
    }
    // Unlike in the hub branch, a partial file beside the complete one blocks the model here and
    // is left in place.
    if (path_info_readable(partial))
        return std::unexpected(fmt::format("Model file is incomplete: {}", model_id));
    return in_models_dir;
}

std::optional<std::string> unusable_model_reason(ModelManager & manager, std::string_view model_id,
                                                 const ModelLoadCheck & check_loads) {
    // The checks run from cheap to costly, and the first one that fails gives the answer; the load
    // check comes last.
    auto path = manager.get_model_path(model_id);
    if (!path)
        return path.error();
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(*path, ec);
    if (ec)
        return fmt::format("the model file cannot be read: {}", io_error_text(ec));
    if (size == 0)
        return std::string("the model file is empty (0 bytes)");
    if (check_loads) {
        if (auto loaded = check_loads(*path); !loaded)
            return loaded.error();
    }
    return std::nullopt;
}

void ModelManager::refresh_models(std::string_view model_id) {
    {
        std::lock_guard lock(mutex_);
        ModelInfo * record = find_model(model_id);
        // The record was read under an earlier lock and may have been removed since; then nothing
        // changes and no event is sent.
        if (record == nullptr)
            return;
        const auto * hub = catalog::hugging_face_source(record->source);
        // Records that exist only because a file was discovered lose their meaning with it and are
        // erased. Others stay listed, marked as not downloaded.
        if (record->is_custom ||
            (hub != nullptr && is_non_default_catalog_file(hub->repo_id, record->filename))) {
            model_log().info("Removing vanished discovered model '{}'", model_id);
            available_models_.erase(std::string(model_id));
        } else {
            record->is_downloaded = false;
            model_log().info("Marking model '{}' as unavailable on disk", model_id);
        }
    }
    // Sent after the lock is released, so a listener that reads the registry in response does not
    // deadlock.
    app_->emit(models_updated_event, "null");
}

} // namespace sonvera::models
