#pragma once

#include "managers/model/app_handle.h"
#include "managers/model/model_info.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models {

// Fired to stop one running download.
struct CancellationToken {
    std::atomic<bool> cancelled{false};
    void cancel() { cancelled.store(true); }
    bool is_cancelled() const { return cancelled.load(); }
};

// One entry per running download, shared with the download tasks.
struct DownloadTokens {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<CancellationToken>> tokens;
};

// The model registry: every speech model the application can offer, where the models folder is and
// which downloads are running. Built once at start-up and shared between threads.
class ModelManager {
public:
    static std::expected<std::unique_ptr<ModelManager>, std::string>
    create(std::shared_ptr<const ModelAppHandle> app);

    // Copies of every record in the model list order.
    std::vector<ModelInfo> get_available_models() const;
    std::optional<ModelInfo> get_model_info(std::string_view model_id) const;

    // Re-derives each record's download state from the disk and drops discovered records whose file
    // has gone, unless they are being downloaded.
    void update_download_status();
    // Clears a selection whose file is gone and, after onboarding, selects the first downloaded model.
    void auto_select_model();

    // The complete file of a model, or why there is none.
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view model_id);

    // The hub cache roots as the environment has them now.
    std::vector<std::filesystem::path> hub_cache_roots() const;
    const std::filesystem::path & models_dir() const { return models_dir_; }
    const std::shared_ptr<DownloadTokens> & download_cancel_tokens() const { return download_cancel_tokens_; }
    const std::shared_ptr<std::atomic<bool>> & rescan_in_progress() const { return rescan_in_progress_; }

    // Runs `change` on the registry under its lock.
    template <typename Change> auto with_registry(Change && change) {
        std::lock_guard lock(mutex_);
        return change(available_models_);
    }

    ModelManager(std::shared_ptr<const ModelAppHandle> app, std::filesystem::path models_dir,
                 ModelMap models);

private:
    // The record in the map; the caller holds the lock.
    ModelInfo * find_model(std::string_view model_id);
    // Corrects the registry for one model whose file has vanished, then tells the front end.
    void refresh_models(std::string_view model_id);
    bool file_exists(const ModelInfo & record, std::span<const std::filesystem::path> roots) const;

    std::shared_ptr<const ModelAppHandle> app_;
    std::filesystem::path models_dir_;
    mutable std::mutex mutex_;
    ModelMap available_models_;
    std::shared_ptr<DownloadTokens> download_cancel_tokens_ = std::make_shared<DownloadTokens>();
    std::shared_ptr<std::atomic<bool>> rescan_in_progress_ = std::make_shared<std::atomic<bool>>(false);
};

// True when at least one of the paths, under the models folder, exists (a folder counts).
bool retired_model_files_exist(const std::filesystem::path & models_dir,
                               std::span<const std::string_view> legacy_paths);

} // namespace sonvera::models
