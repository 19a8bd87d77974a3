#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::audio_toolkit {

struct TokenAffixes {
    std::string_view leading;  // characters before the first letter or digit
    std::string_view trailing; // characters after the last letter or digit
};

// Letters and digits only, lowercased by the full Unicode mapping.
std::string normalize_for_matching(std::string_view text);
TokenAffixes split_token_affixes(std::string_view word);
// The forms a custom word is compared under ("AT&T" -> "att", "atandt"); none for non-ASCII words.
std::vector<std::string> custom_word_keys(std::string_view word);

std::string american_soundex(std::string_view ascii_letters);
std::size_t levenshtein_distance(std::string_view a, std::string_view b);

// Replaces phrases of one to three words that look or sound like a custom word by that word.
std::string correct_custom_words(std::string_view text, std::span<const std::string> custom_words,
                                 double threshold);

} // namespace sonvera::audio_toolkit
