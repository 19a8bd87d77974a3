// The prompt: the file's prefix tokens, one placeholder per audio token with the elapsed seconds spelled in
// digit tokens every few seconds, and the file's suffix, or a suffix rebuilt with the caller's hot words.
#include "arch/moss/model.h"

#include "text/prompting.h"

#include <cmath>
#include <string>

namespace murmex::moss {
namespace {

// Assembles the decoder's token sequence and records which of its slots receive audio embeddings.
// build_audio_span lays out the audio part with positions relative to its own start, and
// build_prompt sets it between prefix and suffix and shifts those positions to match.
// build_vocabulary_suffix prepares a suffix that build_prompt can take in place of the stock one.
constexpr const char * english_label = " Hotwords: ";
constexpr const char * chinese_label = "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";

// A UTF-8 lead byte of the common CJK ideographs before the last two bytes.
bool looks_chinese(const std::string & text) {
    if (text.size() < 3) {
        return false;
    }
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Lead bytes E4 to E9 span U+4000 to U+9FFF. ASCII and continuation bytes lie below that
        // range, so in valid UTF-8 a single match is enough.
        if (b >= 0xE4 && b <= 0xE9) {
            return true;
        }
    }
    return false;
}

} // namespace

// Emits exactly t_enc placeholders however many digits are mixed in; positions[k] is the index in
// tokens of the k-th one.
void build_audio_span(const MossHParams & hp, int t_enc, std::vector<int32_t> & tokens,
                      std::vector<int32_t> & positions) {
    tokens.clear();
    positions.clear();
    if (t_enc < 1) {
        return;
    }
    const auto placeholders = [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            positions.push_back(static_cast<int32_t>(tokens.size()));
            tokens.push_back(hp.audio_token_id);
        }
    };
    const int64_t every = hp.time_marker_every_seconds;
    const double rate = static_cast<double>(hp.audio_tokens_per_second);
    // Truncated to whole tokens: at 12.5 tokens per second and a marker every 5 seconds this is
    // 62. With t_enc 130 the span is 62 placeholders, "5", 62 more, "1" "0", then the last 6. A
    // rate of zero gives 0 here and so never reaches the division below.
    const int64_t per_interval = every >= 1 ? static_cast<int64_t>(std::trunc(rate * static_cast<double>(every))) : 0;
    int64_t emitted = 0;
    if (hp.enable_time_marker && every >= 1 && per_interval >= 1) {
        const auto seconds = static_cast<int64_t>(std::trunc(static_cast<double>(t_enc) / rate));
        for (int64_t c = every; c <= seconds; c += every) {
            const int64_t target = (c / every) * per_interval;
            placeholders(target - emitted);
            emitted = target;
            for (const char digit : std::to_string(c)) {
                tokens.push_back(hp.digit_tokens[static_cast<size_t>(digit - '0')]);
            }
        }
    }
    placeholders(int64_t{t_enc} - emitted);
}

void build_prompt(const MossHParams & hp, int t_enc, std::vector<int32_t> & prompt, std::vector<int32_t> & positions,
                  const std::vector<int32_t> * replacement_suffix) {
    std::vector<int32_t> span;
    build_audio_span(hp, t_enc, span, positions);
    const auto shift = static_cast<int32_t>(hp.prompt_prefix.size());
    // The prefix comes first in the prompt, so its length turns span indices into prompt indices.
    for (int32_t & p : positions) {
        p += shift;
    }
    prompt = hp.prompt_prefix;
    prompt.insert(prompt.end(), span.begin(), span.end());
    const std::vector<int32_t> & suffix = replacement_suffix != nullptr ? *replacement_suffix : hp.prompt_suffix;
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
}

murmex_status build_vocabulary_suffix(const MossModel & model, const murmex_run_params * params, int32_t budget,
                                      std::vector<int32_t> & suffix, int32_t & used) {
    const MossHParams & hp = model.hparams;
    // The stock suffix is the answer whenever no term is given or none fits.
    suffix = hp.prompt_suffix;
    used = 0;
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    if (terms.empty()) {
        return MURMEX_STATUS_OK;
    }
    const TermListFormat format{looks_chinese(hp.prompt_instruction) ? chinese_label : english_label, ", ", ""};
    FittedPrompt fitted;
    if (const murmex_status s = fit_prompt_budget(model.vocab, terms, format, "", budget, "moss run", fitted);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Counts only the fitted terms and context, not the instruction that is encoded with them
    // below.
    used = static_cast<int32_t>(fitted.vocabulary_ids.size() + fitted.context_ids.size());
    if (fitted.kept_terms == 0) {
        return MURMEX_STATUS_OK;
    }
    std::vector<int32_t> ids;
    // Encoded as one string, so the tokenizer sees the joint between instruction and terms.
    if (const murmex_status s = model.vocab.encode(hp.prompt_instruction + fitted.vocabulary_text, ids);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    suffix = hp.instruction_head;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.insert(suffix.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moss
