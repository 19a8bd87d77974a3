/*
 * Runs model and language detector downloads for the commands and tells the front end how they
 * ended. A model download is delegated whole, with its failure logged and emitted here. The
 * detector download registers a token, fetches, unregisters and then emits the result itself.
 */
#include "commands/models/commands_log.h"
#include "commands/models/model_commands.h"
#include "managers/model/model_downloads.h"

namespace sonvera::commands {

std::expected<void, std::string> download_model(models::ModelManager & manager,
                                                const std::string & model_id) {
    auto done = models::run_model_download(manager, model_id);
    if (done)
        return {};
    // A second download of a running one is refused without an event: the running one owns the
    // front end's download state of the model.
    if (!done.error().already_running) {
        model_commands_log().error("Model download failed for {}: {}", model_id, done.error().message);
        manager.app().emit(models::download_failed_event,
                           models::failure_payload(done.error().message, model_id));
    }
    return std::unexpected(done.error().message);
}

std::expected<void, std::string> download_language_detector(models::ModelManager & manager) {
    const std::string id(models::language_detector_download_id);
    auto token = models::register_token(manager, id);
    // A refused registration returns at once, with no event and nothing to unregister.
    if (!token)
        return std::unexpected(token.error());
    auto outcome =
        models::fetch_language_detector(manager, models::ProgressTarget{std::nullopt, id, 0}, *token);
    // Done before the outcome is examined, so the id is released on success and failure alike, and
    // before an event goes out.
    models::unregister_download(manager, id);
    if (outcome && *outcome == models::DownloadOutcome::completed) {
        manager.app().emit(models::download_complete_event, models::id_payload(id));
        return {};
    }
    // The fetch ended with neither completion nor an error: the caller gets success, but no event
    // is emitted.
    if (outcome)
        return {};
    model_commands_log().error("Language detector download failed: {}", outcome.error());
    manager.app().emit(models::download_failed_event, models::failure_payload(outcome.error(), id));
    return std::unexpected(outcome.error());
}

void cancel_download(models::ModelManager & manager, const std::string & model_id) {
    models::cancel_download(manager, model_id);
}

} // namespace sonvera::commands
