#pragma once

// The single-pass run and what the long-form and batch runs share with it: decoding an encoder output
// into results, the scheduler and compute context of a session, and the encoder graph's host inputs.

#include "arch/parakeet/graphs.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/segmenter.h"
#include "core/dump.h"

#include <array>
#include <cstdint>
#include <vector>

namespace murmex::parakeet {

inline constexpr size_t encoder_context_bytes = 4194304;

// One speaker's steering of an offline pass. Masked mode silences the mel frames where the speaker is
// quiet; supervised mode hands the probabilities to the encoder's speaker kernels and keeps `frames`.
struct SpeakerInput {
    uint8_t mode = 1; // 0 masked, 1 supervised
    float threshold = 0.5f;
    float floor = -16.6355f;
    std::vector<float> probs;      // one per encoder frame
    std::vector<float> background; // other speakers' activity, one per encoder frame
    std::vector<int32_t> frames;   // encoder frames a supervised pass keeps
};

inline constexpr uint8_t speaker_masked = 0;
inline constexpr uint8_t speaker_supervised = 1;

murmex_status run_single(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                         const murmex_run_params * params, const SpeakerInput * speaker = nullptr);

// Masked mode on a band-major mel of n_frames frames: exact zeros take the floor, frames whose encoder
// frame is quiet (or past the probabilities) become 0.
void mask_mel_for_speaker(std::vector<float> & mel, int n_mels, int n_frames, int subsampling,
                          const SpeakerInput & speaker);

// The host vector of a speaker-mask input of `inputs` entries over `n_sub` pre-encoded frames: the
// probabilities right-aligned into n_sub entries of `pad`, then gathered through `frames` when given.
std::vector<float> speaker_mask_values(const std::vector<float> & probs, float pad, int64_t n_sub,
                                       const std::vector<int32_t> & frames, int64_t inputs);

// Decodes frames x d floats with the model's head and builds the session results. `batch_index` >= 0
// names the dump after the utterance of a batch; a null `dump_name` dumps as "dec.enc_out".
murmex_status decode_encoder_output(ParakeetSession & s, const ParakeetModel & m,
                                    const murmex_run_params * params, const float * enc, int n_frames, int d,
                                    int batch_index, const char * dump_name);

// Creates the session's scheduler over the model's back ends when it has none; logs `failure` on error.
murmex_status ensure_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * failure);

// Frees the previous compute context and makes a fresh metadata-only one; false without memory.
bool reset_compute_context(ParakeetSession & s, size_t bytes);

// Calls `build(positions)` to fill `g` with a fresh compute context, given the session's projected
// positions unless tensors are dumped. When the graph wants projected positions the session lacks, they are
// projected (the time added to `projection_us`) and the graph is built again; without them it projects its
// own.
template <class Build>
bool build_with_positions(ParakeetSession & s, const ParakeetModel & m, EncoderGraph & g,
                          int64_t & projection_us, Build build) {
    const ProjectedPositions * positions = dump_enabled() ? nullptr : &s.positions.view;
    if (!reset_compute_context(s, encoder_context_bytes)) {
        return false;
    }
    build(g, positions);
    if (g.graph == nullptr || g.positions_wanted <= 0) {
        return true;
    }
    const int64_t start = ggml_time_us();
    const bool covered = cover_positions(s, m, g.positions_wanted, g.positions_scale);
    projection_us += ggml_time_us() - start;
    if (!reset_compute_context(s, encoder_context_bytes)) {
        return false;
    }
    build(g, covered ? positions : nullptr);
    return true;
}

// The block attention precision for the session's kv_type.
int32_t attention_precision(int32_t kv_type);

// Row b of each of the given masks opens its first min(open[b], width) entries.
void upload_row_masks(ggml_tensor * mask, const std::vector<int32_t> & open);

// The length masks of a batch (one utterance for a single run): key padding, validity and the
// pre-encoder's stage masks. Returns the valid encoder frames of each utterance.
std::vector<int32_t> upload_length_masks(const EncoderGraph & g,
                                         const std::vector<std::array<int32_t, 4>> & lengths,
                                         const std::vector<int32_t> & mel_frames, int64_t n_frames);

void upload_positions(ParakeetSession & s, const EncoderGraph & g, const ModelHParams & hp);
void upload_chunk_mask(const EncoderGraph & g, const ModelHParams & hp);

// One scan block through the VAD head: the planner's scan. A block under min_scan_samples counts as
// speech without running the head.
struct VadScanner {
    ParakeetSession & s;
    const ParakeetModel & m;
    const float * samples;
    SegmenterConfig config;
    int blocks = 0;           // blocks the head ran on
    std::vector<float> probs; // every kept frame probability, block after block
    std::vector<float> mel;

    murmex_status operator()(int64_t first, int64_t count, std::vector<Interval> & out);
};

// Plans long audio with the VAD head. `probs` collects every scanned frame's probability and `blocks`
// counts the blocks the head ran on (both may be null).
murmex_status plan_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                            int64_t n_samples, std::vector<Piece> & plan, std::vector<float> * probs,
                            int * blocks);

murmex_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                           const murmex_run_params * params);

// Encodes the utterances' features (band-major, `mels[i]` of max_bands x frames[i]) in one padded graph
// and decodes each from its slice, appending one result per utterance.
murmex_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                               const std::vector<std::vector<float>> & mels,
                               const std::vector<int32_t> & frames,
                               const std::vector<int64_t> & sample_counts, int max_bands, int max_frames,
                               int64_t mel_us, const murmex_run_params * params);

} // namespace murmex::parakeet
