#pragma once

// The options of one Whisper run: the caller's "WHRN" record (or its defaults), the checks made before a
// run, the temperature list, the transcript prefix and the previous-text prompt of a window.

#include "arch/whisper/whisper.h"

#include <cstdint>
#include <vector>

namespace murmex::whisper {

// The sampler seed when the caller gives 0: the same input gives the same text on every run.
inline constexpr uint32_t default_seed = 1463005566u;
// More attempts than this come only from a tiny increment, which would never reach the last temperature.
inline constexpr size_t max_temperatures = 101;

// The record of the run parameters, or the initialiser's defaults; 14 or 1 from the record check, 1 for
// options no run can honour (not finite, too many temperatures).
murmex_status read_run_ext(const murmex_run_params & params, murmex_whisper_run_ext & out);

// The first temperature, then steps of temperature_inc while they stay at most 1.0001.
std::vector<float> temperature_list(const murmex_whisper_run_ext & ext);

// floor(max_initial_timestamp / 0.02), at most the vocabulary size; -1 when unlimited.
int32_t max_initial_index(const murmex_whisper_run_ext & ext, int32_t vocab);

// The end-of-text id: the tokenizer's, or 50257 when it has none.
int32_t end_of_text_id(const WhisperModel & model);
// The start-of-previous id: the model's, else the vocabulary's "<|startofprev|>", else -1.
int32_t start_of_previous_id(const WhisperModel & model);

murmex_status check_run_params(murmex_session * session, const murmex_run_params & params);
murmex_status tokenize_prefix(const WhisperModel & model, const char * prefix, std::vector<int32_t> & out);

// The prompt tokens of the record, or its initial prompt encoded with one leading space; every id checked.
murmex_status initial_tokens(const WhisperModel & model, const murmex_whisper_run_ext & ext,
                             int32_t start_of_previous, std::vector<int32_t> & out);

// The previous-text tokens of a window, bound to one run.
struct ContextPrompt {
    const WhisperModel * model = nullptr;
    const murmex_run_params * params = nullptr;
    int32_t start_of_previous = -1;
    int32_t eot = 50257;
    std::vector<int32_t> initial;

    // The glossary prompt when the run carries vocabulary or a prompt, else the last `limit` initial tokens.
    murmex_status build(int limit, std::vector<int32_t> & out) const;
};

bool has_generic_prompting(const murmex_run_params & params);

} // namespace murmex::whisper
