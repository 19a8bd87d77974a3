#pragma once

// The decoder prompt of a run: languages and task from the run parameters, the language and pair checks,
// the transcript prefix in its language's sub-vocabulary, and the two prompt formats.

#include "arch/canary/hparams.h"
#include "murmex.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex {
class Tokenizer;
}

namespace murmex::canary {

struct RunLanguages {
    std::string source;
    std::string target;
    bool translate = false;
    bool pnc = true;
    const char * task_word() const { return translate ? "translate" : "asr"; }
};

// Source "en" unless given; the target only when translating; PNC unless turned off.
RunLanguages resolve_languages(const murmex_run_params * params);

// The token of `code` in the language-id table, -1 for NULL or an unknown code.
int32_t lang_token_id(const HParams & hp, const char * code);
bool translation_pair_allowed(const HParams & hp, const char * source, const char * target);

// The prefix in `code`'s sub-vocabulary (the whole vocabulary with one SentencePiece model).
murmex_status tokenize_prefix(const Tokenizer & tokenizer, const HParams & hp, const char * prefix,
                              const char * code, std::vector<int32_t> & out);

// Empty when a token the format needs is missing.
std::vector<int32_t> build_prompt_canary2(const Tokenizer & tokenizer, const HParams & hp, int32_t source,
                                          int32_t target, bool pnc, const std::vector<int32_t> & prefix);
std::vector<int32_t> build_prompt_canary(const HParams & hp, int32_t source, int32_t target,
                                         const char * task_word, bool pnc);

// Self-attention positions of one sequence: the session's n_ctx when it is below the table, else the table.
int64_t decoder_context_limit(int32_t n_ctx, int32_t max_position);

// The run-parameter check: a canary2 prefix must tokenise and its prompt fit the decoder context.
murmex_status check_prefix(const Tokenizer & tokenizer, const HParams & hp, int32_t n_ctx,
                           const murmex_run_params * params);

// The single run's prompt, with the language, pair and length checks.
murmex_status prepare_prompt(const Tokenizer & tokenizer, const HParams & hp, int32_t n_ctx,
                             const murmex_run_params * params, std::vector<int32_t> & prompt);

} // namespace murmex::canary
