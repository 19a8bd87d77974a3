#pragma once

#include "managers/model/model_info.h"
#include "managers/model/model_manager.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sonvera::commands {

// What the model commands need of the transcription manager.
struct TranscriptionControl {
    std::function<bool()> file_transcription_active;
    // Marks a load as under way; fails with "Model load already in progress" while one is.
    std::function<std::expected<void, std::string>()> begin_load;
    std::function<void()> end_load;
    std::function<std::expected<void, std::string>(const std::string & model_id)> load_model;
    // Blocking.
    std::function<std::expected<void, std::string>()> unload_model;
    // The loaded model; none while nothing is loaded or a load runs.
    std::function<std::optional<std::string>()> model_load_status;
};

// Saves the model as the selected one and loads it, unless models unload immediately; a failed load
// puts the previous selection back.
std::expected<void, std::string> switch_active_model(models::ModelManager & manager,
                                                     TranscriptionControl & transcription,
                                                     const std::string & model_id);

std::string get_current_model(const models::ModelManager & manager);
std::optional<std::string> get_transcription_model_status(const TranscriptionControl & transcription);
bool is_model_loading(const TranscriptionControl & transcription);

// Stops the model's running download, unloads and deselects it when it is the selected one, then
// deletes its files.
std::expected<void, std::string> delete_model(models::ModelManager & manager,
                                              TranscriptionControl & transcription,
                                              const std::string & model_id);
std::expected<void, std::string> delete_retired_model(models::ModelManager & manager,
                                                      const std::string & model_id);
std::expected<void, std::string> rescan_local_models(models::ModelManager & manager);

// The downloads, with their end reported to the front end.
std::expected<void, std::string> download_model(models::ModelManager & manager, const std::string & model_id);
std::expected<void, std::string> download_language_detector(models::ModelManager & manager);
void cancel_download(models::ModelManager & manager, const std::string & model_id);

} // namespace sonvera::commands
