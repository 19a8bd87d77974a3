// The signature of every command the web front end may invoke, in signature order.

#include "command_descriptions/builders.h"

namespace sonvera::command_descriptions {

using namespace build;

namespace {

// A type of its own instead of a plain bool, because the doc text follows it in the helpers below.
// A string literal converts silently to bool, so `fallible("x", {}, nothing, "text")` would
// compile as an async command without a doc. With this struct it doesn't compile.
struct Async {
    // False by default, so leaving the argument out, or writing `{}` to reach the doc parameter
    // behind it, both describe a command that isn't async.
    bool value = false;
};
// Lets a table entry end in the bare word `async`.
constexpr Async async{true};

// For commands that can answer with an error. `ok` is only the type of the success answer; the
// possible error is carried by `ResultForm::fallible`. A command that succeeds without data passes
// `nothing` as `ok`, which still leaves the caller an error to handle.
CommandDescription fallible(std::string name, std::vector<Argument> args, Type ok, Async is_async = {},
                            std::string doc = {}) {
    // Filled by position, here and in the two helpers below: name, arguments, result form, type,
    // async flag, doc. Reordering the members of `CommandDescription` means changing all three.
    return {std::move(name), std::move(args), ResultForm::fallible, std::move(ok), is_async.value, std::move(doc)};
}

// For commands that answer directly, with no error for the caller to handle. Moving a command
// between this helper and `fallible` changes its signature for the front end even when the type
// stays the same.
CommandDescription value(std::string name, std::vector<Argument> args, Type v, Async is_async = {},
                         std::string doc = {}) {
    return {std::move(name), std::move(args), ResultForm::value, std::move(v), is_async.value, std::move(doc)};
}

// For commands that report neither a value nor an error. There is no type parameter, so `is_async`
// is already the third argument here, not the fourth.
CommandDescription no_result(std::string name, std::vector<Argument> args, Async is_async = {}, std::string doc = {}) {
    // The type slot still needs a value, so it gets the empty tuple. `ResultForm::none` is what
    // tells this apart from a fallible command that succeeds with an empty tuple.
    return {std::move(name), std::move(args), ResultForm::none, empty_tuple(), is_async.value, std::move(doc)};
}

// The many setters that take one argument and answer nothing or an error text.
CommandDescription setter(std::string name, std::string arg, Type type, Async is_async = {}) {
    // The outer braces are the argument list, the inner ones its single argument. A setter has no
    // doc parameter, so one that needs a text, or a second argument, is written with `fallible`
    // directly.
    return fallible(std::move(name), {{std::move(arg), std::move(type)}}, empty_tuple(), is_async);
}

// The success type of fallible commands that have no data to return. It is an ordinary constant in
// this file, read when the groups below are built, so ask for the descriptions only once static
// initialisation is over.
const Type nothing = empty_tuple();

// The bindings, the settings and the keyboard diagnostics. Some settings travel as plain `str` and
// others as a `ref` to a named type. The `ref` holds only the name as text, so the compiler won't
// notice a misspelt or renamed type; change the name here together with its definition.
std::vector<CommandDescription> shortcut_and_settings_commands() {
    // Example: the `change_vad_backend_setting` entry becomes that name, one argument `backend` of
    // type `VadBackend`, the fallible form, an empty tuple, async true and an empty doc. Entries
    // with a doc that aren't async carry `{}` before the text to fill the async place. A
    // `nullable` argument, such as `path` or `duration_secs`, accepts null as well as a value.
    return {
        fallible("change_binding", {{"id", str}, {"binding", str}}, ref("BindingResponse")),
        fallible("reset_binding", {{"id", str}}, ref("BindingResponse")),
        setter("change_shortcut_activation_setting", "activation", ref("ShortcutActivation")),
        setter("change_hold_threshold_ms_setting", "ms", u64),
        setter("change_audio_feedback_setting", "enabled", boolean),
        setter("change_audio_feedback_volume_setting", "volume", f32),
        setter("change_sound_theme_setting", "theme", str),
        setter("change_theme_setting", "theme", str),
        setter("change_start_hidden_setting", "enabled", boolean),
        setter("change_autostart_setting", "enabled", boolean),
        setter("change_translate_to_english_setting", "enabled", boolean),
        setter("change_selected_language_setting", "language", str),
        setter("change_spoken_languages_setting", "languages", list_of(str)),
        setter("change_overlay_position_setting", "position", str),
        setter("change_overlay_style_setting", "style", str),
        setter("change_debug_mode_setting", "enabled", boolean),
        setter("change_word_correction_threshold_setting", "threshold", f64),
        setter("change_extra_recording_buffer_setting", "ms", u64),
        setter("change_language_detection_setting", "mode", ref("LanguageDetectionMode")),
        setter("change_language_detection_window_setting", "secs", u32),
        setter("change_paste_delay_ms_setting", "ms", u64),
        setter("change_paste_delay_after_ms_setting", "ms", u64),
        setter("change_reliable_paste_setting", "enabled", boolean),
        setter("change_paste_method_setting", "method", str),
        value("get_available_typing_tools", {}, list_of(str)),
        fallible("get_desktop_roads", {}, ref("DesktopRoads")),
        setter("change_typing_tool_setting", "tool", str),
        setter("change_external_script_path_setting", "path", nullable(str)),
        setter("change_clipboard_handling_setting", "handling", str),
        setter("change_auto_submit_setting", "enabled", boolean),
        setter("change_auto_submit_key_setting", "key", str),
        setter("change_post_process_enabled_setting", "enabled", boolean),
        setter("change_experimental_enabled_setting", "enabled", boolean),
        fallible("change_post_process_base_url_setting", {{"provider_id", str}, {"base_url", str}}, nothing),
        fallible("change_post_process_api_format_setting",
                 {{"provider_id", str}, {"api_format", ref("PostProcessApiFormat")}}, nothing),
        fallible("change_post_process_api_key_setting", {{"provider_id", str}, {"api_key", str}}, nothing, async),
        fallible("change_post_process_model_setting", {{"provider_id", str}, {"model", str}}, nothing),
        setter("set_post_process_provider", "provider_id", str),
        fallible("fetch_post_process_models", {{"provider_id", str}}, list_of(str), async),
        fallible("add_post_process_prompt", {{"name", str}, {"prompt", str}}, ref("LLMPrompt")),
        fallible("update_post_process_prompt", {{"id", str}, {"name", str}, {"prompt", str}}, nothing),
        setter("delete_post_process_prompt", "id", str),
        setter("set_post_process_selected_prompt", "id", str),
        setter("update_custom_words", "words", list_of(str)),
        fallible("suspend_all_bindings", {}, nothing, {},
                 "Temporarily unregister all bindings while the user is recording a\n"
                 "shortcut in the UI. This avoids firing actions while keys are recorded."),
        fallible("resume_all_bindings", {}, nothing, {},
                 "Re-register all bindings after the user has finished recording."),
        setter("change_mute_while_recording_setting", "enabled", boolean),
        setter("change_append_trailing_space_setting", "enabled", boolean),
        setter("change_lazy_stream_close_setting", "enabled", boolean),
        setter("change_vad_enabled_setting", "enabled", boolean),
        setter("change_long_form_chunking_setting", "enabled", boolean),
        setter("change_vad_backend_setting", "backend", ref("VadBackend"), async),
        setter("change_filler_word_removal_enabled_setting", "enabled", boolean),
        setter("change_chinese_script_setting", "script", ref("ChineseScript")),
        setter("change_app_language_setting", "language", str),
        setter("change_update_checks_setting", "enabled", boolean),
        setter("change_show_whats_new_on_update_setting", "enabled", boolean),
        setter("change_whats_new_last_seen_version_setting", "version", str),
        fallible("change_keyboard_implementation_setting", {{"implementation", str}},
                 ref("ImplementationChangeResult"), {},
                 "Change the keyboard implementation with runtime switching.\n"
                 "This will unregister all shortcuts from the old implementation,\n"
                 "validate shortcuts for the new implementation (resetting invalid ones to defaults),\n"
                 "and register them with the new implementation."),
        value("get_keyboard_implementation", {}, str, {}, "Get the current keyboard implementation"),
        setter("change_show_tray_icon_setting", "enabled", boolean),
        setter("change_transcribe_accelerator_setting", "accelerator", ref("TranscribeAcceleratorSetting")),
        setter("change_transcribe_gpu_device", "device", nullable(str)),
        value("get_available_accelerators", {}, ref("AvailableAccelerators"), async,
              "Return which accelerators and GPU devices are available for this build.\n"
              "\n"
              "First-call cost is dominated by enumerating GPU devices through the\n"
              "murmex Metal/Vulkan backend, which loads dynamic libraries and\n"
              "probes hardware. Run it on the blocking pool so the webview thread\n"
              "stays responsive — see also the startup pre-warm in `lib`."),
        fallible("start_tarvo_keys_recording", {{"binding_id", str}}, nothing, {}, "Start key recording mode"),
        fallible("stop_tarvo_keys_recording", {}, nothing, {}, "Stop key recording mode"),
        value("get_secure_input_status", {}, ref("SecureInputStatus")),
        fallible("run_keyboard_diagnostic", {{"duration_secs", nullable(u32)}}, ref("KeyboardDiagnosticReport"), async),
        fallible("trigger_update_check", {}, nothing),
    };
}

// Window, folders, settings as a whole and the start-up steps. None of these is marked async.
// `get_app_settings` and `get_default_settings` answer with the same type, so the front end can
// handle both alike.
std::vector<CommandDescription> application_commands() {
    // Adjacent string literals join into one doc, and only the written `\n` breaks its lines. A
    // literal without one runs straight into the next.
    return {
        fallible("show_main_window_command", {}, nothing),
        no_result("cancel_operation", {}),
        value("is_portable", {}, boolean),
        value("is_update_checks_locked", {}, boolean),
        value("take_start_up_notices", {}, list_of(ref("StartUpNotice"))),
        fallible("get_app_dir_path", {}, str),
        fallible("get_app_settings", {}, ref("AppSettings")),
        fallible("get_default_settings", {}, ref("AppSettings")),
        fallible("get_log_dir_path", {}, str),
        setter("set_log_level", "level", ref("LogLevel")),
        fallible("open_recordings_folder", {}, nothing),
        fallible("open_log_dir", {}, nothing),
        fallible("open_app_data_dir", {}, nothing),
        value("check_apple_intelligence_available", {}, boolean, {},
              "Check if Apple Intelligence is available on this device.\n"
              "Called by the frontend when the user selects Apple Intelligence provider."),
        fallible("initialize_input_simulator", {}, nothing, {},
                 "Create the key-event simulator (keyboard and mouse simulation).\n"
                 "On macOS this fails until the accessibility permission is granted."),
        fallible("initialize_shortcuts", {}, nothing, {},
                 "Initialize keyboard shortcuts.\n"
                 "On macOS, this should be called after accessibility permissions are granted.\n"
                 "This is idempotent - calling it multiple times is safe."),
        fallible("complete_onboarding", {}, nothing, {},
                 "Mark onboarding as finished; called when its last screen closes, so quitting\n"
                 "midway resumes the flow."),
    };
}

// Catalog, downloads and the active model. Nearly the whole group is async; the exceptions are
// `is_language_detector_downloaded` and `get_retired_models`, which also have no error to report.
std::vector<CommandDescription> model_commands() {
    // A fallible command with a nullable answer has three outcomes. `get_model_info` can fail,
    // succeed with null, or succeed with a `ModelInfo`, and the front end has to tell null from an
    // error. `get_transcription_model_status` works the same way, while `get_current_model` always
    // has a string when it succeeds.
    return {
        fallible("get_available_models", {}, list_of(ref("ModelInfo")), async),
        fallible("get_model_info", {{"model_id", str}}, nullable(ref("ModelInfo")), async),
        setter("download_model", "model_id", str, async),
        fallible("download_language_detector", {}, nothing, async,
                 "Download the language detector on its own. Progress, completion,\n"
                 "cancellation and failure use the model download events under\n"
                 "`LANGUAGE_DETECTOR_ID`."),
        value("is_language_detector_downloaded", {}, boolean, {}, "Whether the language detector is on disk."),
        setter("delete_model", "model_id", str, async),
        value("get_retired_models", {}, list_of(ref("RetiredModel"))),
        setter("delete_retired_model", "model_id", str, async),
        setter("cancel_download", "model_id", str, async),
        setter("set_active_model", "model_id", str, async),
        fallible("get_current_model", {}, str, async),
        fallible("get_transcription_model_status", {}, nullable(str), async),
        fallible("is_model_loading", {}, boolean, async),
        fallible("rescan_local_models", {}, nothing, async,
                 "Re-scan local sources (custom models dir + shared HF cache) for models added\n"
                 "since launch"),
    };
}

// Microphones, output devices, channels and test sounds. The async flag can't be inferred from a
// neighbour: `set_selected_microphone` has it, `set_selected_output_device` doesn't. Decide it for
// each command.
std::vector<CommandDescription> audio_commands() {
    // Result form and async flag are independent: `play_test_sound` is async and yet answers
    // nothing. The channel is a `nullable(u16)`, so null can be sent where no particular channel
    // is meant; 0 is an ordinary value of the type and not a replacement for null.
    return {
        setter("update_microphone_mode", "always_on", boolean, async),
        fallible("get_microphone_mode", {}, boolean),
        value("get_windows_microphone_permission_status", {}, ref("WindowsMicrophonePermissionStatus")),
        fallible("open_microphone_privacy_settings", {}, nothing),
        fallible("get_available_microphones", {}, list_of(ref("AudioDevice")), async),
        setter("set_selected_microphone", "device_name", str, async),
        fallible("get_selected_microphone", {}, str),
        fallible("get_available_output_devices", {}, list_of(ref("AudioDevice")), async),
        setter("set_selected_output_device", "device_name", str),
        fallible("get_selected_output_device", {}, str),
        no_result("play_test_sound", {{"sound_type", str}}, async),
        value("check_custom_sounds", {}, ref("CustomSounds")),
        setter("set_clamshell_microphone", "device_name", str),
        fallible("get_clamshell_microphone", {}, str),
        value("is_recording", {}, boolean),
        fallible("get_microphone_channels", {{"device_name", str}}, u16, async),
        setter("set_selected_channel", "channel", nullable(u16), async),
    };
}

// Loading state of the model and the language it will run with. `unload_model_manually` can report
// an error, but `set_model_unload_timeout` can't.
std::vector<CommandDescription> model_state_commands() {
    // The timeout command takes one argument like the setters, but isn't written with `setter`,
    // because that would give it an error result.
    return {
        no_result("set_model_unload_timeout", {{"timeout", ref("ModelUnloadTimeout")}}),
        fallible("get_model_load_status", {}, ref("ModelLoadStatus")),
        value("get_language_status", {{"model_id", str}}, ref("LanguageStatus"), {},
              "The language transcription on `model_id` will use, for the picker."),
        fallible("unload_model_manually", {}, nothing),
    };
}

// Paging, editing and transcribing History entries. The entry ids are `i64` in the arguments, in
// `HistoryEntry` and in the `TranscriptionJob` event, so an id can be carried from one to the
// other unchanged.
std::vector<CommandDescription> history_commands() {
    // Both paging arguments are nullable, so a caller may send null for either; `has_more` in the
    // answer says whether to ask again. Retrying and cancelling return nothing, so the front end
    // has to listen for the job events to learn the outcome. `transcribe_file` answers with the
    // new entry while its transcription is still queued.
    return {
        fallible("get_history_entries", {{"cursor", nullable(i64)}, {"limit", nullable(usize)}},
                 ref("PaginatedHistory"), async),
        setter("toggle_history_entry_saved", "id", i64, async),
        fallible("get_audio_file_path", {{"file_name", str}}, str, async),
        setter("delete_history_entry", "id", i64, async),
        no_result("retry_history_entry_transcription", {{"id", i64}}, {},
                  "Queues the entry to be transcribed again with the current model. Its\n"
                  "progress and outcome arrive as `TranscriptionJob` events."),
        no_result("cancel_history_entry_transcription", {{"id", i64}}, {},
                  "Stops the entry's background transcription: a queued one is dropped, a\n"
                  "running one stops after the chunk it is on. The entry keeps the text it\n"
                  "had before."),
        fallible("transcribe_file", {{"path", str}}, ref("HistoryEntry"), async,
                 "Adds an audio or video file to History and queues its transcription.\n"
                 "Fails without adding anything if the file has no audio Tarvo can read."),
        setter("update_history_limit", "limit", usize, async),
        setter("update_recording_retention_period", "period", str, async),
    };
}

// A group of one command. It stands last in the combined list, which keeps that command at the
// end.
std::vector<CommandDescription> machine_commands() {
    // Fallible around a boolean, so a check that fails is reported as an error and isn't confused
    // with false, the answer for a desktop.
    return {
        fallible("is_laptop", {}, boolean, {},
                 "Checks if the Mac is a laptop by detecting battery presence\n"
                 "\n"
                 "This uses pmset to check for battery information.\n"
                 "Returns true if a battery is detected (laptop), false otherwise (desktop)"),
    };
}

}  // namespace

// The combined list is built on the first call and kept until the program ends, so callers may
// hold on to the reference. Later calls return the same vector, and building it is safe when
// several threads make the first call at once.
const std::vector<CommandDescription>& command_descriptions() {
    // The lambda lets the static be filled by a loop and still be const afterwards.
    static const std::vector<CommandDescription> all = [] {
        std::vector<CommandDescription> out;
        // A new group has to be added here, or its commands stay out of the result. The sequence
        // decides the final order: `change_binding` comes first, `show_main_window_command`
        // follows directly after `trigger_update_check`, and `is_laptop` is last. `group` is a
        // copy by value, because the elements of a braced list are const and couldn't be moved
        // from.
        for (auto group : {shortcut_and_settings_commands(), application_commands(), model_commands(),
                           audio_commands(), model_state_commands(), history_commands(), machine_commands()}) {
            // Moves out of the loop's own copy, which is dropped after this round. With `auto &`
            // for `group` this would still compile, but would quietly copy each description.
            for (auto& c : group) out.push_back(std::move(c));
        }
        return out;
    }();
    return all;
}

}  // namespace sonvera::command_descriptions
