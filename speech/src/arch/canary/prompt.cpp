/*
 * Turns the run parameters into the decoder's token prompt and checks that it fits the decoder
 * context. prepare_prompt does the whole job: it resolves the languages, maps them to token ids,
 * checks the translation pair, encodes the transcript prefix for the canary2 format, and builds
 * the prompt in the model's format. check_prefix walks a shorter path that computes the canary2
 * length without building the prompt. Both take their limit from decoder_context_limit, so the
 * early check and the real run agree on what fits. No state is kept between calls.
 */
#include "arch/canary/prompt.h"

#include "core/log.h"
#include "text/prompting.h"
#include "text/tokenizer.h"

#include <string>

namespace murmex::canary {
namespace {

// Length of the fixed list in build_prompt_canary2, without the extra leading piece of a single_sp
// model. It must change together with that list, because check_prefix adds it up instead of
// building the prompt.
constexpr int32_t prompt_tokens_canary2 = 9;

// Negative ids mark tokens the file does not have; one of them makes the whole prompt unusable.
bool all_present(const std::vector<int32_t> & ids) {
    for (const int32_t id : ids) {
        if (id < 0) {
            return false;
        }
    }
    return true;
}

murmex_status does_not_fit(int64_t needed, int64_t limit) {
    return log_fail(
        MURMEX_STATUS_INVALID_ARGUMENT,
        "canary run: a %lld-token decoder prompt does not fit the %lld-token decoder context; shorten "
        "the transcript prefix or raise murmex_session_params.n_ctx",
        static_cast<long long>(needed), static_cast<long long>(limit));
}

} // namespace

// NULL parameters give "en" to "en", no translation and PNC on. A target_language without task 1
// is ignored; task 1 without a target keeps the source, so "de" alone becomes the pair "de>de".
RunLanguages resolve_languages(const murmex_run_params * params) {
    RunLanguages r;
    r.source = params != nullptr && params->language != nullptr ? params->language : "en";
    r.translate = params != nullptr && params->task == 1;
    r.target = r.translate && params->target_language != nullptr ? params->target_language : r.source;
    r.pnc = !(params != nullptr && params->pnc == 1);
    return r;
}

int32_t lang_token_id(const HParams & hp, const char * code) {
    if (code == nullptr) {
        return -1;
    }
    // lang_id_codes and lang_ids are parallel tables: the index found in one is used in the other.
    // The first match wins.
    for (size_t i = 0; i < hp.lang_id_codes.size(); ++i) {
        if (hp.lang_id_codes[i] == code) {
            return hp.lang_ids[i];
        }
    }
    return -1;
}

bool translation_pair_allowed(const HParams & hp, const char * source, const char * target) {
    // A model that lists no pairs restricts nothing, so even an empty code passes here. With a
    // list, the pair must match an entry exactly, such as "en>de"; the reverse direction needs its
    // own entry.
    if (hp.translation_pairs.empty()) {
        return true;
    }
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') {
        return false;
    }
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string & p : hp.translation_pairs) {
        if (p == pair) {
            return true;
        }
    }
    return false;
}

murmex_status tokenize_prefix(const Tokenizer & tokenizer, const HParams & hp, const char * prefix,
                              const char * code, std::vector<int32_t> & out) {
    // Cleared before any return, so a missing prefix gives OK with no tokens and a rejected one
    // leaves nothing from an earlier call.
    out.clear();
    if (prefix == nullptr || *prefix == '\0') {
        return MURMEX_STATUS_OK;
    }
    if (const murmex_status s = reject_control_tokens(tokenizer, prefix, "prefix"); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (hp.single_sp) {
        return tokenizer.encode_unigram(prefix, out, 0, -1, false);
    }
    // Each language owns one contiguous id range. An offset of 3000 with a size of 1000 encodes
    // within 3000 up to, but not including, 4000. The scan does not stop at a match, so the last
    // entry for a code decides.
    int64_t first = -1;
    int64_t size = 0;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        if (code != nullptr && hp.lang_codes[i] == code) {
            first = hp.lang_offsets[i];
            size = hp.lang_sizes[i];
        }
    }
    if (first < 0) {
        return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                        "canary run: no tokenizer for prefix language '%s'", code != nullptr ? code : "");
    }
    // The load checked first + size against the vocabulary.
    return tokenizer.encode_unigram(prefix, out, static_cast<int32_t>(first),
                                    static_cast<int32_t>(first + size), false);
}

std::vector<int32_t> build_prompt_canary2(const Tokenizer & tokenizer, const HParams & hp, int32_t source,
                                          int32_t target, bool pnc, const std::vector<int32_t> & prefix) {
    const SpecialIds & s = hp.special;
    std::vector<int32_t> prompt;
    if (hp.single_sp) {
        // The bytes are U+2581, SentencePiece's word-boundary mark. This piece makes the part
        // before the prefix ten tokens long instead of nine, which check_prefix and run both count
        // on.
        prompt.push_back(tokenizer.piece_to_id("\xE2\x96\x81"));
    }
    const std::vector<int32_t> fixed = {s.startofcontext,
                                        s.startoftranscript,
                                        tokenizer.piece_to_id("<|emo:undefined|>"),
                                        source,
                                        target,
                                        pnc ? s.pnc : s.nopnc,
                                        s.noitn,
                                        s.notimestamp,
                                        s.nodiarize};
    prompt.insert(prompt.end(), fixed.begin(), fixed.end());
    // Checked before the prefix is added, so it covers the boundary piece, the language ids and
    // the special tokens. An empty result is the failure signal that prepare_prompt tests.
    if (!all_present(prompt)) {
        return {};
    }
    prompt.insert(prompt.end(), prefix.begin(), prefix.end());
    return prompt;
}

std::vector<int32_t> build_prompt_canary(const HParams & hp, int32_t source, int32_t target,
                                         const char * task_word, bool pnc) {
    const SpecialIds & s = hp.special;
    // Differing language ids also count as translation, whatever the task word says. Without a
    // translate token the prompt falls back to transcribe, and the target slot still carries the
    // requested language.
    const bool translating = std::string(task_word) == "translate" || source != target;
    const int32_t task = translating && s.translate >= 0 ? s.translate : s.transcribe;
    std::vector<int32_t> prompt = {s.startoftranscript, source, task, target, pnc ? s.pnc : s.nopnc};
    return all_present(prompt) ? prompt : std::vector<int32_t>{};
}

// An n_ctx of zero or less means no session limit, and a missing table size counts as 1024. With a
// table of 1024, an n_ctx of 448 gives 448 and an n_ctx of 2048 gives 1024.
int64_t decoder_context_limit(int32_t n_ctx, int32_t max_position) {
    if (max_position < 1) {
        max_position = 1024;
    }
    return n_ctx > 0 && n_ctx < max_position ? n_ctx : max_position;
}

murmex_status check_prefix(const Tokenizer & tokenizer, const HParams & hp, int32_t n_ctx,
                           const murmex_run_params * params) {
    if (params == nullptr || params->prefix == nullptr || hp.prompt_format != "canary2") {
        return MURMEX_STATUS_OK;
    }
    // The prefix is encoded in the target language because it is the start of the output text, not
    // of the speech. prepare_prompt makes the same choice.
    const RunLanguages r = resolve_languages(params);
    std::vector<int32_t> ids;
    if (const murmex_status s = tokenize_prefix(tokenizer, hp, params->prefix, r.target.c_str(), ids);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // A single_sp model with a 20-token prefix needs 9 + 1 + 20 = 30 positions; a limit of exactly
    // 30 still passes.
    const int64_t needed = prompt_tokens_canary2 + (hp.single_sp ? 1 : 0) + static_cast<int64_t>(ids.size());
    const int64_t limit = decoder_context_limit(n_ctx, hp.max_position);
    return needed > limit ? does_not_fit(needed, limit) : MURMEX_STATUS_OK;
}

// The prompt is empty after every failure: it is cleared on entry, filled only once the language
// checks have passed, and cleared again when it is too long.
murmex_status prepare_prompt(const Tokenizer & tokenizer, const HParams & hp, int32_t n_ctx,
                             const murmex_run_params * params, std::vector<int32_t> & prompt) {
    prompt.clear();
    const RunLanguages r = resolve_languages(params);
    const int32_t source = lang_token_id(hp, r.source.c_str());
    if (source < 0) {
        return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                        "canary run: source language '%s' has no token id (model supports %zu langs)",
                        r.source.c_str(), hp.lang_id_codes.size());
    }
    const int32_t target = lang_token_id(hp, r.target.c_str());
    if (target < 0) {
        return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                        "canary run: target language '%s' has no token id (model supports %zu langs)",
                        r.target.c_str(), hp.lang_id_codes.size());
    }
    if (r.translate && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str())) {
        return log_fail(MURMEX_STATUS_UNSUPPORTED_LANGUAGE,
                        "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                        r.target.c_str());
    }
    if (hp.prompt_format == "canary2") {
        std::vector<int32_t> prefix;
        const char * text = params != nullptr ? params->prefix : nullptr;
        if (const murmex_status s = tokenize_prefix(tokenizer, hp, text, r.target.c_str(), prefix);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        prompt = build_prompt_canary2(tokenizer, hp, source, target, r.pnc, prefix);
    } else if (hp.prompt_format == "canary") {
        prompt = build_prompt_canary(hp, source, target, r.task_word(), r.pnc);
    }
    // Reached with an empty prompt both when a needed token is missing and when prompt_format is
    // neither of the two known names.
    if (prompt.empty()) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                        hp.prompt_format.c_str());
    }
    const int64_t limit = decoder_context_limit(n_ctx, hp.max_position);
    if (static_cast<int64_t>(prompt.size()) > limit) {
        const auto needed = static_cast<int64_t>(prompt.size());
        prompt.clear();
        return does_not_fit(needed, limit);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary
