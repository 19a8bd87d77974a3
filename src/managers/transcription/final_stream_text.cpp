#include "managers/transcription/final_stream_text.h"

#include "audio_toolkit/chunking/unspaced_script.h"
#include "audio_toolkit/text/unicode.h"

#include <vector>

namespace sonvera::transcription {
namespace {

// A word of a text, as byte offsets: a run of characters between white space, where each character of a
// script written without spaces is a word of its own.
struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool unspaced = false;
};

std::vector<Word> words_of(std::string_view text) {
    std::vector<Word> words;
    bool inside = false;
    for (const audio_toolkit::CodePoint & point : audio_toolkit::decode_utf8(text)) {
        const std::size_t end = point.offset + point.length;
        if (audio_toolkit::is_white_space(point.value)) {
            inside = false;
        } else if (audio_toolkit::is_unspaced_script_char(point.value)) {
            words.push_back({point.offset, end, true});
            inside = false;
        } else if (inside) {
            words.back().end = end;
        } else {
            words.push_back({point.offset, end, false});
            inside = true;
        }
    }
    return words;
}

std::string_view slice(std::string_view text, const Word & word) {
    return text.substr(word.begin, word.end - word.begin);
}

} // namespace

std::string final_stream_text(std::string_view committed, std::string_view full) {
    if (full.starts_with(committed))
        return std::string(full);
    const std::vector<Word> said = words_of(committed);
    const std::vector<Word> final_words = words_of(full);
    std::string text(committed);
    if (final_words.size() < said.size())
        return text;
    // The committed text ends on a word (not on white space), which may or may not be the whole word.
    const bool ends_on_word = !said.empty() && said.back().end == committed.size();
    std::size_t rest = 0; // where the final pass's text past the committed words starts
    if (!said.empty()) {
        const Word & aligned = final_words[said.size() - 1];
        const std::string_view last = slice(committed, said.back());
        const std::string_view spelled = slice(full, aligned);
        if (ends_on_word && !said.back().unspaced && spelled.size() > last.size() &&
            spelled.starts_with(last)) {
            text.append(full.substr(aligned.begin + last.size()));
            return text;
        }
        rest = aligned.end;
    }
    if (final_words.size() == said.size())
        return text; // nothing but white space follows
    const Word & next = final_words[said.size()];
    if (!ends_on_word) {
        rest = next.begin; // the committed text already ends in white space
    } else if (next.begin == rest && !said.back().unspaced && !next.unspaced) {
        text += ' '; // the final pass wrote these two words without a space between them
    }
    text.append(full.substr(rest));
    return text;
}

} // namespace sonvera::transcription
