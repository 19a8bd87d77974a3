/*
 * Translates the settings enumerations to and from their JSON and debug names. One constant table
 * per enumeration drives the work: writing indexes it by the enumerator's number, while reading
 * finds a position among the accepted names and takes the variant stored at that same position,
 * which lets a legacy name map to a current variant. The generic functions are explicitly
 * instantiated here because the header only declares them. The plain functions at the end share
 * the same lookup and error text, and log levels add case folding and numeric input on top.
 */
#include "settings/enums.h"

#include "json/decode.h"

#include <algorithm>
#include <string>

namespace sonvera::settings {
namespace {

using SA = ShortcutActivation;
using CS = ChineseScript;

// The primary template holds nullptr, so an enumeration without its own specialisation fails to
// compile at the first access to a member such as .json, instead of yielding wrong names at run
// time.
template <typename E> constexpr auto table = nullptr;

// Position is the contract in these tables: entry i of the first two lists names the enumerator
// whose value is i, and entry i of accepted belongs to entry i of accepted_as. The compiler
// rejects a list with too many entries, but a short one is silently padded, with empty names or
// with the variant numbered 0.
template <>
constexpr auto table<ShortcutActivation> =
    EnumNames<SA, 3>{{"toggle", "push_to_talk", "hold_or_toggle"},
                     {"Toggle", "PushToTalk", "HoldOrToggle"},
                     {"toggle", "push_to_talk", "hold_or_toggle"},
                     {SA::toggle, SA::push_to_talk, SA::hold_or_toggle}};
template <>
constexpr auto table<SoundTheme> =
    EnumNames<SoundTheme, 3>{{"marimba", "pop", "custom"},
                             {"Marimba", "Pop", "Custom"},
                             {"marimba", "pop", "custom"},
                             {SoundTheme::marimba, SoundTheme::pop, SoundTheme::custom}};
// Two variants but three accepted names: "none" sits at accepted position 2 and reads as bottom.
// The json list has no such name, so a value read from "none" is written back as "bottom".
template <>
constexpr auto table<OverlayPosition> = EnumNames<OverlayPosition, 2, 3>{
    {"top", "bottom"},
    {"Top", "Bottom"},
    {"top", "bottom", "none"},
    {OverlayPosition::top, OverlayPosition::bottom, OverlayPosition::bottom}};
// The order matters beyond the names here, because log_level_from_value turns the numbers 1 to 5
// into these variants by arithmetic on the enumerator value.
template <>
constexpr auto table<LogLevel> = EnumNames<LogLevel, 5>{
    {"trace", "debug", "info", "warn", "error"},
    {"Trace", "Debug", "Info", "Warn", "Error"},
    {"trace", "debug", "info", "warn", "error"},
    {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}};
// The entries follow the enumerator values, not the durations, which is why sec15 comes last.
// Moving "sec15" to the front of the json list would make never, value 0, be written as "sec15".
template <>
constexpr auto table<ModelUnloadTimeout> = EnumNames<ModelUnloadTimeout, 8>{
    {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"},
    {"Never", "Immediately", "Min2", "Min5", "Min10", "Min15", "Hour1", "Sec15"},
    {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"},
    {ModelUnloadTimeout::never, ModelUnloadTimeout::immediately, ModelUnloadTimeout::min2,
     ModelUnloadTimeout::min5, ModelUnloadTimeout::min10, ModelUnloadTimeout::min15,
     ModelUnloadTimeout::hour1, ModelUnloadTimeout::sec15}};
template <>
constexpr auto table<RecordingRetentionPeriod> = EnumNames<RecordingRetentionPeriod, 5>{
    {"never", "preserve_limit", "days3", "weeks2", "months3"},
    {"Never", "PreserveLimit", "Days3", "Weeks2", "Months3"},
    {"never", "preserve_limit", "days3", "weeks2", "months3"},
    {RecordingRetentionPeriod::never, RecordingRetentionPeriod::preserve_limit,
     RecordingRetentionPeriod::days3, RecordingRetentionPeriod::weeks2, RecordingRetentionPeriod::months3}};
template <>
constexpr auto table<PasteMethod> = EnumNames<PasteMethod, 6>{
    {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"},
    {"CtrlV", "Direct", "None", "ShiftInsert", "CtrlShiftV", "ExternalScript"},
    {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"},
    {PasteMethod::ctrl_v, PasteMethod::direct, PasteMethod::none, PasteMethod::shift_insert,
     PasteMethod::ctrl_shift_v, PasteMethod::external_script}};
template <>
constexpr auto table<ClipboardHandling> =
    EnumNames<ClipboardHandling, 2>{{"dont_modify", "copy_to_clipboard"},
                                    {"DontModify", "CopyToClipboard"},
                                    {"dont_modify", "copy_to_clipboard"},
                                    {ClipboardHandling::dont_modify, ClipboardHandling::copy_to_clipboard}};
template <>
constexpr auto table<AutoSubmitKey> =
    EnumNames<AutoSubmitKey, 3>{{"enter", "ctrl_enter", "cmd_enter"},
                                {"Enter", "CtrlEnter", "CmdEnter"},
                                {"enter", "ctrl_enter", "cmd_enter"},
                                {AutoSubmitKey::enter, AutoSubmitKey::ctrl_enter, AutoSubmitKey::cmd_enter}};
template <>
constexpr auto table<PostProcessApiFormat> =
    EnumNames<PostProcessApiFormat, 2>{{"openai", "anthropic"},
                                       {"OpenAi", "Anthropic"},
                                       {"openai", "anthropic"},
                                       {PostProcessApiFormat::openai, PostProcessApiFormat::anthropic}};
template <>
constexpr auto table<Theme> = EnumNames<Theme, 3>{{"system", "light", "dark"},
                                                  {"System", "Light", "Dark"},
                                                  {"system", "light", "dark"},
                                                  {Theme::system, Theme::light, Theme::dark}};
template <>
constexpr auto table<KeyboardImplementation> = EnumNames<KeyboardImplementation, 2>{
    {"os_shortcuts", "tarvo_keys"},
    {"OsShortcuts", "TarvoKeys"},
    {"os_shortcuts", "tarvo_keys"},
    {KeyboardImplementation::os_shortcuts, KeyboardImplementation::tarvo_keys}};
// The enumerator is auto_ because auto is a C++ keyword; its JSON name has no underscore.
template <>
constexpr auto table<TypingTool> =
    EnumNames<TypingTool, 6>{{"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"},
                             {"Auto", "Wtype", "Kwtype", "Dotool", "Ydotool", "Xdotool"},
                             {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"},
                             {TypingTool::auto_, TypingTool::wtype, TypingTool::kwtype, TypingTool::dotool,
                              TypingTool::ydotool, TypingTool::xdotool}};
// The extra accepted name "traditional" reads as traditional_tw and shifts the names after it:
// "traditional_hk" is at accepted position 4 while its enumerator has the value 3. An accepted
// position must therefore go through accepted_as and can't be cast to the enumeration.
template <>
constexpr auto table<ChineseScript> = EnumNames<ChineseScript, 4, 5>{
    {"as_transcribed", "simplified", "traditional_tw", "traditional_hk"},
    {"AsTranscribed", "Simplified", "TraditionalTw", "TraditionalHk"},
    {"as_transcribed", "simplified", "traditional", "traditional_tw", "traditional_hk"},
    {CS::as_transcribed, CS::simplified, CS::traditional_tw, CS::traditional_tw, CS::traditional_hk}};
template <>
constexpr auto table<TranscribeAcceleratorSetting> = EnumNames<TranscribeAcceleratorSetting, 3>{
    {"auto", "cpu", "gpu"},
    {"Auto", "Cpu", "Gpu"},
    {"auto", "cpu", "gpu"},
    {TranscribeAcceleratorSetting::auto_, TranscribeAcceleratorSetting::cpu,
     TranscribeAcceleratorSetting::gpu}};
template <>
constexpr auto table<VadBackend> = EnumNames<VadBackend, 2>{{"silero", "earshot"},
                                                            {"Silero", "Earshot"},
                                                            {"silero", "earshot"},
                                                            {VadBackend::silero, VadBackend::earshot}};
template <>
constexpr auto table<LanguageDetectionMode> =
    EnumNames<LanguageDetectionMode, 2>{{"when_needed", "always"},
                                        {"WhenNeeded", "Always"},
                                        {"when_needed", "always"},
                                        {LanguageDetectionMode::when_needed, LanguageDetectionMode::always}};
template <>
constexpr auto table<OverlayStyle> =
    EnumNames<OverlayStyle, 3>{{"none", "minimal", "live"},
                               {"None", "Minimal", "Live"},
                               {"none", "minimal", "live"},
                               {OverlayStyle::none, OverlayStyle::minimal, OverlayStyle::live}};

} // namespace

// There is no range check, so the value must be a declared enumerator. The returned view points at
// a string literal and stays valid for the whole run of the program.
template <typename E> std::string_view json_name(E value) {
    return table<E>.json[static_cast<std::size_t>(value)];
}

template <typename E> std::string_view debug_name(E value) {
    return table<E>.debug[static_cast<std::size_t>(value)];
}

// Compares whole names byte by byte, so case counts: "top" is found and "Top" is not. Callers that
// want to ignore case must fold the text first, as log_level_from_json does.
template <typename E> std::optional<E> from_name(std::string_view name) {
    const auto & names = table<E>.accepted;
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    return table<E>.accepted_as[static_cast<std::size_t>(found - names.begin())];
}

// Hands over the accepted list rather than the json list, so the names offered in the error
// include the legacy ones.
template <typename E> json::Error unknown_name(std::string_view name) {
    return json::unknown_variant(name, table<E>.accepted);
}

template <typename E> std::expected<E, json::Error> read_enum(const json::Value & v) {
    auto index = json::read_unit_variant(v, table<E>.accepted);
    if (!index)
        return std::unexpected(index.error());
    // The index counts accepted names, not variants. For ChineseScript, "traditional_tw" gives
    // index 3, and accepted_as[3] is traditional_tw, whose own value is 2.
    return table<E>.accepted_as[*index];
}

// The template bodies are visible only in this source file, so other files can link only against
// the instances made here. A new enumeration needs both a table above and a line in the list
// below; without the line, its callers elsewhere fail at link time.
#define SONVERA_SETTINGS_ENUM(E)                                                                             \
    template std::string_view json_name<E>(E);                                                               \
    template std::string_view debug_name<E>(E);                                                              \
    template std::optional<E> from_name<E>(std::string_view);                                                \
    template json::Error unknown_name<E>(std::string_view);                                                  \
    template std::expected<E, json::Error> read_enum<E>(const json::Value &);
SONVERA_SETTINGS_ENUM(ShortcutActivation)
SONVERA_SETTINGS_ENUM(SoundTheme)
SONVERA_SETTINGS_ENUM(OverlayPosition)
SONVERA_SETTINGS_ENUM(LogLevel)
SONVERA_SETTINGS_ENUM(ModelUnloadTimeout)
SONVERA_SETTINGS_ENUM(RecordingRetentionPeriod)
SONVERA_SETTINGS_ENUM(PasteMethod)
SONVERA_SETTINGS_ENUM(ClipboardHandling)
SONVERA_SETTINGS_ENUM(AutoSubmitKey)
SONVERA_SETTINGS_ENUM(PostProcessApiFormat)
SONVERA_SETTINGS_ENUM(Theme)
SONVERA_SETTINGS_ENUM(KeyboardImplementation)
SONVERA_SETTINGS_ENUM(TypingTool)
SONVERA_SETTINGS_ENUM(ChineseScript)
SONVERA_SETTINGS_ENUM(TranscribeAcceleratorSetting)
SONVERA_SETTINGS_ENUM(VadBackend)
SONVERA_SETTINGS_ENUM(LanguageDetectionMode)
SONVERA_SETTINGS_ENUM(OverlayStyle)
#undef SONVERA_SETTINGS_ENUM

namespace {
// Turns the empty result of from_name into an error that quotes the rejected name, for callers
// that hold plain text rather than a JSON value.
template <typename E> std::expected<E, json::Error> by_name(std::string_view name) {
    if (auto v = from_name<E>(name))
        return *v;
    return std::unexpected(unknown_name<E>(name));
}
} // namespace

std::expected<ChineseScript, json::Error> chinese_script_from_name(std::string_view name) {
    return by_name<ChineseScript>(name);
}

std::expected<ModelUnloadTimeout, json::Error> model_unload_timeout_from_json(std::string_view name) {
    return by_name<ModelUnloadTimeout>(name);
}

// Legacy names count here too, so "none" gives bottom rather than an error.
std::expected<OverlayPosition, json::Error> overlay_position_from_json(std::string_view name) {
    return by_name<OverlayPosition>(name);
}

std::expected<LogLevel, json::Error> log_level_from_json(std::string_view name) {
    // Only ASCII letters can lower-case into these ASCII names, so ASCII lower-casing matches them all.
    std::string lower(name);
    // Folding by hand keeps the result independent of the C locale, and bytes outside A to Z,
    // including those of multi-byte UTF-8 characters, pass through unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (auto v = from_name<LogLevel>(lower))
        return *v;
    // The error gets the text as it was given, not the folded copy, so "LOUD" is reported as
    // "LOUD".
    return std::unexpected(unknown_name<LogLevel>(name));
}

std::expected<LogLevel, json::Error> log_level_from_value(const json::Value & v) {
    constexpr std::string_view expected = "a string or integer representing log level";
    if (v.is_string())
        return log_level_from_json(v.as_string());
    if (v.kind() == json::Kind::unsigned_integer) {
        std::uint64_t n = v.as_unsigned();
        // Numbers start at 1 and enumerators at 0, hence the subtraction: 1 gives trace (0) and 5
        // gives error (4). The range check must come first, since 0 would wrap around and 6 would
        // name no variant.
        if (n >= 1 && n <= 5)
            return static_cast<LogLevel>(n - 1);
        return std::unexpected(json::invalid_value(v, "1-5"));
    }
    // Reached by kinds other than strings and unsigned integers, among them the object form that
    // read_enum takes.
    return std::unexpected(json::invalid_type(v, expected));
}

} // namespace sonvera::settings
