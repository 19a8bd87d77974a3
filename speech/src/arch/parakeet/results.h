#pragma once

// Offline-run helpers: decoded tokens to session results, prompt selection, subsampled lengths and
// the host-side masks and tables the encoder graph takes as inputs.

#include "arch/parakeet/hparams.h"
#include "murmex.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace murmex {
class Tokenizer;
}

namespace murmex::parakeet {

struct ParakeetSession;
struct ParakeetModel;

void build_offline_results(ParakeetSession & session, const ParakeetModel & model,
                           const murmex_run_params * params);

bool is_locale_tag_token(const Tokenizer & tokenizer, int32_t id);
int32_t prompt_id_for_language(const ModelHParams & hp, const char * language);
bool build_prompt_onehot(std::vector<float> & out, int32_t n_prompts, int32_t n_frames, int32_t batch,
                         const std::vector<int32_t> & ids);
// Input length, then after each of the three stride-2 stages.
std::array<int32_t, 4> subsampled_lengths(const ModelHParams & hp, int64_t n_samples, int32_t n_mel_frames);
void fill_chunk_window_mask(std::vector<float> & mask, int64_t n_frames, int64_t chunk, int64_t left_chunks);
std::string collapse_spaces(const std::string & text);

} // namespace murmex::parakeet
