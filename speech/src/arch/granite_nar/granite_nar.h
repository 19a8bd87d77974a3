/*
 * Defines the records that pass between the stages of a transcription and declares the functions
 * that fill them. Settings are read from the model file first, since binding the weights and
 * building each graph depend on them. For a run, samples become stacked feature rows, and their
 * count sizes the encoder graph. Its captured layers go to the projector, while its blank
 * probabilities and BPE logits serve the first hypothesis; audio embeddings and text slots then
 * meet in the decoder graph. The encoder and decoder builders only record operations in a ggml
 * context supplied by the caller, who fills the input tensors before computing.
 */
#pragma once

// The Granite Speech NAR family: a conformer encoder whose middle-layer character-CTC posteriors weight a
// pooled BPE-CTC first hypothesis, a windowed Q-Former projector, and a Granite language model that reads
// the audio embeddings and the hypothesis with a free slot between every two tokens in one bidirectional
// pass. Settings, weights, model and session objects, graph records and entries.

#include "blocks/granite_conformer.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/mel_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::granite_nar {

// Passed to the settings readers and used in messages. The setting keys spell out their prefix
// themselves, so changing this name does not change which keys are read.
inline constexpr const char * family_name = "granite_nar";
inline constexpr const char * default_variant = "granite-speech-nar";

extern const ArchOps ops;

// Zero in a size or count means it has not been read yet. read_hparams applies the ranges and the
// relations between fields that the graph builders rely on, so a record filled by hand has to keep
// them too.
struct HParams {
    int32_t enc_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_heads = 0;
    int32_t enc_head_dim = 0;
    // Two stacked mel frames, so exactly twice num_mels: 80 bands need 160.
    int32_t input_dim = 0;
    int32_t char_vocab = 0; // Vc, blank 0
    int32_t bpe_vocab = 0;  // Vb, 0 without a BPE head
    int32_t bpe_pool_window = 0;
    // A blank of 0 shifts the head's ids by one against the vocabulary, so the head may then have
    // one class more than vocab_size.
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;
    int32_t feedforward_mult = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    // At least context_size - 1, the largest distance between two frames of one attention block.
    int32_t max_pos_emb = 0;
    // Frames per attention block. The encoder splits its input into blocks of this length and pads
    // the last one with zeros.
    int32_t context_size = 0;
    // Which block outputs the projector receives: a positive entry e means block e - 1, a negative
    // one counts from the end, 0 is block 0. Their order is the channel order of the concatenated
    // output, so it must match the trained weights.
    std::vector<int32_t> layer_indices;
    int32_t prj_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_heads = 0;
    // Width of a single captured layer, not of the concatenation, and therefore equal to
    // enc_hidden.
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    // Length of a projector window in encoder frames, each of which covers two hops of audio. It
    // must be a multiple of downsample_rate.
    int32_t block_size = 0;
    int32_t downsample_rate = 0;
    // Equal to dec_hidden, because the projected audio is joined to the token embeddings column by
    // column.
    int32_t llm_dim = 0;
    float prj_eps = 1e-6f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected = true;
    int32_t dec_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_heads = 0;
    // Divides dec_heads. With 16 query heads and 4 here, each key/value head serves 4 query heads.
    int32_t dec_kv_heads = 0;
    // Read as a setting of its own and not derived from dec_hidden / dec_heads. It must be even
    // for the rotary positions.
    int32_t dec_head_dim = 0;
    std::string hidden_act;
    float rms_eps = 1e-6f;
    float rope_theta = 10000.0f;
    // Audio and text positions share this budget, so it also limits the length of the audio
    // through max_audio_ms.
    int32_t max_positions = 0;
    bool tie_embeddings = true;
    int32_t vocab_size = 0;
    float embedding_multiplier = 1.0f;
    // The decoder divides its logits by this value, unlike the three multipliers after and before
    // it.
    float logits_scaling = 1.0f;
    float attention_multiplier = 1.0f;
    // Scales the output of both the attention and the feed-forward branch before it is added back.
    float residual_multiplier = 1.0f;
    int32_t bos_id = 0;
    int32_t eos_id = 0;
    int32_t pad_id = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string pad_mode;
    std::string mel_norm;
    // Stays empty when the model file has no such list, which is not treated as an error.
    std::vector<std::string> ctc_chars;

    // Widened before multiplying: both factors may be as large as 65536, and their product, 2^32,
    // does not fit in 32 bits.
    int64_t enc_inner() const { return int64_t{enc_hidden} * conv_expansion; }
    // Audio embeddings per projector window: a block of 15 with rate 5 gives 3. A rate of 0 yields
    // 0 instead of a division by zero.
    int32_t queries() const { return downsample_rate > 0 ? block_size / downsample_rate : 0; }
};

using EncoderBlockWeights = granite_conformer::BlockWeights;

struct ProjectorBlockWeights {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * o_w = nullptr;
    ggml_tensor * o_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

// The projections have no bias and each norm has a single gain, as the decoder applies plain
// products and RMS normalisation.
struct DecoderLayerWeights {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
};

// Plain pointers to tensors that live in a ggml context. Copying or destroying this record neither
// copies nor frees them.
struct Weights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    ggml_tensor * ctc_proj_w = nullptr;
    ggml_tensor * ctc_proj_b = nullptr;
    ggml_tensor * ctc_bypass_w = nullptr;
    ggml_tensor * ctc_bypass_b = nullptr;
    // Null means there is no BPE head, and the encoder graph then leaves its bpe_logits null.
    ggml_tensor * ctc_bpe_w = nullptr;
    ggml_tensor * ctc_bpe_b = nullptr;
    std::vector<EncoderBlockWeights> encoder;
    ggml_tensor * prj_layer_projector_w = nullptr;
    ggml_tensor * prj_layer_projector_b = nullptr;
    ggml_tensor * prj_out_norm_w = nullptr;
    ggml_tensor * prj_out_norm_b = nullptr;
    ggml_tensor * prj_out_linear_w = nullptr;
    ggml_tensor * prj_out_linear_b = nullptr;
    ggml_tensor * prj_query = nullptr;
    ggml_tensor * prj_window_positions = nullptr;
    std::vector<ggml_tensor *> prj_layer_norm_w;
    std::vector<ggml_tensor *> prj_layer_norm_b;
    std::vector<ProjectorBlockWeights> projector;
    // Used at both ends of the decoder: rows are looked up for the text slots, and the whole
    // matrix turns the final states into logits.
    ggml_tensor * token_embd = nullptr;
    std::vector<DecoderLayerWeights> decoder;
    ggml_tensor * output_norm = nullptr;
};

struct GraniteNarModel : murmex_model {
    GraniteNarModel();
    ~GraniteNarModel() override;
    // Returns the model's own member, so the pointer is good for as long as the model lives and
    // must not be deleted.
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    ggml_context * weights_ctx = nullptr;
    DeviceSelection backends;
    ggml_backend_buffer_t weights_buffer = nullptr;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::unique_ptr<MelFrontend> frontend;
};

struct GraniteNarSession : murmex_session {
    GraniteNarSession() = default;
    ~GraniteNarSession() override;

    std::vector<float> features;
    std::vector<float> captured;
    std::vector<float> char_logits;
    std::vector<float> bpe_logits;
    std::vector<float> audio_embeds;
    int32_t frames = 0;
    int32_t audio_tokens = 0;
    bool flash_encoder = false;
    bool flash_decoder = false;
};

// The first four tensors are inputs to fill before computing; the last block's slice of
// last_block_mask is built from last_valid. A default record with a null graph stands for a failed
// build.
struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_rows = nullptr;
    ggml_tensor * last_block_mask = nullptr;
    ggml_tensor * zero_pad = nullptr;
    int32_t blocks = 0;
    // Real frames in the final block, from 1 to context_size. The full size means there is no
    // padding.
    int32_t last_valid = 0;
    // The captured layers joined over channels, one column per frame: enc_hidden times the number
    // of layer_indices by t.
    ggml_tensor * cat_out = nullptr;
    ggml_tensor * ctc_logits = nullptr;
    ggml_tensor * bpe_logits = nullptr;
    ggml_tensor * blank_probs = nullptr;
    std::vector<ggml_tensor *> kept;
    ggml_cgraph * graph = nullptr;
};

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;
    ggml_tensor * pad_zero = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * qformer_out = nullptr;
    int32_t windows = 0;
    int32_t pad = 0;
    int32_t tokens = 0;
    ggml_cgraph * graph = nullptr;
};

// positions holds n_audio + n_text entries, audio first, while logits covers the n_text slots
// alone. Column 0 of the logits is therefore the first text slot.
struct DecoderGraph {
    ggml_tensor * audio_in = nullptr;
    ggml_tensor * text_ids = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * flat_embeds = nullptr;
    int32_t n_audio = 0;
    int32_t n_text = 0;
    ggml_cgraph * graph = nullptr;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);
murmex_status read_hparams(const gguf_context * ctx, HParams & hp);
murmex_status bind_tensors(ggml_context * weights, const HParams & hp, Weights & w);
int64_t max_audio_ms(const HParams & hp);
void set_capabilities(murmex_model & model);

// On success t is the number of rows and out holds t * 2 * mels values, ready for an encoder graph
// built with the same t.
murmex_status compute_features(const MelFrontend & frontend, const float * samples, int n_samples,
                               int n_threads, std::vector<float> & out, int32_t & t);
std::vector<float> last_block_mask(int32_t c, int32_t valid);
EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t);
ProjectorGraph build_projector_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t t);
DecoderGraph build_decoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_audio,
                                 int32_t n_text);

void bpe_ctc_hypothesis(const std::vector<float> & importance, const float * logits, int32_t vb, int32_t t,
                        int32_t window, int32_t blank, std::vector<int32_t> & out);
std::vector<int32_t> build_text_slots(const std::vector<int32_t> & ids, int32_t eos);
void collapse_output(const float * logits, int32_t v, int32_t n_text, int32_t eos,
                     std::vector<int32_t> & out);

murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params);

} // namespace murmex::granite_nar
