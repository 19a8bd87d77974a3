#pragma once

// The Sortformer speaker diarizer as other families see it: hyper-parameters, weights, the embedded
// load and its batch-norm folding, the stream configuration and the streaming diarizer itself.

#include "blocks/conformer.h"
#include "blocks/fastconformer_encoder.h"
#include "frontend/mel_frontend.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace murmex {
struct SessionCore;
}

namespace murmex::sortformer {

inline constexpr const char * family_name = "sortformer";
inline constexpr const char * default_variant = "diar_streaming_sortformer_4spk-v2.1";
// Prefix of a diarizer embedded in a recognition model file that names none.
inline constexpr const char * default_embedded_prefix = "sortformer.";

struct HParams {
    int32_t max_speakers = 4;
    int32_t frame_hop = 0;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t enc_subsampling_factor = 0;
    int32_t enc_subsampling_channels = 0;
    int32_t enc_feat_in = 0;
    int32_t enc_pos_emb_max_len = 0;
    std::string enc_conv_norm_type;
    int32_t tf_n_layers = 0;
    int32_t tf_d_model = 0;
    int32_t tf_n_heads = 0;
    int32_t tf_d_ff = 0;
    std::string tf_activation;
    bool tf_pre_ln = false;
    // Front end of the diarizer; an embedded one has its own besides the host's.
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    // Stream values of the file, in encoder frames.
    int32_t stream_chunk_len = 0;
    int32_t stream_spkcache_len = 0;
    int32_t stream_fifo_len = 0;
    int32_t stream_update_period = 0;
};

// One post-LayerNorm transformer block, sixteen handles in binding order.
struct TransformerLayerWeights {
    ggml_tensor * norm_1_w = nullptr;
    ggml_tensor * norm_1_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * out_w = nullptr;
    ggml_tensor * out_b = nullptr;
    ggml_tensor * norm_2_w = nullptr;
    ggml_tensor * norm_2_b = nullptr;
    ggml_tensor * ff_in_w = nullptr;
    ggml_tensor * ff_in_b = nullptr;
    ggml_tensor * ff_out_w = nullptr;
    ggml_tensor * ff_out_b = nullptr;
};

// The convolution module's BatchNorm as stored; folding turns it into the block's scale and shift.
struct BatchNormTensors {
    ggml_tensor * weight = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * running_mean = nullptr;
    ggml_tensor * running_var = nullptr;
};

struct HeadWeights {
    ggml_tensor * encoder_proj_w = nullptr;
    ggml_tensor * encoder_proj_b = nullptr;
    std::vector<TransformerLayerWeights> layers;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * single_spk_head_w = nullptr;
    ggml_tensor * single_spk_head_b = nullptr;
    ggml_tensor * spk_head_w = nullptr; // bound and checked, not computed
    ggml_tensor * spk_head_b = nullptr;
};

// One complete diarizer. The folded-norm context and buffer belong to the record's owner, which frees
// them with free_folded.
struct SortformerWeights {
    HParams hp;
    parakeet::HParams fc;
    parakeet::EncoderWeights encoder; // pre-encode front and conformer blocks; no prompt or speaker parts
    std::vector<BatchNormTensors> batch_norms;
    HeadWeights head;
    ggml_context * folded_ctx = nullptr;
    ggml_backend_buffer_t folded_buffer = nullptr;

    void free_folded();
};

// Streaming settings, in encoder frames unless said otherwise.
struct StreamConfig {
    int32_t chunk_len = 188;
    int32_t left_context = 1;
    int32_t right_context = 1;
    int32_t fifo_len = 0;
    int32_t spkcache_len = 188;
    int32_t update_period = 188;
    int32_t silence_pad_per_speaker = 3;
    float silence_sum_threshold = 0.2f;
    float score_prob_floor = 0.25f;
    float recent_frame_bonus = 0.05f;
    float strong_boost_share = 0.75f;
    float weak_boost_share = 1.5f;
    float min_positive_share = 0.5f;
    int32_t absent_index = 99999;
    int32_t first_chunk_frames = 0;   // mel frames; 0 selects plain chunking
    int32_t chunk_overlap_frames = 0; // mel frames
    int32_t drop_frames = 0;          // encoder frames
};

// The streaming memory of one recording; reset by every stream_diarize call.
struct DiarizerState {
    DiarizerState() = default;
    ~DiarizerState();
    DiarizerState(const DiarizerState &) = delete;
    DiarizerState & operator=(const DiarizerState &) = delete;

    ggml_context * ctx = nullptr;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> cache_emb;
    std::vector<float> cache_preds;
    int32_t n_cache = 0;
    uint8_t cache_preds_valid = 0;
    std::vector<float> fifo_emb;
    std::vector<float> fifo_preds;
    int32_t n_fifo = 0;
    std::vector<float> silence_mean;
    uint64_t n_silence = 0;
    std::vector<float> probs; // n_emitted rows of max_speakers
    int32_t n_emitted = 0;
    int32_t n_compressions = 0;
    std::vector<float> chunk_mel;
    std::vector<float> chunk_emb;
    std::vector<float> concat_in;
    std::vector<float> chunk_out;
};

// Presets of resolve_stream_config.
enum StreamPreset : int32_t {
    preset_none = 0,
    preset_very_high_latency = 1,
    preset_high_latency = 2,
    preset_low_latency = 3,
};

// 1 without a key-value context, 4 on a missing, mistyped or out-of-range key.
murmex_status read_hparams(const gguf_context * gguf, HParams & hp);
// The FastConformer record the shared encoder builders read.
parakeet::HParams fastconformer_hparams(const HParams & hp);
// The diarizer's own log-mel front end.
FrontendConfig frontend_config(const HParams & hp);

murmex_status bind_conformer_tensors(ggml_context * ctx, const parakeet::HParams & fc,
                                     parakeet::EncoderWeights & encoder, std::vector<BatchNormTensors> & bn,
                                     const char * prefix, int64_t d_ff, int64_t channels);
murmex_status bind_transformer_tensors(ggml_context * ctx, const HParams & hp, HeadWeights & head,
                                       const char * prefix);

// Reads the diarizer's keys and binds its tensors under `prefix` in a host model's tensor context.
// Loads no data and folds nothing.
murmex_status load_embedded(const gguf_context * gguf, ggml_context * ctx, const char * prefix,
                            SortformerWeights & weights);

// Both run after the tensor data has been read; the out context and buffer go to the caller.
murmex_status fold_batch_norm(std::vector<ConformerLayerWeights> & layers,
                              const std::vector<BatchNormTensors> & bn, int64_t channels,
                              ggml_backend_t backend, ggml_context ** out_ctx,
                              ggml_backend_buffer_t * out_buffer);
murmex_status fold_embedded_batch_norm(SortformerWeights & weights, ggml_backend_t backend,
                                       ggml_context ** out_ctx, ggml_backend_buffer_t * out_buffer);

// Defaults, the file's values, a preset (1-3), then the MURMEX_SORTFORMER_STREAM_* overrides; an
// override that would leave the configuration unusable is refused with a warning.
StreamConfig resolve_stream_config(const HParams & hp, int preset);
// Defaults and the file's values alone.
StreamConfig resolve_file_stream_config(const HParams & hp);
// 1 with a message when a stream value is outside what the chunk loop can serve.
murmex_status check_stream_config(const StreamConfig & cfg, int32_t max_speakers, const char * what);

// Diarizes a whole mel spectrogram (n_mels rows of n_frames values) chunk by chunk; leaves n_emitted
// rows of max_speakers probabilities in state.probs. `session` is read only for its abort callback.
murmex_status stream_diarize(DiarizerState & state, const SortformerWeights & weights,
                             const char * backend_name, ggml_backend_sched_t sched, int n_threads,
                             const StreamConfig & cfg, const float * mel, int n_mels, int n_frames,
                             SessionCore * session);

// What one chunk left behind, for tests and tools that follow the stream step by step.
struct ChunkTrace {
    int index = 0;
    const float * preds = nullptr; // n_rows x max_speakers: cache, FIFO and chunk frames
    int n_rows = 0;
    int n_fifo = 0;
    int n_cache = 0;
    // The frame each cache slot kept when this chunk compressed the cache (-1: a silence slot); else empty.
    const std::vector<int32_t> * kept = nullptr;
};
using ChunkTracer = std::function<void(const ChunkTrace &)>;

murmex_status stream_diarize_traced(DiarizerState & state, const SortformerWeights & weights,
                                    const char * backend_name, ggml_backend_sched_t sched, int n_threads,
                                    const StreamConfig & cfg, const float * mel, int n_mels, int n_frames,
                                    SessionCore * session, const ChunkTracer & tracer);

// One post-LayerNorm block over x [D, f]; key_mask [f_pad, f] (0, then -inf) pads the keys to f_pad
// frames, or is null.
ggml_tensor * build_transformer_block(ggml_context * ctx, const TransformerLayerWeights & w, ggml_tensor * x,
                                      int D, int H, int f, ggml_tensor * key_mask);

// The projection, transformer blocks and single-speaker head over x [E, f]: probabilities [S, f].
ggml_tensor * build_head(ggml_context * ctx, const SortformerWeights & weights, ggml_tensor * x, int f);

// Shrinks the speaker cache to spkcache_len frames.
// `kept`, when given, receives the frame each slot kept (-1 for a silence slot).
void compress_speaker_cache(DiarizerState & state, const StreamConfig & cfg, int S, int E,
                            std::vector<int32_t> * kept = nullptr);
// Adds factor x ln 2 to the k highest scores of every speaker column of an n x S row-major matrix.
void boost_top_scores(std::vector<float> & scores, int n, int S, int k, float factor);

} // namespace murmex::sortformer
