/*
 * Answers a set of the page's commands, turning each Invocation into JSON text or an error text.
 * Most handlers take the same path: managed() finds a service in the app's state, string_arg() or
 * required_arg() reads an argument, and the result is written as JSON; the first step that fails
 * ends the handler through SONVERA_TRY. Settings aren't cached here: load() reads the record and
 * change_settings() writes it, both through the SettingsEnvironment that must already be in the
 * app's state. install_app_commands binds these handlers to their command names, and
 * install_commands fills the table with every group, this one last.
 */
#include "app/app_commands.h"

#include "actions/dictation/action_map.h"
#include "app/dictation_host.h"
#include "app/main_window.h"
#include "app/sound_settings.h"
#include "app/start_up_notices.h"
#include "catalog/catalog.h"
#include "commands/audio_table/audio_handlers.h"
#include "commands/history_table/history_handlers.h"
#include "commands/input_table/input_handlers.h"
#include "commands/jobs_table/job_handlers.h"
#include "commands/models_table/model_handlers.h"
#include "commands/post_process_table/post_process_model_commands.h"
#include "commands/settings_table/setting_commands.h"
#include "commands/shortcut_table/shortcut_handlers.h"
#include "commands/table/shell_commands.h"
#include "data_location/data_location.h"
#include "logging/levels.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/builtin_models.h"
#include "managers/model/language_detector_path.h"
#include "managers/model/model_manager.h"
#include "managers/model/utf8.h"
#include "managers/transcription/language_status.h"
#include "managers/transcription/transcription_manager.h"
#include "settings/defaults.h"
#include "settings/enums.h"
#include "settings/json_forms.h"
#include "settings/locale.h"
#include "settings/store.h"
#include "updater/updater.h"
#include "json/decode.h"
#include "json/writer.h"

#include <desktop/plugins.h>

#include <array>
#include <cstdlib>

namespace sonvera::app {

namespace {

using commands::Answer;
using commands::error_answer;
using commands::Invocation;

// Evaluates the expression once, keeps the result as name, and returns its error from the
// enclosing function if it holds no value. The value is then read as *name, or as **name when it
// is itself a pointer. It expands to two statements, so it can't be the unbraced body of an if,
// and a lambda that uses it needs its return type written out.
#define SONVERA_TRY(name, expression)                                                                        \
    auto name = (expression);                                                                                \
    if (!name)                                                                                               \
        return std::unexpected(std::move(name.error()));

// The service is looked up by its type T alone; key only names it in the error text. The returned
// shared pointer keeps the service alive while the handler works with it.
template <class T> std::expected<std::shared_ptr<T>, std::string> managed(const Invocation & call, std::string_view key) {
    auto value = call.app.state<T>();
    if (!value)
        return std::unexpected(error_answer(commands::state_not_managed_text(key, call.command)));
    return value;
}

// Answers are JSON text, so a plain string has to be quoted and escaped before it is returned. If
// the writer fails, the answer is null instead of an error.
std::string text_json(std::string text) {
    return json::write(json::Value::string(std::move(text))).value_or("null");
}
std::string bool_json(bool value) {
    return value ? "true" : "false";
}

std::expected<std::shared_ptr<settings::SettingsEnvironment>, std::string> settings_env(const Invocation & call) {
    return managed<settings::SettingsEnvironment>(call, "settings");
}

// Hands the caller a record of its own. Changing that record stores nothing; a change has to go
// through change_settings.
std::expected<settings::AppSettings, std::string> load(const Invocation & call) {
    SONVERA_TRY(env, settings_env(call));
    auto loaded = settings::get_settings(**env);
    if (!loaded)
        return std::unexpected(error_answer(loaded.error()));
    return std::move(*loaded);
}

// Load, change one field and save the whole record.
Answer change_settings(const Invocation & call, const std::function<void(settings::AppSettings &)> & change,
                       std::string answer = "null") {
    // Callers pass lambdas that hold references to their own locals, so change has to run before
    // update_settings returns. The answer is given only once the save has succeeded.
    SONVERA_TRY(env, settings_env(call));
    if (auto saved = settings::update_settings(**env, change); !saved)
        return std::unexpected(error_answer(saved.error()));
    return answer;
}

// Fails in two ways: required_arg reports an argument it can't supply, and a value that can't be
// read as a string is reported with the argument's key, the command and the reader's message.
std::expected<std::string, std::string> string_arg(const Invocation & call, std::string_view key) {
    SONVERA_TRY(value, commands::required_arg(call, key));
    auto read = json::read_string(**value);
    if (!read)
        return std::unexpected(error_answer(commands::invalid_args_text(key, call.command, read.error().message)));
    return std::move(*read);
}

// Answers the settings record, or the text of the failed write.
Answer settings_answer(const settings::AppSettings & record) {
    auto written = settings::write_json(record);
    if (!written)
        return std::unexpected(error_answer(written.error().to_string()));
    return std::move(*written);
}

// The key field of the page is write-only: it learns whether a key is stored, never the key.
settings::AppSettings with_keys_hidden(settings::AppSettings record) {
    // The record is taken by value, so masking doesn't touch the stored keys. An empty key stays
    // empty, which is how the page tells a provider without a key from one that has one.
    for (auto & [provider, key] : record.post_process_api_keys)
        if (!key.empty())
            key = "[REDACTED]";
    return record;
}

// "default" is no explicit choice.
std::string device_name(const std::optional<std::string> & field) {
    // The inverse of device_field: an unset field is shown as "default", a set one under its
    // stored name.
    return field ? *field : std::string("default");
}
std::optional<std::string> device_field(std::string name) {
    // Only this exact word clears the field. "Default" or an empty string would be stored as a
    // device name.
    if (name == "default")
        return std::nullopt;
    return name;
}

// The log level argument: an exact lower-case name or 1 (trace) to 5 (error).
std::expected<settings::LogLevel, json::Error> log_level_argument(const json::Value & value) {
    // The order has to match the numeric values of LogLevel, because the index is cast straight to
    // it: "warn" is found at index 3 and becomes the level with the value 3.
    static constexpr std::array<std::string_view, 5> names{"trace", "debug", "info", "warn", "error"};
    if (value.is_string()) {
        auto index = json::read_unit_variant(value, names);
        if (!index)
            return std::unexpected(index.error());
        return static_cast<settings::LogLevel>(*index);
    }
    return settings::log_level_from_value(value);
}

// A Linux path is a run of bytes that need not be valid UTF-8, while JSON text must be, so the
// path goes through utf8_lossy before it is written.
Answer get_app_dir_path(const Invocation &) {
    auto dir = data_location::resolve_app_data_dir();
    if (!dir)
        return std::unexpected(error_answer("Failed to get app data directory: " + dir.error()));
    return text_json(models::utf8_lossy(dir->native()));
}

Answer get_log_dir_path(const Invocation &) {
    auto dir = data_location::resolve_log_dir();
    if (!dir)
        return std::unexpected(error_answer("Failed to get log directory: " + dir.error()));
    return text_json(models::utf8_lossy(dir->native()));
}

Answer set_log_level(const Invocation & call) {
    SONVERA_TRY(value, commands::required_arg(call, "level"));
    auto level = log_level_argument(**value);
    if (!level)
        return std::unexpected(
            error_answer(commands::invalid_args_text("level", call.command, level.error().message)));
    // The file log level counts in the opposite direction to LogLevel, so the value is mirrored:
    // trace (0) is stored as 5, warn (3) as 2 and error (4) as 1. This happens before the save, so
    // the new level is already set even if the save then fails.
    logging::FILE_LOG_LEVEL.store(static_cast<std::uint8_t>(5 - static_cast<int>(*level)));
    return change_settings(call, [&](settings::AppSettings & s) { s.log_level = *level; });
}

Answer get_retired_models(const Invocation & call) {
    SONVERA_TRY(manager, managed<models::ModelManager>(call, "modelManager"));
    json::Array found;
    // Goes through the table of retired models and reports only those whose old files are still in
    // the models folder, so a user who never had one gets an empty list.
    for (const auto & row : models::retired_models()) {
        if (!models::retired_model_files_exist((*manager)->models_dir(), row.legacy_paths))
            continue;
        found.push_back(json::Value::object(
            {{"id", json::Value::string(std::string(row.id))},
             {"name", json::Value::string(std::string(row.name))},
             {"size_mb", json::Value::integer(row.size_mb)},
             {"replacement_repo", json::Value::string(std::string(models::hub_organisation) + "/" +
                                                      std::string(row.replacement_repository))}}));
    }
    return json::write(json::Value::array(std::move(found))).value_or("[]");
}

// Each notice once: a page that loads again does not repeat them.
Answer take_start_up_notices(const Invocation & call) {
    json::Array found;
    // Without this state the answer is an empty list, not an error as it would be through
    // managed().
    if (auto notices = call.app.state<StartUpNotices>())
        for (auto & notice : notices->take())
            found.push_back(
                json::Value::object({{"kind", json::Value::string(std::move(notice.kind))},
                                     {"kept_as", json::Value::string(std::move(notice.kept_as))}}));
    return json::write(json::Value::array(std::move(found))).value_or("[]");
}

Answer get_model_load_status(const Invocation & call) {
    SONVERA_TRY(manager, managed<transcription::TranscriptionManager>(call, "transcriptionManager"));
    // The two fields come from separate queries: is_loaded from loaded_model_info, current_model
    // from model_load_status, which gives null when it has no model to name.
    const bool loaded = (*manager)->loaded_model_info().has_value();
    const auto current = (*manager)->model_load_status();
    return json::write(json::Value::object(
                           {{"is_loaded", json::Value::boolean(loaded)},
                            {"current_model", current ? json::Value::string(*current) : json::Value::null()}}))
        .value_or("null");
}

Answer check_custom_sounds(const Invocation &) {
    auto dir = data_location::resolve_app_data_dir();
    // Tests only that the name exists. symlink_status doesn't follow links, so a link to a deleted
    // file still counts as present. An unresolved data folder or any other error while looking
    // gives false. The error is read last because the call before it fills it in.
    const auto present = [&](const char * name) {
        std::error_code error;
        return dir && std::filesystem::symlink_status(*dir / (std::string("custom_") + name + ".wav"), error)
                              .type() != std::filesystem::file_type::not_found &&
               !error;
    };
    return json::write(json::Value::object({{"start", json::Value::boolean(present("start"))},
                                            {"stop", json::Value::boolean(present("stop"))}}))
        .value_or("null");
}

Answer set_model_unload_timeout(const Invocation & call) {
    SONVERA_TRY(name, string_arg(call, "timeout"));
    // The name is parsed before the store is touched, so an unknown timeout fails as an invalid
    // argument and leaves the settings as they were.
    auto timeout = settings::model_unload_timeout_from_json(*name);
    if (!timeout)
        return std::unexpected(
            error_answer(commands::invalid_args_text("timeout", call.command, timeout.error().message)));
    return change_settings(call, [&](settings::AppSettings & s) { s.model_unload_timeout = *timeout; });
}

Answer unload_model_manually(const Invocation & call) {
    SONVERA_TRY(manager, managed<transcription::TranscriptionManager>(call, "transcriptionManager"));
    // File transcription jobs use the same manager, so the model isn't released while one is
    // active; the page gets this text as the error.
    if ((*manager)->jobs_active.load())
        return std::unexpected(error_answer("The model can't change while a file is transcribing"));
    // The engine acknowledges on its own thread; the answer does not wait for it.
    (void)(*manager)->release_model();
    return "null";
}

Answer get_language_status(const Invocation & call) {
    SONVERA_TRY(manager, managed<models::ModelManager>(call, "modelManager"));
    SONVERA_TRY(model_id, string_arg(call, "modelId"));
    SONVERA_TRY(record, load(call));
    transcription::LanguageStatusInputs inputs;
    inputs.selected_language = record->selected_language;
    inputs.spoken_languages = record->spoken_languages;
    inputs.always_detect = record->language_detection == settings::LanguageDetectionMode::always;
    // A model id the manager doesn't know isn't an error: facts keeps its default value and the
    // status is still worked out from the other inputs.
    if (auto info = (*manager)->get_model_info(*model_id))
        inputs.facts = {info->supported_languages, info->supports_language_detection, info->supports_streaming};
    inputs.detector_present = models::language_detector_path(**manager).has_value();
    return transcription::language_status_json(inputs, catalog::catalog_detector_languages());
}

} // namespace

// The names are what the page calls, so renaming one here breaks its caller. Short handlers are
// written in place, longer ones stand above.
void install_app_commands(commands::CommandTable & table) {
    table.set_handler("get_language_status", get_language_status);
    table.set_handler("show_main_window_command", [](const Invocation & call) -> Answer {
        show_main_window(call.app);
        return "null";
    });
    // Answers null even when there is no dictation host, so cancelling with nothing to cancel is
    // no error.
    table.set_handler("cancel_operation", [](const Invocation & call) -> Answer {
        if (auto host = dictation_host(call.app))
            actions::cancel_current_operation(*host);
        return "null";
    });
    table.set_handler("is_portable", [](const Invocation &) -> Answer {
        return bool_json(data_location::portable_data_dir().has_value());
    });
    table.set_handler("get_app_dir_path", get_app_dir_path);
    table.set_handler("get_log_dir_path", get_log_dir_path);
    // The keys are masked before the record is written, so no stored key gets into the answer.
    table.set_handler("get_app_settings", [](const Invocation & call) -> Answer {
        SONVERA_TRY(record, load(call));
        return settings_answer(with_keys_hidden(std::move(*record)));
    });
    table.set_handler("get_default_settings", [](const Invocation &) -> Answer {
        return settings_answer(settings::default_settings());
    });
    table.set_handler("set_log_level", set_log_level);
    table.set_handler("complete_onboarding", [](const Invocation & call) -> Answer {
        return change_settings(call, [](settings::AppSettings & s) { s.onboarding_completed = true; });
    });
    // Uses the same lookup as detector_present in get_language_status, which keeps the two answers
    // in agreement.
    table.set_handler("is_language_detector_downloaded", [](const Invocation & call) -> Answer {
        SONVERA_TRY(manager, managed<models::ModelManager>(call, "modelManager"));
        return bool_json(models::language_detector_path(**manager).has_value());
    });
    table.set_handler("get_retired_models", get_retired_models);
    table.set_handler("take_start_up_notices", take_start_up_notices);
    table.set_handler("get_model_load_status", get_model_load_status);

    // Reports the stored setting, not whether the microphone stream is open at the moment.
    table.set_handler("get_microphone_mode", [](const Invocation & call) -> Answer {
        SONVERA_TRY(record, load(call));
        return bool_json(record->always_on_microphone);
    });
    // A fixed answer: the page may ask on this platform too and learns from "supported" that there
    // is no such permission to show. The text is sent as it stands, so it has to remain valid
    // JSON.
    table.set_handler("get_windows_microphone_permission_status", [](const Invocation &) -> Answer {
        return R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown","desktop_app_access":"unknown"})";
    });
    table.set_handler("open_microphone_privacy_settings", [](const Invocation &) -> Answer {
        const char * desktop = std::getenv("XDG_CURRENT_DESKTOP");
        // getenv gives null for an unset variable, which is replaced by an empty name before the
        // command is chosen. program_on_path lets the choice depend on what is installed.
        auto command = sound_settings_command(desktop ? desktop : "", program_on_path);
        if (!command)
            return std::unexpected(error_answer(
                "No sound settings application was found for this desktop; open the desktop's sound "
                "settings to allow the microphone"));
        // The program runs detached, so the null answer means that it was started, not that the
        // user has changed anything.
        if (auto opened = desktop::spawn_detached(*command); !opened)
            return std::unexpected(error_answer("Failed to open the sound settings: " + opened.error()));
        return "null";
    });
    table.set_handler("get_selected_microphone", [](const Invocation & call) -> Answer {
        SONVERA_TRY(record, load(call));
        return text_json(device_name(record->selected_microphone));
    });
    table.set_handler("get_selected_output_device", [](const Invocation & call) -> Answer {
        SONVERA_TRY(record, load(call));
        return text_json(device_name(record->selected_output_device));
    });
    table.set_handler("get_clamshell_microphone", [](const Invocation & call) -> Answer {
        SONVERA_TRY(record, load(call));
        return text_json(device_name(record->clamshell_microphone));
    });
    // Only saves the choice; nothing here switches a device that is already playing.
    // set_clamshell_microphone works the same way.
    table.set_handler("set_selected_output_device", [](const Invocation & call) -> Answer {
        SONVERA_TRY(name, string_arg(call, "deviceName"));
        return change_settings(call, [&](settings::AppSettings & s) { s.selected_output_device = device_field(*name); });
    });
    table.set_handler("set_clamshell_microphone", [](const Invocation & call) -> Answer {
        SONVERA_TRY(name, string_arg(call, "deviceName"));
        return change_settings(call, [&](settings::AppSettings & s) { s.clamshell_microphone = device_field(*name); });
    });
    table.set_handler("check_custom_sounds", check_custom_sounds);
    // Asks the running recording manager, not the settings, so it fails if that manager isn't in
    // the app's state.
    table.set_handler("is_recording", [](const Invocation & call) -> Answer {
        SONVERA_TRY(audio, managed<audio::AudioRecordingManager>(call, "audioRecordingManager"));
        return bool_json((*audio)->is_recording());
    });
    table.set_handler("set_model_unload_timeout", set_model_unload_timeout);
    table.set_handler("unload_model_manually", unload_model_manually);
}

// The order counts where two groups set the same name, since the later handler replaces the
// earlier one. A group moved below another could therefore change which handler answers.
void install_commands(commands::CommandTable & table) {
    commands::install_shell_commands(table);
    commands::install_history_commands(table);
    commands::install_model_commands(table);
    commands::install_input_commands(table);
    commands::install_setting_commands(table);
    commands::install_post_process_model_commands(table);
    updater::install_updater_commands(table);
    commands::install_job_commands(table);
    commands::install_audio_commands(table);
    commands::install_shortcut_commands(table);
    install_app_commands(table);
}

#undef SONVERA_TRY

} // namespace sonvera::app
