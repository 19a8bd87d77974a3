/*
 * Defines the settings as plain values with defaults, together with the one list that pairs each
 * field with its JSON key. for_each_field walks that list and hands a visitor the key and a
 * reference to the field, so code that handles all settings need not name them itself. Two fields
 * also pass an empty tag type, which lets a visitor pick a different overload at compile time. A
 * new field needs its struct member, its visit call and the count at the end changed together.
 */
#pragma once

#include "settings/enums.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonvera::settings {

// The key under which a binding sits in AppSettings::bindings is separate from id; the types do
// not keep the two equal.
struct ShortcutBinding {
    std::string id;
    std::string name;
    std::string description;
    std::string default_binding;
    std::string current_binding;
    friend bool operator==(const ShortcutBinding &, const ShortcutBinding &) = default;
};

struct PostProcessProvider {
    std::string id;
    std::string label;
    std::string base_url;
    bool allow_base_url_edit = false;
    // None and an empty string are different values and compare unequal.
    std::optional<std::string> models_endpoint;
    bool supports_structured_output = false;
    PostProcessApiFormat api_format = PostProcessApiFormat::openai;
    friend bool operator==(const PostProcessProvider &, const PostProcessProvider &) = default;
};

struct LLMPrompt {
    std::string id;
    std::string name;
    std::string prompt;
    friend bool operator==(const LLMPrompt &, const LLMPrompt &) = default;
};

// Every user setting. Plain value: each reader and writer holds its own copy. The defaults here are the
// scalar ones; the composite ones come from default_settings().
struct AppSettings {
    std::uint32_t settings_schema_version = 2;
    // A std::map iterates in ascending key order, so the order of insertion affects neither output
    // nor comparison.
    std::map<std::string, ShortcutBinding> bindings;
    ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
    // Unsigned, like the other millisecond fields: subtracting a larger number wraps to a huge
    // value instead of going negative.
    std::uint64_t hold_threshold_ms = 300;
    bool audio_feedback = false;
    // The only 32-bit float here. Widened to 64 bits for the stored form, 0.1f becomes about
    // 0.100000001490116, while the answer form prints from the float itself. A non-finite value is
    // stored as null.
    float audio_feedback_volume = 1.0f;
    SoundTheme sound_theme = SoundTheme::marimba;
    bool start_hidden = false;
    bool autostart_enabled = false;
    bool update_checks_enabled = true;
    bool show_whats_new_on_update = true;
    std::string whats_new_last_seen_version;
    std::string selected_model;
    bool onboarding_completed = false;
    bool always_on_microphone = false;
    std::optional<std::string> selected_microphone;
    // Zero is a value of its own, distinct from none, so test has_value() and not the number.
    std::optional<std::uint16_t> selected_channel;
    std::optional<std::string> clamshell_microphone;
    std::optional<std::string> selected_output_device;
    bool translate_to_english = false;
    std::string selected_language = "auto";
    std::vector<std::string> spoken_languages;
    OverlayPosition overlay_position = OverlayPosition::bottom;
    bool debug_mode = false;
    LogLevel log_level = LogLevel::debug;
    std::vector<std::string> custom_words;
    ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::min5;
    // Already 64 bits wide, so unlike the volume it gains no extra digits when stored.
    double word_correction_threshold = 0.18;
    std::size_t history_limit = 5;
    RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::preserve_limit;
    PasteMethod paste_method = PasteMethod::ctrl_v;
    ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
    bool auto_submit = false;
    AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
    bool post_process_enabled = false;
    std::string post_process_provider_id = "openai";
    // Order counts in a vector: the same providers in another order make two settings unequal.
    // Nothing in the type prevents two providers with the same id.
    std::vector<PostProcessProvider> post_process_providers;
    // Held in clear text in memory. The stored form writes these as empty strings and the debug
    // text redacts them, but the answer form contains them in full, so take care where that one
    // goes.
    std::map<std::string, std::string> post_process_api_keys;
    std::map<std::string, std::string> post_process_models;
    std::vector<LLMPrompt> post_process_prompts;
    std::optional<std::string> post_process_selected_prompt_id;
    bool mute_while_recording = false;
    bool append_trailing_space = false;
    std::string app_language = "en";
    Theme theme = Theme::system;
    bool experimental_enabled = false;
    bool lazy_stream_close = false;
    KeyboardImplementation keyboard_implementation = KeyboardImplementation::tarvo_keys;
    bool show_tray_icon = true;
    std::uint64_t paste_delay_ms = 60;
    std::uint64_t paste_delay_after_ms = 60;
    bool reliable_paste = false;
    // The enumerator ends in an underscore because auto is a C++ keyword.
    TypingTool typing_tool = TypingTool::auto_;
    std::optional<std::string> external_script_path;
    bool filler_word_removal_enabled = true;
    // Has three cases: none, an empty list and a list with words. Code that tests only for
    // emptiness has to check for none first.
    std::optional<std::vector<std::string>> custom_filler_words;
    ChineseScript chinese_script = ChineseScript::as_transcribed;
    TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
    std::optional<std::string> transcribe_gpu_device;
    std::uint64_t extra_recording_buffer_ms = 0;
    bool vad_enabled = true;
    VadBackend vad_backend = VadBackend::silero;
    bool long_form_chunking = true;
    LanguageDetectionMode language_detection = LanguageDetectionMode::when_needed;
    std::uint32_t language_detection_window_secs = 5;
    OverlayStyle overlay_style = OverlayStyle::live;

    // Compares all fields, API keys included, so settings read back from the stored form differ
    // from the originals if a key was set. A NaN volume makes a value unequal even to itself.
    friend bool operator==(const AppSettings &, const AppSettings &) = default;
};

// Field tags for the two fields whose reading differs from their C++ type's.
struct WordSize {};  // "history_limit": read as "usize"
struct GpuDevice {}; // "transcribe_gpu_device": null, a string, or an older release's number

// Calls visit(key, field) for the 66 fields in declaration order, with a tag for the two special ones.
template <typename Settings, typename Visit> void for_each_field(Settings & s, Visit && visit) {
    // Settings is deduced as const or not from the argument, so the same list serves visitors that
    // read and visitors that assign. What visit returns is ignored: a visitor cannot stop the walk
    // and has to keep any failure in its own state. Since the field types differ, it must be
    // generic or overloaded for all of them.
    visit("settings_schema_version", s.settings_schema_version);
    visit("bindings", s.bindings);
    visit("shortcut_activation", s.shortcut_activation);
    visit("hold_threshold_ms", s.hold_threshold_ms);
    visit("audio_feedback", s.audio_feedback);
    visit("audio_feedback_volume", s.audio_feedback_volume);
    visit("sound_theme", s.sound_theme);
    visit("start_hidden", s.start_hidden);
    visit("autostart_enabled", s.autostart_enabled);
    visit("update_checks_enabled", s.update_checks_enabled);
    visit("show_whats_new_on_update", s.show_whats_new_on_update);
    visit("whats_new_last_seen_version", s.whats_new_last_seen_version);
    visit("selected_model", s.selected_model);
    visit("onboarding_completed", s.onboarding_completed);
    visit("always_on_microphone", s.always_on_microphone);
    visit("selected_microphone", s.selected_microphone);
    visit("selected_channel", s.selected_channel);
    visit("clamshell_microphone", s.clamshell_microphone);
    visit("selected_output_device", s.selected_output_device);
    visit("translate_to_english", s.translate_to_english);
    visit("selected_language", s.selected_language);
    visit("spoken_languages", s.spoken_languages);
    visit("overlay_position", s.overlay_position);
    visit("debug_mode", s.debug_mode);
    visit("log_level", s.log_level);
    visit("custom_words", s.custom_words);
    visit("model_unload_timeout", s.model_unload_timeout);
    visit("word_correction_threshold", s.word_correction_threshold);
    // On common 64-bit platforms std::size_t can be the same type as std::uint64_t, so without the
    // tag a visitor could not tell this field from hold_threshold_ms by type.
    visit("history_limit", s.history_limit, WordSize{});
    visit("recording_retention_period", s.recording_retention_period);
    visit("paste_method", s.paste_method);
    visit("clipboard_handling", s.clipboard_handling);
    visit("auto_submit", s.auto_submit);
    visit("auto_submit_key", s.auto_submit_key);
    visit("post_process_enabled", s.post_process_enabled);
    visit("post_process_provider_id", s.post_process_provider_id);
    visit("post_process_providers", s.post_process_providers);
    // Has the same type as post_process_models and no tag, so a visitor that treats API keys apart
    // must go by the key string.
    visit("post_process_api_keys", s.post_process_api_keys);
    visit("post_process_models", s.post_process_models);
    visit("post_process_prompts", s.post_process_prompts);
    visit("post_process_selected_prompt_id", s.post_process_selected_prompt_id);
    visit("mute_while_recording", s.mute_while_recording);
    visit("append_trailing_space", s.append_trailing_space);
    visit("app_language", s.app_language);
    visit("theme", s.theme);
    visit("experimental_enabled", s.experimental_enabled);
    visit("lazy_stream_close", s.lazy_stream_close);
    visit("keyboard_implementation", s.keyboard_implementation);
    visit("show_tray_icon", s.show_tray_icon);
    visit("paste_delay_ms", s.paste_delay_ms);
    visit("paste_delay_after_ms", s.paste_delay_after_ms);
    visit("reliable_paste", s.reliable_paste);
    visit("typing_tool", s.typing_tool);
    visit("external_script_path", s.external_script_path);
    visit("filler_word_removal_enabled", s.filler_word_removal_enabled);
    visit("custom_filler_words", s.custom_filler_words);
    visit("chinese_script", s.chinese_script);
    visit("transcribe_accelerator", s.transcribe_accelerator);
    // Shares its type with selected_microphone and other optional strings; the tag is what selects
    // the special reading.
    visit("transcribe_gpu_device", s.transcribe_gpu_device, GpuDevice{});
    visit("extra_recording_buffer_ms", s.extra_recording_buffer_ms);
    visit("vad_enabled", s.vad_enabled);
    visit("vad_backend", s.vad_backend);
    visit("long_form_chunking", s.long_form_chunking);
    visit("language_detection", s.language_detection);
    visit("language_detection_window_secs", s.language_detection_window_secs);
    visit("overlay_style", s.overlay_style);
}

// Must equal the number of visit calls above. A member added to the struct but not to the list
// still compiles and is compared, yet no visitor sees it.
inline constexpr std::size_t app_settings_field_count = 66;

} // namespace sonvera::settings
