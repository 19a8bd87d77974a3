#pragma once

#include "catalog/catalog.h"
#include "managers/model/app_handle.h"
#include "managers/model/builtin_models.h"
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/clock.h"
#include "managers/model/download/progress.h"
#include "managers/model/download/resumable_download.h"
#include "managers/model/model_info.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {
struct ConvertRequest;
}

namespace sonvera::models {

// One entry per running download, shared with the download tasks.
struct DownloadTokens {
    std::mutex mutex;
    std::map<std::string, CancellationToken> tokens;
};

// Only one fetch of the language detector at a time; waiting for it can be cancelled.
class DetectorLock {
public:
    // Waits for the lock; false when the token fired first (the lock is then not held).
    bool acquire(const CancellationToken & token);
    void release();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Converts a maker's checkpoint into a model file; the error says why it could not, and a cancel
// (asked often, including while a file is read) answers the error "cancelled".
struct CheckpointConversion {
    std::function<void(std::size_t tensors_done, std::size_t tensors_total)> progress;
    std::function<bool()> cancelled;
};
using CheckpointConverter = std::function<std::expected<void, std::string>(
    const model_convert::ConvertRequest &, const CheckpointConversion &)>;

// Loads a model file the way the application will, and says why it does not load.
using ModelLoadCheck = std::function<std::expected<void, std::string>(const std::filesystem::path &)>;

// Where downloads go and how long they wait: the shipped values, replaced by tests.
struct DownloadConfig {
    std::string hub_endpoint = "https://huggingface.co"; // HF_ENDPOINT wins when set
    std::string mirror_base_url = std::string(model_download_base_url);
    TransferTimings transfer;
    std::chrono::milliseconds hub_stall_limit{60000};
    RateFloor hub_rate_floor;
    std::chrono::milliseconds hub_tick{1000};
    std::chrono::milliseconds hub_grace{5000};
    std::chrono::milliseconds hub_pause_unit{1000}; // pauses are 2, 4 and 8 of these
    std::chrono::milliseconds hub_report_interval{100};
    std::uint64_t hub_chunk_size = 10'000'000;
    // How long deleting a model waits for its cancelled download to stop.
    std::chrono::milliseconds download_stop_wait{15000};
    const Clock * clock = &steady_clock();
    // The catalog's language detector.
    std::function<std::optional<catalog::LanguageDetectorSpec>()> language_detector = [] {
        return catalog::catalog_language_detector();
    };
    // A downloaded speech model is offered only once this loads it; unset, its header alone is checked.
    ModelLoadCheck check_loads;
    // Runs the converter for models made from their maker's checkpoint, in a process of its own; unset,
    // no such model can be made.
    CheckpointConverter convert_checkpoint;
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

    // Deletes what the model occupies on disk (hub-cache links, unshared blobs, files in the models
    // folder) and drops records that only discovery made.
    std::expected<void, std::string> delete_model(std::string_view model_id);
    // Adds records for model files that appeared since start-up; skipped while another rescan runs.
    void rescan();

    const ModelAppHandle & app() const { return *app_; }
    EmitEvent emitter() const;
    DownloadConfig & download_config() { return download_config_; }
    const DownloadConfig & download_config() const { return download_config_; }
    DetectorLock & language_detector_lock() { return language_detector_lock_; }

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
    DownloadConfig download_config_;
    DetectorLock language_detector_lock_;
};

// Why a downloaded model cannot be used: its file cannot be found, is empty, or does not load through
// `check_loads`; nothing when it loads.
std::optional<std::string> unusable_model_reason(ModelManager & manager, std::string_view model_id,
                                                 const ModelLoadCheck & check_loads);

// True when at least one of the paths, under the models folder, exists (a folder counts).
bool retired_model_files_exist(const std::filesystem::path & models_dir,
                               std::span<const std::string_view> legacy_paths);

} // namespace sonvera::models
