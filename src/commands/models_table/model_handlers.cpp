/*
 * Answers the model commands of the command table in JSON text. A handler takes the shared objects
 * it needs from the managed state, reads modelId where the command has one, and then calls the
 * model manager or a function of model_commands.h. The first step that fails ends the handler with
 * an error answer, before anything is changed. The state is looked up before the argument, so when
 * both are missing the error is about the state. install_model_commands ties the handlers to their
 * command names.
 */
#include "commands/models_table/model_handlers.h"

#include "commands/models/model_commands.h"
#include "managers/model/model_json.h"
#include "json/decode.h"
#include "json/writer.h"

namespace sonvera::commands {
namespace {

// The look-up goes by the type T; the key appears only in the error text. A returned pointer is
// never null, which is why the handlers dereference it without a check, and holding it keeps the
// object alive during the call.
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const Invocation & call, std::string_view key) {
    auto value = call.app.state<T>();
    if (!value)
        return std::unexpected(error_answer(state_not_managed_text(key, call.command)));
    return value;
}

// The error of a missing key is passed on as it comes, while a value of the wrong type gets its
// text here. For get_model_info with {"modelId":5} it reads "invalid args `modelId` for command
// `get_model_info`: invalid type: integer `5`, expected a string".
std::expected<std::string, std::string> model_id_arg(const Invocation & call) {
    auto value = required_arg(call, "modelId");
    if (!value)
        return std::unexpected(value.error());
    auto read = json::read_string(**value);
    if (!read)
        return std::unexpected(
            error_answer(invalid_args_text("modelId", call.command, read.error().message)));
    return std::move(*read);
}

// For commands that yield no value: success is the JSON text null, and a failure carries the
// command's own message.
Answer null_or_error(const std::expected<void, std::string> & done) {
    if (!done)
        return std::unexpected(error_answer(done.error()));
    return "null";
}

// Quoting can fail, and the caller then gets that message as an error instead of broken JSON.
Answer string_answer(const std::string & text) {
    auto quoted = json::quote(text);
    if (!quoted)
        return std::unexpected(error_answer(quoted.error().message));
    return std::move(*quoted);
}

// Declares name in the handler's scope and leaves the handler on failure, so *name is valid on the
// lines after it. The error is passed on unchanged and must already be an error answer. It expands
// to two statements and therefore can't be the only body of an if.
#define SONVERA_TRY(name, expression)                                                                        \
    auto name = (expression);                                                                                \
    if (!name)                                                                                               \
        return std::unexpected(std::move(name.error()));

using models::ModelManager;

Answer get_available_models_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    return models::to_json_text((*manager)->get_available_models());
}

Answer get_model_info_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    SONVERA_TRY(id, model_id_arg(call));
    // An unknown id is no error here: the command succeeds with null.
    auto record = (*manager)->get_model_info(*id);
    return record ? models::to_json_text(*record) : std::string("null");
}

Answer set_active_model_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    // The managed type is the control and not the transcription manager; the key only words the
    // error.
    SONVERA_TRY(transcription, managed<TranscriptionControl>(call, "transcriptionManager"));
    SONVERA_TRY(id, model_id_arg(call));
    return null_or_error(switch_active_model(**manager, **transcription, *id));
}

Answer get_current_model_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    return string_answer(get_current_model(**manager));
}

Answer get_transcription_model_status_handler(const Invocation & call) {
    SONVERA_TRY(transcription, managed<TranscriptionControl>(call, "transcriptionManager"));
    auto status = get_transcription_model_status(**transcription);
    // No status becomes null, unlike get_current_model, which answers an empty string when nothing
    // is selected.
    return status ? string_answer(*status) : Answer(std::string("null"));
}

Answer is_model_loading_handler(const Invocation & call) {
    SONVERA_TRY(transcription, managed<TranscriptionControl>(call, "transcriptionManager"));
    return std::string(is_model_loading(**transcription) ? "true" : "false");
}

Answer delete_model_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    SONVERA_TRY(transcription, managed<TranscriptionControl>(call, "transcriptionManager"));
    SONVERA_TRY(id, model_id_arg(call));
    return null_or_error(delete_model(**manager, **transcription, *id));
}

Answer delete_retired_model_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    SONVERA_TRY(id, model_id_arg(call));
    return null_or_error(delete_retired_model(**manager, *id));
}

Answer rescan_local_models_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    return null_or_error(rescan_local_models(**manager));
}

Answer download_model_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    SONVERA_TRY(id, model_id_arg(call));
    return null_or_error(download_model(**manager, *id));
}

Answer download_language_detector_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    return null_or_error(download_language_detector(**manager));
}

Answer cancel_download_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<ModelManager>(call, "modelManager"));
    SONVERA_TRY(id, model_id_arg(call));
    // Gives no result, so the answer is null even when no download of that model is running.
    cancel_download(**manager, *id);
    return "null";
}

#undef SONVERA_TRY

} // namespace

// A handler above takes effect only through its line here, and the command name is the link
// between the two.
void install_model_commands(CommandTable & table) {
    table.set_handler("get_available_models", get_available_models_handler);
    table.set_handler("get_model_info", get_model_info_handler);
    table.set_handler("set_active_model", set_active_model_handler);
    table.set_handler("get_current_model", get_current_model_handler);
    table.set_handler("get_transcription_model_status", get_transcription_model_status_handler);
    table.set_handler("is_model_loading", is_model_loading_handler);
    table.set_handler("delete_model", delete_model_handler);
    table.set_handler("delete_retired_model", delete_retired_model_handler);
    table.set_handler("rescan_local_models", rescan_local_models_handler);
    table.set_handler("download_model", download_model_handler);
    table.set_handler("download_language_detector", download_language_detector_handler);
    table.set_handler("cancel_download", cancel_download_handler);
}

} // namespace sonvera::commands
