#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace sonvera::audio_toolkit {

// One hesitation word as a case-insensitive whole-word pattern, taking one ',' or '.' after it.
struct FillerPattern {
    std::shared_ptr<const re2::RE2> word;
};

// The built-in hesitation words for a language code (common words first), by its primary subtag.
std::vector<std::string_view> builtin_filler_words(std::optional<std::string_view> language);

void push_filler_pattern(std::vector<FillerPattern> & patterns, std::string_view word);
std::vector<FillerPattern> compile_custom_filler_patterns(std::span<const std::string> words);

// Appends `piece`, raising its first letter or digit when a capital is pending.
void append_with_pending_capital(std::string & out, std::string_view piece, bool & capital_pending);

std::string remove_filler_words(std::string_view text, std::span<const FillerPattern> patterns);

// A run of three or more equal words (ignoring case) keeps only its first word.
std::string collapse_repeated_words(std::string_view text);

} // namespace sonvera::audio_toolkit
