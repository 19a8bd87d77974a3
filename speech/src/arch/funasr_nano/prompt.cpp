/*
 * Builds the token sequence for one transcription. The prompt is first assembled as plain text,
 * with the chat markers written out, and then scanned: text between markers goes through the
 * tokenizer, while the markers become the ids looked up at load time. The audio part is only
 * reserved, as a run of placeholder ids between prefix and suffix, and prefix_len tells the caller
 * where that run begins. The hot-word text has to be fitted to the token budget beforehand,
 * because the builder inserts it as given.
 */
#include "arch/funasr_nano/prompt.h"

namespace murmex::funasr_nano {
namespace {

const char * const system_and_user =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
const char * const assistant_header = "<|im_end|>\n<|im_start|>assistant\n";
const char * const instruction_with_language = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90";
const char * const instruction = "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99";
const char * const no_normalisation =
    "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
const char * const closing_colon = "\xEF\xBC\x9A";

// Appends to out. The tokenizer writes into a temporary list, so a failed call adds nothing to
// out.
murmex_status encode_plain(const Tokenizer & tokenizer, const std::string & text,
                           std::vector<int32_t> & out) {
    if (text.empty()) {
        return MURMEX_STATUS_OK;
    }
    std::vector<int32_t> ids;
    if (const murmex_status s = tokenizer.encode(text, ids); s != MURMEX_STATUS_OK) {
        return s;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return MURMEX_STATUS_OK;
}

} // namespace

const TermListFormat & hot_word_format() {
    static const TermListFormat format{
        "\xE8\xAF\xB7\xE7\xBB\x93\xE5\x90\x88\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF"
        "\xBC\x8C"
        "\xE6\x9B\xB4\xE5\x8A\xA0\xE5\x87\x86\xE7\xA1\xAE\xE5\x9C\xB0\xE5\xAE\x8C\xE6\x88\x90\xE8\xAF\xAD\xE9"
        "\x9F\xB3"
        "\xE8\xBD\xAC\xE5\x86\x99\xE4\xBB\xBB\xE5\x8A\xA1\xE3\x80\x82\xE5\xA6\x82\xE6\x9E\x9C\xE6\xB2\xA1\xE6"
        "\x9C\x89"
        "\xE7\x9B\xB8\xE5\x85\xB3\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x8C\xE6\x88\x91\xE4\xBB\xAC\xE4\xBC\x9A\xE7"
        "\x95\x99"
        "\xE7\xA9\xBA\xE3\x80\x82\n\n\n**"
        "\xE4\xB8\x8A\xE4\xB8\x8B\xE6\x96\x87\xE4\xBF\xA1\xE6\x81\xAF\xEF\xBC\x9A**"
        "\n\n\n\xE7\x83\xAD\xE8\xAF\x8D\xE5\x88\x97\xE8\xA1\xA8\xEF\xBC\x9A[",
        ", ", "]\n"};
    return format;
}

// The budget is counted in tokens and passed on unchanged. run() has already taken its audio
// positions off it; run_batch() fits one list for the whole batch and checks the audio of each
// utterance later.
murmex_status build_vocabulary_prompt(const Tokenizer & tokenizer, const murmex_run_params * params,
                                      int32_t budget, const char * tag, FittedPrompt & out) {
    return fit_prompt_budget(tokenizer, collect_vocabulary_terms(params), hot_word_format(), std::string(),
                             budget, tag, out);
}

murmex_status encode_chat_text(const Tokenizer & tokenizer, const ChatIds & ids, const std::string & text,
                               std::vector<int32_t> & out) {
    static const std::string start = "<|im_start|>";
    static const std::string end = "<|im_end|>";
    size_t cursor = 0;
    while (true) {
        const size_t at_start = text.find(start, cursor);
        const size_t at_end = text.find(end, cursor);
        if (at_start == std::string::npos && at_end == std::string::npos) {
            return encode_plain(tokenizer, text.substr(cursor), out);
        }
        // npos is the largest size_t, so a marker that was not found compares as later than one
        // that was. In "a<|im_end|>b" at_start is npos and at_end is 1: "a" is encoded, im_end is
        // pushed, the cursor moves to 1 + 10 = 11, and the next pass encodes "b".
        const bool is_start = at_start < at_end;
        const size_t at = is_start ? at_start : at_end;
        if (const murmex_status s = encode_plain(tokenizer, text.substr(cursor, at - cursor), out);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        out.push_back(is_start ? ids.im_start : ids.im_end);
        cursor = at + (is_start ? start.size() : end.size());
    }
}

murmex_status build_prompt_tokens(const Tokenizer & tokenizer, const ChatIds & ids,
                                  const std::string & hot_words, const char * language, bool itn_on,
                                  int32_t n_audio, std::vector<int32_t> & out, int32_t & prefix_len) {
    // The outputs are reset first, so a vector can be reused between calls and a refused language
    // leaves it empty.
    out.clear();
    prefix_len = 0;
    const bool has_language = language != nullptr && language[0] != '\0';
    // The language goes into the text as it is: a control piece in it would become a control token.
    if (has_language) {
        if (const murmex_status s = reject_control_tokens(tokenizer, language, "funasr_nano language");
            s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    std::string text = system_and_user + hot_words;
    text += has_language ? std::string(instruction_with_language) + language : std::string(instruction);
    if (!itn_on) {
        text += no_normalisation;
    }
    text += closing_colon;
    if (const murmex_status s = encode_chat_text(tokenizer, ids, text, out); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Must be taken before the placeholders go in, since it marks the first audio position. With
    // 30 prefix tokens, 50 audio tokens and 6 suffix tokens, the audio occupies positions 30 to 79
    // of 86.
    prefix_len = static_cast<int32_t>(out.size());
    // A negative count is clamped to 0, because casting it to size_t would ask for a huge
    // insertion.
    out.insert(out.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), 0);
    return encode_chat_text(tokenizer, ids, assistant_header, out);
}

} // namespace murmex::funasr_nano
