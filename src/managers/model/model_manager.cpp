/*
 * Builds the model registry at start-up and afterwards hands out copies of its records. `create`
 * fills a plain map in layers (built-in Whisper records, catalog entries, custom files, hub cache)
 * and needs no lock for that, because no other thread can see the map yet. Once the manager owns
 * the map, the accessors here reach it under `mutex_`. The cancellable detector lock at the end
 * has a mutex of its own and is independent of the registry.
 */
#include "managers/model/model_manager.h"

#include "catalog/catalog_entries.h"
#include "managers/model/builtin_models.h"
#include "managers/model/catalog_model_info.h"
#include "managers/model/discovery.h"
#include "managers/model/file_checks.h"
#include "managers/model/hub_cache.h"
#include "managers/model/model_log.h"

#include <fmt/format.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

constexpr std::string_view bundled_model = "ggml-small.bin";

// Copies through a hidden temporary name, so an interrupted copy never looks like a complete model.
std::expected<void, std::string> copy_file_whole(const fs::path & from, const fs::path & to) {
    // The temporary file sits in the target's own folder, so the rename stays within one file
    // system and replaces the target in one step. The process id keeps two running instances
    // apart: process 4242 writes `.ggml-small.bin.4242.tmp`.
    const fs::path temporary =
        to.parent_path() / fmt::format(".{}.{}.tmp", to.filename().string(), ::getpid());
    std::error_code ec;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::rename(temporary, to, ec);
    if (ec) {
        // A separate error code, so the clean-up cannot overwrite the failure that is reported
        // below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(io_error_text(ec));
    }
    return {};
}

std::expected<void, std::string> migrate_bundled_model(const ModelAppHandle & app,
                                                       const fs::path & models_dir) {
    auto resource = app.resolve_resource(fmt::format("resources/models/{}", bundled_model));
    // A bundled file that cannot be resolved is no error: there is simply nothing to migrate.
    if (!resource)
        return {};
    // A file already in the models folder is kept, which also makes this a no-op on later starts.
    if (!path_info_readable(*resource) || path_info_readable(models_dir / bundled_model))
        return {};
    const fs::path target = models_dir / bundled_model;
    model_log().info("Migrating bundled model {} to user directory", bundled_model);
    if (auto copied = copy_file_whole(*resource, target); !copied)
        return copied;
    model_log().info("Successfully migrated {}", bundled_model);
    return {};
}

} // namespace

ModelManager::ModelManager(std::shared_ptr<const ModelAppHandle> app, fs::path models_dir, ModelMap models)
    : app_(std::move(app)), models_dir_(std::move(models_dir)), available_models_(std::move(models)) {}

std::expected<std::unique_ptr<ModelManager>, std::string>
ModelManager::create(std::shared_ptr<const ModelAppHandle> app) {
    auto data_dir = app->app_data_dir();
    if (!data_dir)
        return std::unexpected(fmt::format("Failed to get app data dir: {}", data_dir.error()));
    const fs::path models_dir = *data_dir / "models";
    if (!path_info_readable(models_dir)) {
        std::error_code ec;
        fs::create_directories(models_dir, ec);
        if (ec)
            return std::unexpected(io_error_text(ec));
    }

    ModelMap map;
    for (ModelInfo & whisper : builtin_whisper_models()) {
        std::string id = whisper.id;
        map.emplace(std::move(id), std::move(whisper));
    }
    std::size_t seeded = 0;
    for (const catalog::CatalogEntry & entry : catalog::build_catalog_asr_entries()) {
        // The built-in records went in first and win over a catalog entry of the same id; a
        // skipped entry is not counted as seeded.
        if (map.contains(entry.id))
            continue;
        map.emplace(entry.id, model_info_from_catalog_entry(entry, default_quant_file(entry), {}));
        ++seeded;
    }
    model_log().info("Seeded {} catalog model(s) into the registry", seeded);

    // Failed discovery is only logged, and start-up goes on with the records gathered so far. A
    // failed migration further down makes `create` fail instead.
    if (auto discovered = discover_custom_models(models_dir, map); !discovered)
        model_log().warn("Failed to discover custom models: {}", discovered.error());
    const std::vector<fs::path> roots =
        models::hub_cache_roots(current_hub_cache_environment(app->hf_home_at_start(), app->portable_mode()));
    scan_hf_cache(roots, map);

    auto manager = std::make_unique<ModelManager>(app, models_dir, std::move(map));
    // The copy has to come before the status update, which looks at the disk and so finds the new
    // file; the automatic selection in turn relies on that status.
    if (auto migrated = migrate_bundled_model(*app, models_dir); !migrated)
        return std::unexpected(migrated.error());
    manager->update_download_status();
    manager->auto_select_model();
    return manager;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
    std::vector<ModelInfo> models;
    {
        std::lock_guard lock(mutex_);
        models.reserve(std::max<std::size_t>(available_models_.size(), 4));
        for (const auto & [id, record] : available_models_)
            models.push_back(record);
    }
    // Sorting works on the copies, after the lock is released, so other threads are not held up by
    // it.
    sort_model_list(models);
    return models;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view model_id) const {
    // The mutex is not recursive: calling this while already holding it, for instance from inside
    // a `with_registry` callback, would deadlock.
    std::lock_guard lock(mutex_);
    auto found = available_models_.find(std::string(model_id));
    if (found == available_models_.end())
        return std::nullopt;
    return found->second;
}

// The pointer leads into the map itself, so its use must end before the lock is released or the
// record is erased.
ModelInfo * ModelManager::find_model(std::string_view model_id) {
    auto found = available_models_.find(std::string(model_id));
    return found == available_models_.end() ? nullptr : &found->second;
}

EmitEvent ModelManager::emitter() const {
    // Captures the shared application handle and not `this`, so the returned function stays usable
    // after the manager is gone.
    return [app = app_](std::string_view event, const std::string & payload) { app->emit(event, payload); };
}

// The mutex guards only the `held_` flag and is free again on return. The flag is what stays taken
// during a fetch, so `release` may run on another thread than `acquire`.
bool DetectorLock::acquire(const CancellationToken & token) {
    std::unique_lock lock(mutex_);
    // The token has no hook into this lock, so the wait looks at it every few milliseconds.
    while (held_) {
        if (token.is_cancelled())
            return false;
        released_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Looks at the token once more, because it may have fired just as the lock became free, or
    // before a call that never had to wait.
    if (token.is_cancelled())
        return false;
    held_ = true;
    return true;
}

// Call this only after `acquire` returned true: it does not check who holds the lock and would
// free another holder's.
void DetectorLock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    // Notifies after the inner mutex is unlocked, so a woken waiter does not block on it at once.
    released_.notify_all();
}

std::vector<fs::path> ModelManager::hub_cache_roots() const {
    return models::hub_cache_roots(
        current_hub_cache_environment(app_->hf_home_at_start(), app_->portable_mode()));
}

} // namespace sonvera::models
