#pragma once

#include "json/error.h"
#include "json/value.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace sonvera::settings {

enum class ShortcutActivation : std::uint8_t { toggle, push_to_talk, hold_or_toggle };
enum class SoundTheme : std::uint8_t { marimba, pop, custom };
enum class OverlayPosition : std::uint8_t { top, bottom };
enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };
enum class ModelUnloadTimeout : std::uint8_t { never, immediately, min2, min5, min10, min15, hour1, sec15 };
enum class RecordingRetentionPeriod : std::uint8_t { never, preserve_limit, days3, weeks2, months3 };
enum class PasteMethod : std::uint8_t { ctrl_v, direct, none, shift_insert, ctrl_shift_v, external_script };
enum class ClipboardHandling : std::uint8_t { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey : std::uint8_t { enter, ctrl_enter, cmd_enter };
enum class PostProcessApiFormat : std::uint8_t { openai, anthropic };
enum class Theme : std::uint8_t { system, light, dark };
enum class KeyboardImplementation : std::uint8_t { os_shortcuts, tarvo_keys };
enum class TypingTool : std::uint8_t { auto_, wtype, kwtype, dotool, ydotool, xdotool };
enum class ChineseScript : std::uint8_t { as_transcribed, simplified, traditional_tw, traditional_hk };
enum class TranscribeAcceleratorSetting : std::uint8_t { auto_, cpu, gpu };
enum class VadBackend : std::uint8_t { silero, earshot };
enum class LanguageDetectionMode : std::uint8_t { when_needed, always };
enum class OverlayStyle : std::uint8_t { none, minimal, live };

// The names of one enumeration: JSON and debug name per variant in declaration order, and the names a
// reader accepts (legacy ones included) in the order error texts list them, each with its variant.
template <typename E, std::size_t N, std::size_t A = N> struct EnumNames {
    std::array<std::string_view, N> json;
    std::array<std::string_view, N> debug;
    std::array<std::string_view, A> accepted;
    std::array<E, A> accepted_as;
};

template <typename E> std::string_view json_name(E value);
template <typename E> std::string_view debug_name(E value);
// A name as the reader accepts it (legacy names included); none for another text.
template <typename E> std::optional<E> from_name(std::string_view name);
// The enumeration's JSON reading: a name, or an object whose one member is a name holding null.
template <typename E> std::expected<E, json::Error> read_enum(const json::Value & v);
// "unknown variant `{}`, expected ..." for this enumeration.
template <typename E> json::Error unknown_name(std::string_view name);

std::expected<ChineseScript, json::Error> chinese_script_from_name(std::string_view name);
std::expected<ModelUnloadTimeout, json::Error> model_unload_timeout_from_json(std::string_view name);
std::expected<OverlayPosition, json::Error> overlay_position_from_json(std::string_view name);
// Letter case does not count ("WARN" is warn).
std::expected<LogLevel, json::Error> log_level_from_json(std::string_view name);
// The "log_level" field: a name in any case, or 1 to 5 for trace to error.
std::expected<LogLevel, json::Error> log_level_from_value(const json::Value & v);

} // namespace sonvera::settings
