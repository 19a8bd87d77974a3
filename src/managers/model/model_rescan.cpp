/*
 * Looks for new model files on a copy of the registry and merges what it finds into the live one.
 * The atomic flag lets one rescan run at a time, while the registry lock is held only for the copy
 * and for the merge.
 */
#include "managers/model/discovery.h"
#include "managers/model/model_log.h"
#include "managers/model/model_manager.h"

namespace sonvera::models {

void ModelManager::rescan() {
    if (rescan_in_progress_->exchange(true, std::memory_order_acq_rel)) {
        model_log().debug("Model rescan already in progress; skipping");
        return;
    }
    ModelMap working;
    {
        std::lock_guard lock(mutex_);
        working = available_models_;
    }
    // Discovery reads the disk and probes files without the lock, so the registry stays readable.
    if (auto discovered = discover_custom_models(models_dir_, working); !discovered)
        model_log().warn("Rescan: failed to discover custom models: {}", discovered.error());
    scan_hf_cache(hub_cache_roots(), working);
    std::size_t added = 0;
    {
        std::lock_guard lock(mutex_);
        // `try_emplace` leaves an existing record alone, so changes made during the scan, such as
        // a download that started, are not overwritten by the older copy.
        for (auto & [id, record] : working)
            if (available_models_.try_emplace(id, std::move(record)).second)
                ++added;
    }
    // Status comes before selection, so a model found just now can be selected.
    update_download_status();
    auto_select_model();
    if (added > 0)
        model_log().info("Model rescan discovered {} new model(s)", added);
    app_->emit(models_updated_event, "null");
    rescan_in_progress_->store(false, std::memory_order_release);
}

} // namespace sonvera::models
