// Records and enumerations that commands answer with, owned by the subsystems behind them.

#include "command_descriptions/builders.h"

namespace sonvera::command_descriptions {

using namespace build;

// Types refer to each other by name, so one may be used before it is added: `HistoryEntry` names
// `LanguageSource`, which follows it. The vector is built anew at each call and belongs to the
// caller.
std::vector<NamedType> record_types() {
    std::vector<NamedType> t;
    // The nullable fields are still required: the key is there and holds null when there is no
    // value. This record is the answer of `transcribe_file`, a part of each history page and the
    // payload of the added and updated events, so a changed field reaches all of them.
    t.push_back(record(
        "HistoryEntry",
        {field("id", i64), field("file_name", str), field("timestamp", i64), field("saved", boolean),
         field("title", str), field("transcription_text", str), field("post_processed_text", nullable(str)),
         field("post_process_prompt", nullable(str)), field("post_process_requested", boolean),
         field("source_name", nullable(str),
               "The name of the file this entry was transcribed from; `None` for a\ndictation."),
         field("language", nullable(str), "The language it was transcribed in, when known."),
         field("language_source", nullable(ref("LanguageSource")),
               "How that language was chosen; `None` before it was recorded.")}));
    // Written without a tag and without fields, so a value is a bare string such as "detected".
    t.push_back(enumeration(
        "LanguageSource",
        {Variant{"selected", {},
                 "The person picked it, or it is the only language of theirs the model\nsupports."},
         Variant{"model", {}, "The model decides: its own detection, or its only language."},
         Variant{"detected", {}, "Tarvo's detector picked it."},
         Variant{"fallback", {},
                 "Tarvo had to pick without detecting (too little speech, detection\n"
                 "failed or unavailable, or Auto can't work for these languages)."}},
        "How a transcription's language was chosen."));
    // Only a flag tells whether more entries exist; there is no total count to work out a number
    // of pages from.
    t.push_back(record("PaginatedHistory", {field("entries", list_of(ref("HistoryEntry"))), field("has_more", boolean)}));
    // `download_unavailable` is a plain string, not an enumeration, so its possible values are
    // listed only in the doc. Keep that list in step when a reason is added.
    t.push_back(record(
        "ModelInfo",
        {field("id", str), field("name", str), field("description", str), field("filename", str),
         field("source", ref("ModelSource")), field("size_mb", u64), field("is_downloaded", boolean),
         field("is_downloading", boolean), field("partial_size", u64), field("accuracy_score", f32),
         field("speed_score", f32), field("supports_translation", boolean), field("is_recommended", boolean),
         field("supported_languages", list_of(str)), field("supports_language_selection", boolean),
         field("is_custom", boolean), field("supports_streaming", boolean),
         field("supports_language_detection", boolean),
         field("download_unavailable", nullable(str),
               "Why the catalog cannot download this model: \"maker-not-found\", \"gated\",\n"
               "\"files-unknown\", \"no-converter\" or \"not-on-hub\"; `None` when it can.")}));
    // Without a tag, a variant with fields is an object under its own name, as in `{"HuggingFace":
    // {"repo_id": "...", "revision": "..."}}`, while `Local` is just the string "Local". Readers
    // have to handle both shapes. The capital letters are part of the names.
    t.push_back(enumeration(
        "ModelSource",
        {Variant{"Url",
                 {field("url", str),
                  field("sha256", nullable(str), "Expected SHA-256 for integrity verification; `None` skips it.")},
                 "A direct HTTP download from a URL."},
         Variant{"HuggingFace",
                 {field("repo_id", str), field("revision", str)},
                 "A file in a Hugging Face Hub repository, fetched into the shared HF cache so other tools\n"
                 "reuse it; the file is the model's `filename`."},
         Variant{"Local", {},
                 "Already present on disk — a user-provided custom model, or one discovered\n"
                 "in a shared cache. Nothing to download."}},
        "Where a model comes from and how Tarvo obtains it — the routing discriminant\n"
        "for downloading and on-disk resolution."));
    // The `id` is a string, as is the `model_id` that `delete_retired_model` takes.
    t.push_back(record("RetiredModel",
                       {field("id", str), field("name", str), field("size_mb", u64), field("replacement_repo", str)},
                       "A retired ONNX model found on disk."));
    // `typing_road` is null when there is no road, and `typing_lacks` then holds the reasons. That
    // list isn't nullable, so with nothing to report it is empty.
    t.push_back(record("DesktopRoads",
                       {field("wayland", boolean), field("compositor", str), field("typing_road", nullable(str)),
                        field("typing_lacks", list_of(str)), field("shortcuts_through_portal", boolean),
                        field("shortcuts_refusal", nullable(str)), field("tray_icon_shown", boolean)},
                       "Which roads the text and the shortcuts take in this desktop session: the typing\n"
                       "road in use (or, on Wayland, what the session lacks for one), whether the\n"
                       "shortcuts go through the desktop portal, the portal's last refusal, and whether\n"
                       "a tray host shows the tray icon."));
    t.push_back(record("StartUpNotice", {field("kind", ref("StartUpNoticeKind")), field("kept_as", str)},
                       "A file the start-up could not read, kept aside under `kept_as`."));
    // The variant texts continue the doc of `StartUpNotice`: each says which file was kept aside
    // and what took its place.
    t.push_back(
        enumeration("StartUpNoticeKind",
                    {Variant{"history_database_kept", {}, "The history database; a new one was started."},
                     Variant{"settings_file_kept", {}, "The settings file; the defaults were restored."},
                     Variant{"settings_file_repaired", {},
                             "The damaged settings file; what could be read was kept, the rest restored."}}));
    // Two separate fields: the type itself doesn't promise that `current_model` is set whenever
    // `is_loaded` is true, so check for null.
    t.push_back(record("ModelLoadStatus", {field("is_loaded", boolean), field("current_model", nullable(str))}));
    // Both lists are required, so a build or machine without GPU devices is described by an empty
    // `gpu_devices`.
    t.push_back(record("AvailableAccelerators",
                       {field("transcribe", list_of(str)), field("gpu_devices", list_of(ref("GpuDeviceOption")))}));
    t.push_back(record("GpuDeviceOption", {field("id", str), field("name", str), field("total_vram_mb", usize)}));
    // Both this type and the reason inside it use `kind` as tag. They don't clash, because the
    // reason is an object of its own: `{"kind": "auto_unavailable", "language": "en", "reason":
    // {"kind": "no_match"}}`. The field with the language to use is called `fallback` in
    // `detector_missing` and `language` in the other variants that have one.
    t.push_back(enumeration(
        "LanguageStatus",
        {Variant{"selected", {field("language", str)}, "The language they picked."},
         Variant{"auto", {}, "Decided per transcription: the model's own detection, or Tarvo's."},
         Variant{"detector_missing", {field("fallback", str)},
                 "Auto needs Tarvo's detector, which isn't downloaded; `fallback` (the\n"
                 "first preferred language) is used until it is."},
         Variant{"auto_unavailable", {field("language", str), field("reason", ref("AutoUnavailableReason"))},
                 "Auto can't work here; `language` is used instead."}},
        "What the language picker shows: the language a transcription will run in,\n"
        "or Auto when it's decided per transcription. Derived from [`plan`], so it\n"
        "can't disagree with what transcription does.",
        "kind"));
    // The tag makes each reason an object, even those without fields, so `undetectable` can carry
    // its list without giving the type two shapes.
    t.push_back(enumeration(
        "AutoUnavailableReason",
        {Variant{"one_language", {}, "Only one of their languages (or only one at all) fits the model."},
         Variant{"undetectable", {field("languages", list_of(str))},
                 "The detector can't identify these spoken languages."},
         Variant{"no_match", {}, "None of their languages fit the model."}},
        {}, "kind"));
    // `index` is a string despite its name, so don't calculate with it or compare it as a number.
    t.push_back(record("AudioDevice", {field("index", str), field("name", str), field("is_default", boolean)}));
    t.push_back(record("CustomSounds", {field("start", boolean), field("stop", boolean)}));
    // The four access fields share one type with a third value, "unknown", so anything other than
    // "denied" doesn't yet mean allowed.
    t.push_back(record("WindowsMicrophonePermissionStatus",
                       {field("supported", boolean), field("overall_access", ref("PermissionAccess")),
                        field("device_access", ref("PermissionAccess")), field("app_access", ref("PermissionAccess")),
                        field("desktop_app_access", ref("PermissionAccess"))}));
    t.push_back(unit_enumeration("PermissionAccess", {"allowed", "denied", "unknown"}));
    // The commands that answer with this are fallible themselves, so a failure can arrive in two
    // ways: as the command's error, or as a normal answer with `success` false and a text in
    // `error`. Callers have to check both.
    t.push_back(record("BindingResponse", {field("success", boolean), field("binding", nullable(ref("ShortcutBinding"))),
                                           field("error", nullable(str))}));
    // `reset_bindings` is required, so it is an empty list when no binding had to be reset.
    t.push_back(record(
        "ImplementationChangeResult",
        {field("success", boolean),
         field("reset_bindings", list_of(str), "List of binding IDs that were reset to defaults due to incompatibility")},
        "Result of changing keyboard implementation"));
    // The two culprit fields are nullable separately, so a process id may come without a name. The
    // three binding lists hold ids only.
    t.push_back(record(
        "SecureInputStatus",
        {field("enabled", boolean, "Secure input is currently enabled (live check)"),
         field("sustained", boolean,
               "Enabled continuously long enough to be considered stuck (not just a\n"
               "password field gaining momentary focus)"),
         field("culprit_pid", nullable(i32)), field("culprit_name", nullable(str)),
         field("fallback_active", boolean, "Carbon fallback registrations are currently active"),
         field("covered_bindings", list_of(str), "Binding ids shadow-registered with identical semantics"),
         field("degraded_bindings", list_of(str), "Side-specific binding ids widened to match either side while shadowed"),
         field("uncovered_bindings", list_of(str),
               "Binding ids that cannot fire at all (e.g. fn+key, registration failure)"),
         field("recorder_blocked", boolean,
               "The user tried to record a shortcut while secure input was active.\n"
               "Treated as user impact even when every binding is covered, so the\n"
               "warning banner appears and explains why recording refused.")}));
    // The report gives its duration in milliseconds, but `run_keyboard_diagnostic` takes seconds:
    // a run of 5 seconds is about 5000 here.
    t.push_back(record("KeyboardDiagnosticReport",
                       {field("secure_input_enabled", boolean), field("culprit_pid", nullable(i32)),
                        field("culprit_name", nullable(str)),
                        field("key_down", u32, "Counts only — key identity is deliberately never captured."),
                        field("key_up", u32), field("flags_changed", u32), field("mouse", u32),
                        field("duration_ms", u32)}));
    return t;
}

}  // namespace sonvera::command_descriptions
