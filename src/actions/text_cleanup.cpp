/*
 * Trims, cuts and replaces text as UTF-8 bytes, without decoding it to code points. The trimming
 * functions ask a helper for the byte length of one white-space character at an end and repeat
 * until it reports 0. Prompt and answer cleaning are built on these and on str_replace.
 */
#include "actions/text_cleanup.h"

#include <array>

namespace sonvera::actions {
namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> white_space{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// None of these counts as white space in the table above, so trimming leaves them and stops at
// them.
constexpr std::array<std::string_view, 4> zero_width{"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D",
                                                     "\xEF\xBB\xBF"};

// Returns bytes, not characters: 1 for a tab, 3 for U+3000. Zero means that none was found, which
// also ends the caller's loop on empty text.
std::size_t leading_space(std::string_view text) {
    for (auto space : white_space)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

std::size_t trailing_space(std::string_view text) {
    for (auto space : white_space)
        if (text.ends_with(space))
            return space.size();
    return 0;
}

} // namespace

std::string str_replace(std::string_view text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern would be found at the same place again and again, and the loop below would
    // not end.
    if (pattern.empty())
        return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        // Continues behind the match in the input, so a replacement that contains the pattern is
        // not expanded again.
        from = at + pattern.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string system_prompt_from_template(std::string_view prompt) {
    const std::string removed = str_replace(prompt, output_placeholder, "");
    return std::string(trim_unicode(removed));
}

std::string_view trim_unicode_start(std::string_view text) {
    while (const auto n = leading_space(text))
        text.remove_prefix(n);
    return text;
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_unicode_start(text);
    while (const auto n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

std::string strip_think_tags(std::string_view answer) {
    constexpr std::string_view open = "<think>", close = "</think>";
    const std::string_view trimmed = trim_unicode_start(answer);
    // From here on, both early returns give back the answer itself and not the trimmed view, so
    // its leading white space survives.
    if (!trimmed.starts_with(open))
        return std::string(answer);
    const std::string_view rest = trimmed.substr(open.size());
    // The first closing tag ends the block, even if another opening tag stands before it.
    const auto end = rest.find(close);
    if (end == std::string_view::npos)
        return std::string(answer);
    return std::string(trim_unicode_start(rest.substr(end + close.size())));
}

std::string remove_zero_width_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Moves by a whole mark or by one byte. A mark matches only as its full three-byte sequence,
    // so other characters that share its first byte are copied unchanged.
    for (std::size_t i = 0; i < text.size();) {
        bool skipped = false;
        for (auto mark : zero_width)
            if (text.substr(i).starts_with(mark)) {
                i += mark.size();
                skipped = true;
                break;
            }
        if (!skipped)
            out += text[i++];
    }
    return out;
}

} // namespace sonvera::actions
