/*
 * Brings the model records in line with the files on disk and keeps the selected model pointing at
 * something present. update_download_status refreshes the records under mutex_ with the help of
 * file_exists. auto_select_model relies on the is_downloaded marks to clear a lost selection or
 * choose a new one, so the marks need to be current before it runs.
 */
#include "managers/model/builtin_models.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"

#include <set>

namespace fs = std::filesystem;

namespace sonvera::models {

// One surviving path is enough, and a folder counts as well as a file. An empty list gives false.
bool retired_model_files_exist(const fs::path & models_dir, std::span<const std::string_view> legacy_paths) {
    for (std::string_view relative : legacy_paths) {
        if (path_info_readable(models_dir / relative))
            return true;
    }
    return false;
}

bool ModelManager::file_exists(const ModelInfo & record, std::span<const fs::path> roots) const {
    // An empty name would make the models folder itself count as the file.
    if (record.filename.empty())
        return false;
    // A Hugging Face model may sit in a hub cache or in the models folder, so a miss in the cache
    // falls through to the folder check.
    if (const auto * hub = catalog::hugging_face_source(record.source))
        if (first_existing_file(roots, hub->repo_id, hub->revision, record.filename))
            return true;
    return is_regular_file_following_links(models_dir_ / record.filename);
}

void ModelManager::update_download_status() {
    // The running ids are copied under the token lock, which is released before mutex_ is taken,
    // so the two locks are never held together here.
    std::set<std::string> running;
    {
        std::lock_guard lock(download_cancel_tokens_->mutex);
        for (const auto & [id, token] : download_cancel_tokens_->tokens)
            running.insert(id);
    }
    const std::vector<fs::path> roots = hub_cache_roots();

    std::lock_guard lock(mutex_);
    // Erasing from the map inside the range loop would invalidate its iterator, so the ids are
    // collected first.
    std::vector<std::string> vanished;
    for (auto & [id, record] : available_models_) {
        record.is_downloaded = file_exists(record, roots);
        // A download still running keeps its mark; the download task clears it when it ends.
        const bool downloading = running.contains(id);
        // This can clear the mark but never set it: a record not marked before stays unmarked even
        // when a token exists for it.
        record.is_downloading = record.is_downloading && downloading;
        record.partial_size = 0;
        if (!record.filename.empty()) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(models_dir_ / (record.filename + ".partial"), ec);
            if (!ec)
                record.partial_size = static_cast<std::uint64_t>(size);
        }
        if (record.is_downloaded || downloading)
            continue;
        const auto * hub = catalog::hugging_face_source(record.source);
        // Such a record is dropped once its file is gone, even if a partial file remains. Other
        // records stay listed as not downloaded.
        if (record.is_custom ||
            (hub != nullptr && is_non_default_catalog_file(hub->repo_id, record.filename)))
            vanished.push_back(id);
    }
    for (const std::string & id : vanished)
        available_models_.erase(id);
}

void ModelManager::auto_select_model() {
    // This is a snapshot, which is why the update callbacks below check the live setting again
    // before they change it.
    const settings::AppSettings current = app_->get_settings();
    std::string selected = current.selected_model;
    if (!selected.empty()) {
        bool present = false;
        {
            std::lock_guard lock(mutex_);
            const ModelInfo * record = find_model(selected);
            present = record != nullptr && record->is_downloaded;
        }
        bool legacy_present = false;
        // A retired model's selection is kept as long as any of its old files is still there, even
        // without a downloaded record.
        for (const RetiredModel & retired : retired_models())
            if (retired.id == selected) {
                legacy_present = retired_model_files_exist(models_dir_, retired.legacy_paths);
                break;
            }
        if (!present && !legacy_present) {
            model_log().info("Selected model '{}' is not available on disk; clearing selection", selected);
            auto saved = app_->update_settings([&](settings::AppSettings & s) {
                // Only the selection that was found missing is cleared, not one made meanwhile.
                if (s.selected_model == selected)
                    s.selected_model.clear();
            });
            if (!saved)
                model_log().warn("Failed to save settings: {}", saved.error());
            // Emptying the local copy lets the code below choose a replacement in this same call.
            selected.clear();
        }
    }
    if (!current.onboarding_completed) {
        model_log().debug("Skipping model auto-selection until onboarding is complete");
        return;
    }
    if (!selected.empty())
        return;
    // The first downloaded model in list order wins.
    for (const ModelInfo & model : get_available_models()) {
        if (!model.is_downloaded)
            continue;
        model_log().info("Auto-selecting model: {} ({})", model.id, model.name);
        auto saved = app_->update_settings([&](settings::AppSettings & s) {
            // A selection made by someone else in the meantime is left as it is.
            if (s.selected_model.empty())
                s.selected_model = model.id;
        });
        if (!saved) {
            model_log().warn("Failed to save settings: {}", saved.error());
            return;
        }
        model_log().info("Successfully auto-selected model: {}", model.id);
        return;
    }
}

} // namespace sonvera::models
