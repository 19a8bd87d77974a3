// The settings record and the types it contains, as the settings store and the front end write them.

#include "command_descriptions/builders.h"

namespace sonvera::command_descriptions {

using namespace build;

// Types come out in the order they are pushed, because `named_types()` starts its list with this
// result. A `ref` carries only a name, so a type may be used before it is pushed, and a misspelled
// name still compiles; the reference test is what catches it. That test also wants each name
// described once and reached from somewhere. The helper types here are reached from `AppSettings`,
// directly or, for `PostProcessApiFormat`, through `PostProcessProvider`.
std::vector<NamedType> settings_types() {
    std::vector<NamedType> t;
    t.push_back(unit_enumeration("LogLevel", {"trace", "debug", "info", "warn", "error"}));
    // All five members are required. The loop that makes fields optional touches only the direct
    // fields of `AppSettings`, so each entry of its `bindings` map is still typed as a complete
    // record.
    t.push_back(record("ShortcutBinding", {field("id", str), field("name", str), field("description", str),
                                           field("default_binding", str), field("current_binding", str)}));
    t.push_back(record("LLMPrompt", {field("id", str), field("name", str), field("prompt", str)}));
    // The text is program output as well as a note: `doc_comment` in the writer splits it at each
    // line feed and prints it as a block comment above the exported type. It is copied unescaped,
    // so it must not contain the sequence that ends such a comment.
    t.push_back(unit_enumeration(
        "PostProcessApiFormat", {"openai", "anthropic"},
        "The request format a post-processing endpoint speaks. Built-in providers have a fixed format;\n"
        "only the custom provider lets the user change it.\n"
        "\"openai\": OpenAI-compatible chat completions (`/chat/completions`).\n"
        "\"anthropic\": Anthropic messages (`/messages`)."));
    // `models_endpoint` is both optional and nullable, so it may be missing, null or a string, and
    // is written as `models_endpoint?: string | null`. The settings test compares the optional
    // flags by position, so adding a field, or making a required one optional, means changing its
    // expected list.
    t.push_back(record("PostProcessProvider",
                       {field("id", str), field("label", str), field("base_url", str),
                        optional_field("allow_base_url_edit", boolean), optional_field("models_endpoint", nullable(str)),
                        optional_field("supports_structured_output", boolean),
                        optional_field("api_format", ref("PostProcessApiFormat"))}));
    // There is no "none" here: hiding the overlay belongs to `OverlayStyle`, and a "none" stored
    // under the former `overlay_position` is migrated there. The enumeration test holds the list
    // to these two names.
    t.push_back(unit_enumeration("OverlayPosition", {"top", "bottom"}));
    t.push_back(unit_enumeration(
        "OverlayStyle", {"none", "minimal", "live"},
        "Which recording overlay to display. \"minimal\" and \"live\" share the pill; \"live\" grows into the\n"
        "panel with the live transcription text; \"none\" hides the overlay. Streaming follows the model's\n"
        "capability, not this choice."));
    // The names are not sorted by duration. The enumeration test compares the whole list in order,
    // so moving or adding a name has to be matched there.
    t.push_back(unit_enumeration("ModelUnloadTimeout",
                                 {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"}));
    t.push_back(unit_enumeration("PasteMethod",
                                 {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"}));
    // The threshold itself counts as holding: with `hold_threshold_ms` at 300, a press of 300 ms
    // stops the recording on release, while one of 299 ms is a tap and keeps it running until the
    // next press.
    t.push_back(unit_enumeration(
        "ShortcutActivation", {"toggle", "push_to_talk", "hold_or_toggle"},
        "How the transcribe shortcut's key events drive a recording.\n"
        "\"toggle\": press to start, press again to stop.\n"
        "\"push_to_talk\": hold to record, release to stop.\n"
        "\"hold_or_toggle\": hold to record and release to stop, or tap to keep recording until the next\n"
        "press; `hold_threshold_ms` tells the two apart."));
    t.push_back(unit_enumeration("ClipboardHandling", {"dont_modify", "copy_to_clipboard"}));
    // The legacy "traditional" is absent although loading still reads it. Adding it would offer it
    // as a choice in the front end's type and fail the enumeration test.
    t.push_back(unit_enumeration(
        "ChineseScript", {"as_transcribed", "simplified", "traditional_tw", "traditional_hk"},
        "Script applied to Mandarin and Cantonese output. The traditional script carries its region\n"
        "(Taiwan or Hong Kong forms, e.g. 裡 against 裏) instead of guessing it.\n"
        "\"as_transcribed\": keep the model's script. \"traditional_tw\": Taiwan forms; the legacy value\n"
        "\"traditional\" is still read and migrated on load. \"traditional_hk\": Hong Kong's standard forms."));
    t.push_back(unit_enumeration("AutoSubmitKey", {"enter", "ctrl_enter", "cmd_enter"}));
    t.push_back(unit_enumeration("RecordingRetentionPeriod", {"never", "preserve_limit", "days3", "weeks2", "months3"}));
    t.push_back(unit_enumeration("KeyboardImplementation", {"os_shortcuts", "tarvo_keys"}));
    t.push_back(unit_enumeration("SoundTheme", {"marimba", "pop", "custom"}));
    t.push_back(unit_enumeration(
        "Theme", {"system", "light", "dark"},
        "The interface's appearance. \"system\" follows the operating system's `prefers-color-scheme`;\n"
        "\"light\" and \"dark\" force one of the two palettes."));
    // `get_available_typing_tools` answers with plain strings, not with this type, so a name added
    // here does not change that command's binding.
    t.push_back(unit_enumeration("TypingTool", {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"}));
    t.push_back(unit_enumeration("TranscribeAcceleratorSetting", {"auto", "cpu", "gpu"}));
    t.push_back(unit_enumeration("VadBackend", {"silero", "earshot"}));
    t.push_back(unit_enumeration(
        "LanguageDetectionMode", {"when_needed", "always"},
        "When Tarvo's own spoken-language detector picks the language for Auto.\n"
        "\"when_needed\": only for models that cannot detect the language themselves.\n"
        "\"always\": for every model except streaming ones, limited to the person's languages."));
    // The alias gives the map a name but not a distinct type: TypeScript compares structurally, so
    // it is interchangeable with the inline `map_of(str, str)` used for `post_process_models`.
    t.push_back(alias("SecretMap", map_of(str, str)));

    // Members appear in the exported type in this order. The writer turns every numeric primitive
    // into `number`, so the difference between `u16`, `u64` and `f32` does not reach the front
    // end. A `nullable` type makes null a real value, separate from a missing member: for
    // `selected_channel`, null averages all channels, while a missing member takes the default.
    const std::vector<Field> settings_fields = {
        field("settings_schema_version", u32,
              "Settings schema marker for one-time migrations. Fresh installs start at the current\n"
              "version; a stored object without it counts as version 0 and is migrated forward."),
        field("bindings", map_of(str, ref("ShortcutBinding")),
              "Empty when a partial store lacks it; loading merges in the default binding for every\n"
              "missing key."),
        field("shortcut_activation", ref("ShortcutActivation"),
              "Replaces the `push_to_talk` boolean of versions before 0.10, which the migration on load\n"
              "turns into this."),
        field("hold_threshold_ms", u64,
              "Hold-or-toggle only: a press held at least this many milliseconds is push-to-talk; a\n"
              "shorter one is a tap that locks recording on."),
        field("audio_feedback", boolean),
        field("audio_feedback_volume", f32),
        field("sound_theme", ref("SoundTheme")),
        field("start_hidden", boolean),
        field("autostart_enabled", boolean),
        field("update_checks_enabled", boolean),
        field("show_whats_new_on_update", boolean),
        field("whats_new_last_seen_version", str,
              "The version whose release notes the user has seen. Fresh installs start at the current\n"
              "version; upgrades from before this key have it blanked, so they see the current notes."),
        field("selected_model", str),
        field("onboarding_completed", boolean),
        field("always_on_microphone", boolean),
        field("selected_microphone", nullable(str)),
        field("selected_channel", nullable(u16),
              "Input channel of the selected microphone; null averages all channels, as before the\n"
              "setting existed."),
        field("clamshell_microphone", nullable(str)),
        field("selected_output_device", nullable(str)),
        field("translate_to_english", boolean),
        field("selected_language", str),
        field("spoken_languages", list_of(str),
              "Every language the person dictates in, as codes (en, zh), picked during onboarding;\n"
              "empty until then."),
        field("overlay_position", ref("OverlayPosition")),
        field("debug_mode", boolean),
        field("log_level", ref("LogLevel")),
        field("custom_words", list_of(str)),
        field("model_unload_timeout", ref("ModelUnloadTimeout")),
        field("word_correction_threshold", f64),
        field("history_limit", usize),
        field("recording_retention_period", ref("RecordingRetentionPeriod")),
        field("paste_method", ref("PasteMethod")),
        field("clipboard_handling", ref("ClipboardHandling")),
        field("auto_submit", boolean),
        field("auto_submit_key", ref("AutoSubmitKey")),
        field("post_process_enabled", boolean),
        field("post_process_provider_id", str),
        field("post_process_providers", list_of(ref("PostProcessProvider"))),
        field("post_process_api_keys", ref("SecretMap")),
        field("post_process_models", map_of(str, str)),
        field("post_process_prompts", list_of(ref("LLMPrompt"))),
        field("post_process_selected_prompt_id", nullable(str)),
        field("mute_while_recording", boolean),
        field("append_trailing_space", boolean),
        field("app_language", str),
        field("theme", ref("Theme")),
        field("experimental_enabled", boolean),
        field("lazy_stream_close", boolean),
        field("keyboard_implementation", ref("KeyboardImplementation")),
        field("show_tray_icon", boolean),
        field("paste_delay_ms", u64),
        field("paste_delay_after_ms", u64),
        field("reliable_paste", boolean,
              "Receipt-sequenced paste (beta, behind debug mode): the clipboard is restored only after\n"
              "the target application has read the transcript, not after a fixed delay. macOS and\n"
              "Windows only."),
        field("typing_tool", ref("TypingTool")),
        field("external_script_path", nullable(str)),
        field("filler_word_removal_enabled", boolean),
        field("custom_filler_words", nullable(list_of(str))),
        field("chinese_script", ref("ChineseScript"),
              "Fresh installs take the default from the system locale; existing stores are migrated on\n"
              "load."),
        field("transcribe_accelerator", ref("TranscribeAcceleratorSetting")),
        field("transcribe_gpu_device", nullable(str),
              "Stable selector of the speech library's compute device: from the back end's `device_id`\n"
              "where it has one, else from the device name; never a registry index."),
        field("extra_recording_buffer_ms", u64),
        field("vad_enabled", boolean),
        field("vad_backend", ref("VadBackend"),
              "Experimental choice of voice-activity detector; Silero stays the stable default."),
        field("long_form_chunking", boolean,
              "Decode long audio in chunks cut at pauses, for models that degrade on long audio;\n"
              "independent of `vad_enabled`, which only drops silence from recordings."),
        field("language_detection", ref("LanguageDetectionMode")),
        field("language_detection_window_secs", u32,
              "Seconds of speech the language detector hears (debug); read through\n"
              "`language_detection_window_samples`, which clamps it."),
        field("overlay_style", ref("OverlayStyle"),
              "Which recording overlay to show: none, minimal or live. Migrated from the former\n"
              "`overlay_position` \"none\"."),
    };
    std::vector<Field> optional_fields;
    // The flag is set in one place, so a new entry above needs nothing more to become optional.
    // `f` is a copy because the entries of `settings_fields` are const and can be neither changed
    // nor moved from; the copy itself can then be moved into the result.
    for (auto f : settings_fields) {
        f.optional = true;
        optional_fields.push_back(std::move(f));
    }
    // Nothing here performs the fallback: the record holds names, types, flags and texts, but no
    // default values. The settings test expects exactly 66 fields, so adding or removing one above
    // means changing that count too.
    t.push_back(record("AppSettings", std::move(optional_fields),
                       "Every field falls back to its value in the default settings when a stored object lacks\n"
                       "it, so a partial store never fails the whole load."));
    return t;
}

}  // namespace sonvera::command_descriptions
