/*
 * Builds the token sequence given to the decoder and turns the generated tokens back into text and
 * a language code. language_hint_tokens and context_prompt_tokens each produce an id list, and
 * build_prompt sets these around the audio placeholders. The language table is used in both
 * directions, from code to name for the hint and from name to code for the transcript. The same
 * two marker strings serve writing and parsing, so the hint and extract_transcript must change
 * together.
 */
#include "arch/qwen3_asr/prompt.h"

#include "core/log.h"
#include "text/prompting.h"
#include "text/tokenizer.h"

#include <cstring>

namespace murmex::qwen3_asr {
namespace {

constexpr const char * asr_text = "<asr_text>";
// The trailing space is part of the marker: the hint appends the name directly to it, and the
// parser takes the name from right behind it.
constexpr const char * language_marker = "language ";

} // namespace

// Keep the number of rows equal to language_count. A missing row would be filled with null
// pointers, which the comparisons below would then read.
const Language languages[language_count] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

// The result points into the static table, so the caller does not own it. Null is tested first
// because strcmp must not receive it.
const char * language_name(const char * code) {
    if (code == nullptr) {
        return nullptr;
    }
    for (const Language & l : languages) {
        if (std::strcmp(l.code, code) == 0) {
            return l.name;
        }
    }
    return nullptr;
}

const char * language_code(const std::string & name) {
    for (const Language & l : languages) {
        if (name == l.name) {
            return l.code;
        }
    }
    return nullptr;
}

// For "en" this encodes "language English" and appends the id of <asr_text>, so generation
// continues directly with the transcript. An empty or null language is an error here, so a caller
// without a hint must not call it. On each failure out is left empty.
murmex_status language_hint_tokens(const Tokenizer & tokenizer, const char * language,
                                   std::vector<int32_t> & out) {
    out.clear();
    if (language == nullptr || language[0] == '\0') {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const char * name = language_name(language);
    if (name == nullptr) {
        log(MURMEX_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tokenizer.can_encode()) {
        log(MURMEX_LOG_ERROR,
            "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Looked up before encoding, so a missing marker fails with out still empty. It is appended as
    // an id, which keeps it one token however the tokenizer would split the text.
    const int32_t marker = tokenizer.piece_to_id(asr_text);
    if (marker < 0) {
        log(MURMEX_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s = tokenizer.encode(std::string(language_marker) + name, out);
        s != MURMEX_STATUS_OK) {
        out.clear();
        return s;
    }
    out.push_back(marker);
    return MURMEX_STATUS_OK;
}

// The vocabulary terms come first and the free prompt text second, both fitted into one budget; a
// negative budget counts as 0. Null params give an empty context and succeed.
murmex_status context_prompt_tokens(const Tokenizer & tokenizer, const murmex_run_params * params,
                                    int32_t budget, std::vector<int32_t> & out) {
    out.clear();
    if (params == nullptr) {
        return MURMEX_STATUS_OK;
    }
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    std::string text = params->prompt != nullptr ? params->prompt : "";
    // Keeps the text from running into the last term when the id lists are joined: "Bar" followed
    // by "hello" reads "Bar hello".
    if (!terms.empty() && !text.empty()) {
        text = " " + text;
    }
    const TermListFormat format{"", " ", ""};
    FittedPrompt fitted;
    if (const murmex_status s = fit_prompt_budget(tokenizer, terms, format, text, budget < 0 ? 0 : budget,
                                                  "qwen3_asr run", fitted);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    out = std::move(fitted.vocabulary_ids);
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return MURMEX_STATUS_OK;
}

// The fixed parts are 3 + 5 + 1 + 1 + 5 = 15 tokens, which must stay equal to fixed_prompt_tokens.
// With 2 context tokens and 3 audio tokens the placeholders are at 11, 12 and 13, and the prompt
// has 20 tokens without a hint.
void build_prompt(const QwenAsrHParams & hp, const ChatTemplateIds & ids, int32_t n_audio,
                  const std::vector<int32_t> & context, const std::vector<int32_t> * hint,
                  std::vector<int32_t> & tokens, std::vector<int64_t> & placeholders) {
    tokens.clear();
    placeholders.clear();
    tokens.reserve(static_cast<size_t>(fixed_prompt_tokens) + context.size() + static_cast<size_t>(n_audio) +
                   (hint != nullptr ? hint->size() : 0));
    tokens.insert(tokens.end(), {ids.im_start, ids.system, ids.newline});
    tokens.insert(tokens.end(), context.begin(), context.end());
    tokens.insert(tokens.end(), {ids.im_end, ids.newline, ids.im_start, ids.user, ids.newline});
    tokens.push_back(hp.audio_start_token_id);
    for (int32_t i = 0; i < n_audio; ++i) {
        // The position is recorded before the push, so it is the index of the placeholder itself.
        placeholders.push_back(static_cast<int64_t>(tokens.size()));
        tokens.push_back(hp.audio_token_id);
    }
    tokens.push_back(hp.audio_end_token_id);
    tokens.insert(tokens.end(), {ids.im_end, ids.newline, ids.im_start, ids.assistant, ids.newline});
    if (hint != nullptr) {
        tokens.insert(tokens.end(), hint->begin(), hint->end());
    }
}

Transcript extract_transcript(const Tokenizer & tokenizer, const std::vector<int32_t> & tokens, int32_t eos,
                              bool hinted) {
    Transcript t;
    size_t count = tokens.size();
    // Only one closing eos is dropped; without one, as when generation stops at its budget, all
    // tokens are decoded.
    if (count > 0 && tokens[count - 1] == eos) {
        --count;
    }
    t.raw = tokenizer.decode(tokens.data(), static_cast<int32_t>(count));
    const size_t marker = t.raw.find(asr_text);
    // No marker means the whole output is the transcript, with no language reported.
    if (marker == std::string::npos) {
        t.text = t.raw;
        return t;
    }
    if (!hinted) {
        const size_t named = t.raw.find(language_marker);
        // A "language " found after the marker belongs to the spoken text and is ignored. Since
        // the phrase cannot overlap the marker, first never exceeds marker and the length below
        // cannot wrap.
        if (named != std::string::npos && named < marker) {
            const size_t first = named + std::strlen(language_marker);
            std::string name = t.raw.substr(first, marker - first);
            // The table is matched exactly, so trailing blanks would make a known name fail.
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
                name.pop_back();
            }
            if (const char * code = language_code(name); code != nullptr) {
                t.language = code;
            }
        }
    }
    // In "language English<asr_text>hello" the name spans 9 to 16, giving "en", and the text
    // starts at 16 + 10 = 26. A name not in the table leaves language empty but the prefix is
    // still cut off.
    t.text = t.raw.substr(marker + std::strlen(asr_text));
    return t;
}

} // namespace murmex::qwen3_asr
