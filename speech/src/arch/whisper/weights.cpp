/*
 * Connects a loaded Whisper file to the structures the graphs use. build_weights looks up each
 * tensor by name, with the types and shape it accepts, and stores the pointers in Weights;
 * product_weights then selects from those pointers, so it must run after it. The remaining
 * functions fill the model's default capabilities and set up its mel frontend from host copies of
 * the filterbank and window.
 */
#include "arch/whisper/whisper.h"

#include "core/bind_tensor.h"
#include "core/log.h"
#include "core/repacked_weights.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <numbers>

namespace murmex::whisper {
namespace {

constexpr ggml_type matrix_types[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                      GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                      GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type conv_types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type vector_types[] = {GGML_TYPE_F32};

// Selects the accepted storage types, not the rank: two-dimensional tables that must be F32, such
// as the position embeddings and the mel filterbank, are bound as vector.
enum class Kind { matrix, conv, vector };

// Looks tensors up until one fails. After that ok stays false and each further bind returns null
// without a lookup, so a caller can bind a long list and test ok once at the end.
struct Binder {
    ggml_context * ctx;
    bool ok = true;

    ggml_tensor * bind(const char * name, Kind kind, std::initializer_list<int64_t> shape) {
        if (!ok) {
            return nullptr;
        }
        // The type list and its length are chosen by two parallel conditionals. A new Kind needs a
        // branch in both, or it falls through to the vector list.
        const ggml_type * types = kind == Kind::matrix ? matrix_types
                                  : kind == Kind::conv ? conv_types
                                                       : vector_types;
        const size_t n_types = kind == Kind::matrix ? std::size(matrix_types)
                               : kind == Kind::conv ? std::size(conv_types)
                                                    : std::size(vector_types);
        ggml_tensor * t = bind_tensor(ctx, name, types, n_types, shape.begin(), shape.size(), family_name);
        ok = t != nullptr;
        return t;
    }

    // The format must hold exactly one %d, which takes the block number: block 3 turns
    // enc.blocks.%d.attn.q.weight into enc.blocks.3.attn.q.weight.
    ggml_tensor * bind_block(const char * format, int block, Kind kind,
                             std::initializer_list<int64_t> shape) {
        char name[128];
        std::snprintf(name, sizeof name, format, block);
        return bind(name, kind, shape);
    }
};

} // namespace

// Shapes are in ggml order, row length first, so a matrix {E, F} takes E inputs to F outputs. On
// failure w is left partly filled and must not be used. The tensors belong to weight_ctx, which
// has to outlive w. The joined products and the output head are not set here.
murmex_status build_weights(ggml_context * weight_ctx, const HParams & hp, Weights & w) {
    if (weight_ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t E = hp.enc_d_model, F = hp.enc_ffn_dim, D = hp.dec_d_model, G = hp.dec_ffn_dim;
    const int64_t M = hp.num_mel_bins, N = hp.n_fft, V = hp.vocab_size, S = hp.max_source_positions;
    const int64_t T = hp.max_target_positions;
    constexpr Kind mat = Kind::matrix, conv = Kind::conv, vec = Kind::vector;

    Binder b{weight_ctx};
    // One row per mel band over the non-negative frequencies of the FFT: n_fft = 400 gives 201
    // bins.
    w.fe_mel_filterbank = b.bind("frontend.mel_filterbank", vec, {N / 2 + 1, M});
    w.fe_window = b.bind("frontend.window", vec, {N});
    // Kernel width, input channels, output channels: the first convolution takes the mel bands to
    // the model width, the second keeps that width.
    w.enc_conv0_w = b.bind("enc.conv.0.weight", conv, {3, M, E});
    w.enc_conv0_b = b.bind("enc.conv.0.bias", vec, {E});
    w.enc_conv1_w = b.bind("enc.conv.1.weight", conv, {3, E, E});
    w.enc_conv1_b = b.bind("enc.conv.1.bias", vec, {E});
    w.enc_pos_emb = b.bind("enc.pos_emb.weight", vec, {E, S});
    w.enc_final_norm_w = b.bind("enc.final_norm.weight", vec, {E});
    w.enc_final_norm_b = b.bind("enc.final_norm.bias", vec, {E});
    // Fresh entries also reset the joined Q, K and V pointers to null, the state that means they
    // are kept apart.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        EncoderLayer & l = w.enc_layers[static_cast<size_t>(i)];
        l.norm_attn_w = b.bind_block("enc.blocks.%d.norm_attn.weight", i, vec, {E});
        l.norm_attn_b = b.bind_block("enc.blocks.%d.norm_attn.bias", i, vec, {E});
        l.q_w = b.bind_block("enc.blocks.%d.attn.q.weight", i, mat, {E, E});
        l.q_b = b.bind_block("enc.blocks.%d.attn.q.bias", i, vec, {E});
        // K has no bias in this architecture, so none is looked up, here or in the decoder's two
        // attentions.
        l.k_w = b.bind_block("enc.blocks.%d.attn.k.weight", i, mat, {E, E});
        l.v_w = b.bind_block("enc.blocks.%d.attn.v.weight", i, mat, {E, E});
        l.v_b = b.bind_block("enc.blocks.%d.attn.v.bias", i, vec, {E});
        l.out_w = b.bind_block("enc.blocks.%d.attn.out.weight", i, mat, {E, E});
        l.out_b = b.bind_block("enc.blocks.%d.attn.out.bias", i, vec, {E});
        l.norm_ffn_w = b.bind_block("enc.blocks.%d.norm_ffn.weight", i, vec, {E});
        l.norm_ffn_b = b.bind_block("enc.blocks.%d.norm_ffn.bias", i, vec, {E});
        l.fc1_w = b.bind_block("enc.blocks.%d.ffn.fc1.weight", i, mat, {E, F});
        l.fc1_b = b.bind_block("enc.blocks.%d.ffn.fc1.bias", i, vec, {F});
        l.fc2_w = b.bind_block("enc.blocks.%d.ffn.fc2.weight", i, mat, {F, E});
        l.fc2_b = b.bind_block("enc.blocks.%d.ffn.fc2.bias", i, vec, {E});
    }
    // Bound as a matrix, so it may be quantised; the same table serves as the token lookup and,
    // through the tied head, as the output projection.
    w.dec_token_embd = b.bind("dec.token_embd.weight", mat, {D, V});
    w.dec_pos_emb = b.bind("dec.pos_emb.weight", vec, {D, T});
    w.dec_final_norm_w = b.bind("dec.final_norm.weight", vec, {D});
    w.dec_final_norm_b = b.bind("dec.final_norm.bias", vec, {D});
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        DecoderLayer & l = w.dec_layers[static_cast<size_t>(i)];
        l.norm_self_w = b.bind_block("dec.blocks.%d.norm_self.weight", i, vec, {D});
        l.norm_self_b = b.bind_block("dec.blocks.%d.norm_self.bias", i, vec, {D});
        l.self_q_w = b.bind_block("dec.blocks.%d.self_attn.q.weight", i, mat, {D, D});
        l.self_q_b = b.bind_block("dec.blocks.%d.self_attn.q.bias", i, vec, {D});
        l.self_k_w = b.bind_block("dec.blocks.%d.self_attn.k.weight", i, mat, {D, D});
        l.self_v_w = b.bind_block("dec.blocks.%d.self_attn.v.weight", i, mat, {D, D});
        l.self_v_b = b.bind_block("dec.blocks.%d.self_attn.v.bias", i, vec, {D});
        l.self_out_w = b.bind_block("dec.blocks.%d.self_attn.out.weight", i, mat, {D, D});
        l.self_out_b = b.bind_block("dec.blocks.%d.self_attn.out.bias", i, vec, {D});
        l.norm_cross_w = b.bind_block("dec.blocks.%d.norm_cross.weight", i, vec, {D});
        l.norm_cross_b = b.bind_block("dec.blocks.%d.norm_cross.bias", i, vec, {D});
        l.cross_q_w = b.bind_block("dec.blocks.%d.cross_attn.q.weight", i, mat, {D, D});
        l.cross_q_b = b.bind_block("dec.blocks.%d.cross_attn.q.bias", i, vec, {D});
        // Cross K and V are applied to the encoder's output yet have D inputs, so these shapes fit
        // only models whose encoder and decoder widths agree.
        l.cross_k_w = b.bind_block("dec.blocks.%d.cross_attn.k.weight", i, mat, {D, D});
        l.cross_v_w = b.bind_block("dec.blocks.%d.cross_attn.v.weight", i, mat, {D, D});
        l.cross_v_b = b.bind_block("dec.blocks.%d.cross_attn.v.bias", i, vec, {D});
        l.cross_out_w = b.bind_block("dec.blocks.%d.cross_attn.out.weight", i, mat, {D, D});
        l.cross_out_b = b.bind_block("dec.blocks.%d.cross_attn.out.bias", i, vec, {D});
        l.norm_ffn_w = b.bind_block("dec.blocks.%d.norm_ffn.weight", i, vec, {D});
        l.norm_ffn_b = b.bind_block("dec.blocks.%d.norm_ffn.bias", i, vec, {D});
        l.fc1_w = b.bind_block("dec.blocks.%d.ffn.fc1.weight", i, mat, {D, G});
        l.fc1_b = b.bind_block("dec.blocks.%d.ffn.fc1.bias", i, vec, {G});
        l.fc2_w = b.bind_block("dec.blocks.%d.ffn.fc2.weight", i, mat, {G, D});
        l.fc2_b = b.bind_block("dec.blocks.%d.ffn.fc2.bias", i, vec, {D});
    }
    return b.ok ? MURMEX_STATUS_OK : MURMEX_STATUS_GGUF_LOAD_ERROR;
}

std::vector<ggml_tensor *> product_weights(const Weights & w) {
    std::vector<ggml_tensor *> out;
    for (const EncoderLayer & l : w.enc_layers) {
        // Joined ones are read back at load, which the repacked layout does not allow.
        if (!joins_encoder_qkv(l)) {
            out.insert(out.end(), {l.q_w, l.k_w, l.v_w});
        }
        out.insert(out.end(), {l.out_w, l.fc1_w, l.fc2_w});
    }
    for (const DecoderLayer & l : w.dec_layers) {
        // Cross K and V run over a whole window of encoder frames when the cross cache is filled,
        // not once per token, so they are added directly instead of through append_step_weights.
        if (!joins_cross_kv(l)) {
            out.insert(out.end(), {l.cross_k_w, l.cross_v_w});
        }
        // These are multiplied at each token step, often with a single row, so they go through the
        // helper that decides which of them to add.
        append_step_weights(
            {l.self_q_w, l.self_k_w, l.self_v_w, l.self_out_w, l.cross_q_w, l.cross_out_w, l.fc1_w, l.fc2_w},
            out);
    }
    return out;
}

// The capability fields are overwritten, while feature bits are added to those already set. Values
// specific to one file therefore have to be applied after this call.
void set_default_capabilities(WhisperModel & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_language_detect = 1;
    model.capabilities.supports_translate = 1;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_SEGMENT;
    model.capabilities.max_audio_ms = 0;
    model.features |= MURMEX_FEATURE_INITIAL_PROMPT | MURMEX_FEATURE_WHISPER_RESERVED |
                      MURMEX_FEATURE_LONG_FORM | MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_VOCABULARY |
                      MURMEX_FEATURE_CONTEXT_PROMPT | MURMEX_FEATURE_TRANSCRIPT_PREFIX;
}

murmex_status build_frontend(const HParams & hp, std::vector<float> filterbank, std::vector<float> window,
                             WhisperModel & model) {
    if (hp.normalize != "whisper_logmel" && hp.normalize != "per_utterance") {
        log(MURMEX_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    FrontendConfig config;
    config.sample_rate = hp.sample_rate;
    config.num_mels = hp.num_mels;
    config.n_fft = hp.n_fft;
    config.win_length = hp.win_length;
    config.hop_length = hp.hop_length;
    config.pre_emphasis = hp.pre_emphasis;
    config.f_min = hp.f_min;
    config.f_max = hp.f_max;
    config.pad_mode = hp.pad_mode;
    config.window = hp.window;
    // Both accepted names select the same normalisation, so the frontend is given one name for
    // either.
    config.normalize = "per_utterance";
    config.mel_filterbank = std::move(filterbank);
    config.window_values = std::move(window);
    model.frontend.reset();
    model.frontend.emplace(std::move(config));
    model.frontend_ready = true;
    return MURMEX_STATUS_OK;
}

std::vector<float> hann_window_periodic(int n) {
    std::vector<float> w(n > 0 ? static_cast<size_t>(n) : 0);
    for (int i = 0; i < n; ++i) {
        // Dividing by n rather than n - 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5,
        // and the next period would start at 0 again. For n of 0 or less the result is empty.
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / static_cast<double>(n))));
    }
    return w;
}

} // namespace murmex::whisper
