#pragma once

// The offline FastConformer encoder as one ggml graph: subsampling, optional scaling, frame gathering and
// speaker injection, the block stack and an optional prompt head.

#include "blocks/conformer.h"

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace murmex::parakeet {

enum AttContextStyle : int32_t {
    att_style_regular = 0,
    att_style_chunked_limited = 1,
    att_style_chunked_limited_with_rc = 2,
};

// The model parameters the encoder graph reads.
struct HParams {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 8;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    int32_t att_context_style = att_style_regular;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = 0; // 0 batch norm, 1 layer norm
    bool kestrel = false;
    int32_t num_mels = 0;
    bool has_prompt_head = false;
    int32_t num_prompts = 0;
    bool has_speaker_kernels = false;
};

// One speaker (or background) kernel: w2·relu(w1·x + b1) + b2 added to the subsampled sequence.
struct SpeakerKernel {
    int32_t layer = 0;
    bool background = false;
    ggml_tensor * w1 = nullptr;
    ggml_tensor * b1 = nullptr;
    ggml_tensor * w2 = nullptr;
    ggml_tensor * b2 = nullptr;
};

struct EncoderWeights {
    conformer::PreEncodeWeights pre_encode;
    std::vector<ConformerLayerWeights> layers;
    ggml_tensor * prompt_w1 = nullptr;
    ggml_tensor * prompt_b1 = nullptr;
    ggml_tensor * prompt_w2 = nullptr;
    ggml_tensor * prompt_b2 = nullptr;
    std::vector<SpeakerKernel> speaker_kernels;
};

// A window of buffered streaming; the graph reads its presence and the valid encoder frame count.
struct BufferedWindow {
    int64_t start_sample = 0;
    int32_t n_frames = 0;
    int32_t valid_frames = 0;
};

struct EncoderGraph {
    EncoderGraph() = default;
    ~EncoderGraph();
    EncoderGraph(const EncoderGraph &) = delete;
    EncoderGraph & operator=(const EncoderGraph &) = delete;
    EncoderGraph(EncoderGraph &&) = default;
    EncoderGraph & operator=(EncoderGraph &&) = default;

    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_emb_in = nullptr;
    ggml_tensor * chunk_mask_in = nullptr;
    uint8_t windowed = 0;
    ggml_tensor * conv_pad_mask_in = nullptr;
    ggml_tensor * attn_pad_mask_in = nullptr;
    ggml_tensor * prompt_in = nullptr;
    conformer::PreEncodeMasks pre_encode_masks;
    ggml_tensor * spk_mask_in = nullptr;
    ggml_tensor * bg_mask_in = nullptr;
    ggml_tensor * keep_in = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0_after_ff1 = nullptr;
    ggml_tensor * block0_after_attn = nullptr;
    ggml_tensor * block0_after_conv = nullptr;
    ggml_tensor * block0_after_ff2 = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    int32_t block_mid_index = -1;
    int32_t block_last_index = -1;
    ggml_tensor * encoder_out = nullptr;
    std::vector<ggml_tensor *> block_outputs;
    ggml_tensor * prompt_out = nullptr;
    ggml_cgraph * graph = nullptr;
    // The encoder frames of a graph whose blocks would have read projected positions but found none that
    // covers them (0 otherwise): the run may project them for the session and build again.
    int64_t positions_wanted = 0;
    float positions_scale = 1.0f;
};

inline constexpr int encoder_graph_nodes = 8192;

// Packed options: byte 0 asks for masks, byte 1 is the multi-speaker mode, bits 32..63 the kept frames.
inline constexpr uint64_t encoder_option_masks = 0x1;
inline uint64_t encoder_options(bool masks, uint8_t multi_speaker, uint32_t kept) {
    return (masks ? 1ull : 0ull) | (static_cast<uint64_t>(multi_speaker) << 8) |
           (static_cast<uint64_t>(kept) << 32);
}

// The seven switch bytes of the encoder for a back end (null name: not Metal, not Vulkan).
conformer::SwitchBytes encoder_switch_bytes(const HParams & hp, const char * backend_name);

// The weights the encoder graph reads only as the first operand of a product with F32 activations: the
// subsampling projection and each block's feed-forward and attention matrices.
std::vector<ggml_tensor *> product_weights(const EncoderWeights & w);

ggml_tensor * inject_speaker_kernels(ggml_context * ctx, ggml_tensor * seq,
                                     const std::vector<SpeakerKernel> & kernels, bool enabled,
                                     ggml_tensor * spk_mask, ggml_tensor * bg_mask);

// Every block's positional projection made once for a session: column i of each [d, 2 frames + 2] tensor is
// the projected sinusoid of relative position frames - 1 - i, times `scale` (conformer::positions_scale), so
// a graph of up to `frames` encoder frames reads its 2T - 1 positions (and up to three more columns of
// padding) as a view instead of a product.
struct ProjectedPositions {
    std::vector<ggml_tensor *> layers;
    int64_t frames = 0;
    float scale = 1.0f;
};

// The columns a ProjectedPositions of `frames` frames holds.
inline int64_t projected_position_columns(int64_t frames) {
    return 2 * frames + 2;
}

// What another family that builds on this encoder sets for itself.
struct EncoderBuildStyle {
    const char * label = "parakeet"; // names the model in the log messages
    int graph_nodes = encoder_graph_nodes;
    int8_t flash = -1; // -1: the environment's flash switch; 0 or 1: the caller's own flag
};

// Fills `out`; on failure logs and leaves it without a graph.
void build_encoder_graph(EncoderGraph & out, ggml_context * ctx, const EncoderWeights & weights,
                         const HParams & hp, int n_mel_frames, int32_t flash_kv_type,
                         const char * backend_name, const BufferedWindow * window, int batch,
                         uint64_t options, const EncoderBuildStyle & style = {},
                         const ProjectedPositions * positions = nullptr);

// The relative-position table the encoder graph takes: rows of d floats, row i holding the sinusoid of
// relative position center - i.
void fill_pos_table(std::vector<float> & out, int32_t d, int64_t n_positions, int64_t center);

} // namespace murmex::parakeet
