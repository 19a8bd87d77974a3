#pragma once
// The small text steps around a rewrite: the prompt template, the answer's reasoning block and
// zero-width characters.

#include <string>
#include <string_view>

namespace sonvera::actions {

inline constexpr std::string_view output_placeholder = "${output}";

// Every occurrence of `pattern` replaced, scanning from the start without overlaps.
std::string str_replace(std::string_view text, std::string_view pattern, std::string_view replacement);

// The prompt without its placeholders, trimmed.
std::string system_prompt_from_template(std::string_view prompt);

// The answer without one reasoning block ("<think>...</think>") at its very start.
std::string strip_think_tags(std::string_view answer);

// Without U+200B, U+200C, U+200D and U+FEFF.
std::string remove_zero_width_chars(std::string_view text);

// Unicode white space trimmed from both ends, or from the start only.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_unicode_start(std::string_view text);

} // namespace sonvera::actions
