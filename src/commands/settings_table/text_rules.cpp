/*
 * Holds the rules for text that reaches the setting commands: turning a name into an enum value
 * with a fallback, trimming white space, and checking the path of an external script. The first
 * two accept whatever they get, while the script check returns an error text at the first
 * condition that fails. Trimming rests on a small UTF-8 decoder, since some white space takes two
 * or three bytes.
 */
#include "commands/settings_table/text_rules.h"

#include "commands/settings_table/log.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace sonvera::commands {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at `at` and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    // Without the cast, bytes from 0x80 up could be negative and would fail the range tests below.
    // The caller must pass a position inside the text.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the text is shortened, so no byte past the end is read.
    length = std::min(length, text.size() - at);
    // The shifted mask strips the length bits from the lead byte. For C2 A0 the length is 2, C2 &
    // 1F gives 2, and (2 << 6) | 20 gives A0, the no-break space.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {c, length};
}

} // namespace

template <class E> E lenient_choice(std::string_view text, E fallback, std::string_view warning) {
    if (auto named = settings::from_name<E>(text))
        return *named;
    // The warning is a format string known only at run time, and the unknown text is its single
    // argument.
    target_log(settings_commands_target).warn(fmt::runtime(warning), text);
    return fallback;
}

// The template body is visible only here, so each enum used from another source file needs its own
// line in this list, or linking fails.
template settings::SoundTheme lenient_choice(std::string_view, settings::SoundTheme, std::string_view);
template settings::Theme lenient_choice(std::string_view, settings::Theme, std::string_view);
template settings::OverlayPosition lenient_choice(std::string_view, settings::OverlayPosition,
                                                  std::string_view);
template settings::OverlayStyle lenient_choice(std::string_view, settings::OverlayStyle, std::string_view);
template settings::PasteMethod lenient_choice(std::string_view, settings::PasteMethod, std::string_view);
template settings::TypingTool lenient_choice(std::string_view, settings::TypingTool, std::string_view);
template settings::ClipboardHandling lenient_choice(std::string_view, settings::ClipboardHandling,
                                                    std::string_view);
template settings::AutoSubmitKey lenient_choice(std::string_view, settings::AutoSubmitKey, std::string_view);

std::string trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_at(text, begin);
        if (!is_white_space(c))
            break;
        begin += length;
    }
    // The decoder only runs forward, so the end is found by remembering where the last other
    // character stopped. For " a b " begin is 1 and end goes to 2, then 4, which leaves "a b".
    // Text of white space alone leaves end at begin and gives an empty string.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        auto [c, length] = decode_at(text, at);
        at += length;
        if (!is_white_space(c))
            end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

std::expected<void, std::string> check_external_script(const std::string & path) {
    const std::filesystem::path script(path);
    if (!script.is_absolute())
        return std::unexpected(
            fmt::format("The external script must be given by an absolute path: {}", path));
    std::error_code error;
    // With the error_code overload a missing or unreadable path gives false instead of an
    // exception, so it gets this same message. Symbolic links are followed.
    if (!std::filesystem::is_regular_file(script, error))
        return std::unexpected(fmt::format("The external script is not a file: {}", path));
    // access returns 0 when permission is granted, and it checks for the real user ID, not the
    // effective one.
    if (::access(script.c_str(), X_OK) != 0)
        return std::unexpected(fmt::format("The external script is not executable: {}", path));
    return {};
}

} // namespace sonvera::commands
