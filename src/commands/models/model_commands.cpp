/*
 * Switches, reports, deletes and rescans transcription models, keeping the saved selection, the
 * loaded model and the files on disk in step. A switch marks a load, checks the model, saves the
 * new selection and then loads it, restoring the old selection if loading fails. A delete first
 * stops a running download, then unloads and deselects the model if it is the selected one, and
 * only then removes its files. Changing the selection is refused while a file is transcribing.
 */
#include "commands/models/model_commands.h"

#include "commands/models/commands_log.h"
#include "managers/model/model_delete.h"
#include "managers/model/model_downloads.h"
#include "managers/transcription/transcription_manager.h"

#include <exception>
#include <fmt/format.h>
#include <thread>

namespace sonvera::commands {
namespace {

constexpr std::string_view file_transcribing_text = "The model can't change while a file is transcribing";

// Clears the load mark on every way out of a switch.
struct LoadingGuard {
    TranscriptionControl & transcription;
    ~LoadingGuard() { transcription.end_load(); }
};

// Waits, within the configured bound, for a cancelled download to let go of its files.
bool wait_for_download_to_stop(models::ModelManager & manager, const std::string & model_id) {
    const auto until = std::chrono::steady_clock::now() + manager.download_config().download_stop_wait;
    while (models::download_running(manager, model_id)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

std::expected<void, std::string> switch_active_model(models::ModelManager & manager,
                                                     TranscriptionControl & transcription,
                                                     const std::string & model_id) {
    if (transcription.file_transcription_active())
        return std::unexpected(std::string(file_transcribing_text));
    if (auto started = transcription.begin_load(); !started)
        return std::unexpected(started.error());
    LoadingGuard guard{transcription};

    const std::optional<models::ModelInfo> record = manager.get_model_info(model_id);
    if (!record)
        return std::unexpected(fmt::format("Model not found: {}", model_id));
    if (!record->is_downloaded)
        return std::unexpected(fmt::format("Model not downloaded: {}", model_id));

    // Captured inside the update, so it is exactly the value this write replaces.
    std::string previous;
    auto saved = manager.app().update_settings([&](settings::AppSettings & s) {
        previous = s.selected_model;
        s.selected_model = model_id;
    });
    if (!saved)
        model_commands_log().warn("Failed to save settings: {}", saved.error());

    // With this setting a selection loads nothing, so the event alone tells the front end of the
    // change. The guard still clears the load mark on return.
    if (manager.app().get_settings().model_unload_timeout == settings::ModelUnloadTimeout::immediately) {
        manager.app().emit(
            transcription::model_state_changed_event,
            transcription::to_json({"selection_changed", model_id, record->name, std::nullopt}));
        model_commands_log().info("Model selection changed to {} (not loading — unload set to Immediately).",
                                  model_id);
        return {};
    }
    auto loaded = transcription.load_model(model_id);
    if (!loaded) {
        // A model that cannot load must not stay selected. Switching from a to b, the setting goes
        // from a to b and, when the load fails, back to a.
        auto restored =
            manager.app().update_settings([&](settings::AppSettings & s) { s.selected_model = previous; });
        if (!restored)
            model_commands_log().warn("Failed to save settings: {}", restored.error());
        return std::unexpected(loaded.error());
    }
    return {};
}

std::string get_current_model(const models::ModelManager & manager) {
    return manager.app().get_settings().selected_model;
}

std::optional<std::string> get_transcription_model_status(const TranscriptionControl & transcription) {
    return transcription.model_load_status();
}

bool is_model_loading(const TranscriptionControl & transcription) {
    // An empty optional means a load is under way; a status that holds a value, even an empty
    // string, means none is.
    return !transcription.model_load_status().has_value();
}

std::expected<void, std::string> delete_model(models::ModelManager & manager,
                                              TranscriptionControl & transcription,
                                              const std::string & model_id) {
    // A running download would go on writing the files this removes.
    if (models::download_running(manager, model_id)) {
        // The cancel does not itself wait for the download to end, hence the bounded wait; if that
        // runs out, nothing has been removed.
        models::cancel_download(manager, model_id);
        if (!wait_for_download_to_stop(manager, model_id)) {
            const std::string text = fmt::format("Model download is still stopping: {}", model_id);
            model_commands_log().error("Model delete failed for {}: {}", model_id, text);
            return std::unexpected(text);
        }
    }
    if (manager.app().get_settings().selected_model == model_id) {
        if (transcription.file_transcription_active())
            return std::unexpected(std::string(file_transcribing_text));
        std::expected<void, std::string> unloaded;
        // An exception becomes an ordinary error here, so the delete stops with the selection and
        // the files unchanged.
        try {
            unloaded = transcription.unload_model();
        } catch (const std::exception & e) {
            unloaded = std::unexpected(std::string(e.what()));
        }
        if (!unloaded)
            return std::unexpected(fmt::format("Failed to unload model: {}", unloaded.error()));
        auto saved = manager.app().update_settings([&](settings::AppSettings & s) {
            // Compared again inside the update, so a selection made since the first check is kept.
            if (s.selected_model == model_id)
                s.selected_model.clear();
        });
        if (!saved)
            model_commands_log().warn("Failed to save settings: {}", saved.error());
    }
    auto deleted = manager.delete_model(model_id);
    if (!deleted) {
        model_commands_log().error("Model delete failed for {}: {}", model_id, deleted.error());
        return deleted;
    }
    return {};
}

// Works on the models folder by id alone, without unloading anything or changing the selection.
std::expected<void, std::string> delete_retired_model(models::ModelManager & manager,
                                                      const std::string & model_id) {
    auto deleted = models::delete_retired_model_files(manager.models_dir(), model_id);
    if (!deleted)
        model_commands_log().error("Retired model delete failed for {}: {}", model_id, deleted.error());
    return deleted;
}

std::expected<void, std::string> rescan_local_models(models::ModelManager & manager) {
    try {
        manager.rescan();
    } catch (const std::exception & e) {
        // Clears the mark that a throw could leave set, so the rescan does not go on looking as if
        // it were running.
        manager.rescan_in_progress()->store(false);
        return std::unexpected(fmt::format("rescan task panicked: {}", e.what()));
    }
    return {};
}

} // namespace sonvera::commands
