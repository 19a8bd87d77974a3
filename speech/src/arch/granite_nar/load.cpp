// Loading a Granite Speech NAR model file, binding its tensors, the family's ops table and sessions.
#include "arch/granite_nar/granite_nar.h"

#include "core/backend_teardown.h"
#include "core/bind_table.h"
#include "core/env.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::granite_nar {
namespace {

constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
// Every failed bind or consistency check in this namespace reports this one status.
constexpr murmex_status load_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Each row gives a name pattern, a weight kind, the expected shape as symbols and the field to
// fill; i replaces the %d. The symbols are the keys of the Dims list built in bind_tensors, so a
// new symbol here needs an entry there. Shapes put the input width first, as ggml_mul_mat expects:
// ff1_up is {"E", "F"} because it maps E to F. The first pointwise convolution yields 2X channels
// while the depthwise one and its batch norm work on X.
bool bind_encoder_block(ggml_context * ctx, const Dims & dims, int i, EncoderBlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"E"}, &b.norm_ff1_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"E"}, &b.norm_ff1_b},
                          {"enc.blocks.%d.ff1_up.weight", M, {"E", "F"}, &b.ff1_up_w},
                          {"enc.blocks.%d.ff1_up.bias", V, {"F"}, &b.ff1_up_b},
                          {"enc.blocks.%d.ff1_down.weight", M, {"F", "E"}, &b.ff1_down_w},
                          {"enc.blocks.%d.ff1_down.bias", V, {"E"}, &b.ff1_down_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"E"}, &b.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"E"}, &b.norm_attn_b},
                          {"enc.blocks.%d.attn_q.weight", M, {"E", "HD"}, &b.attn_q_w},
                          {"enc.blocks.%d.attn_kv.weight", M, {"E", "2HD"}, &b.attn_kv_w},
                          {"enc.blocks.%d.attn_out.weight", M, {"HD", "E"}, &b.attn_out_w},
                          {"enc.blocks.%d.attn_out.bias", V, {"E"}, &b.attn_out_b},
                          {"enc.blocks.%d.attn_rel_pos_emb.weight", M, {"D", "2P1"}, &b.rel_pos_emb},
                          {"enc.blocks.%d.norm_conv.weight", V, {"E"}, &b.norm_conv_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"E"}, &b.norm_conv_b},
                          {"enc.blocks.%d.conv_pointwise1.weight", C, {"1", "E", "2X"}, &b.pw1_w},
                          {"enc.blocks.%d.conv_pointwise1.bias", V, {"2X"}, &b.pw1_b},
                          {"enc.blocks.%d.conv_depthwise.weight", C, {"K", "1", "X"}, &b.dw_w},
                          {"enc.blocks.%d.conv_bn.weight", V, {"X"}, &b.bn_w},
                          {"enc.blocks.%d.conv_bn.bias", V, {"X"}, &b.bn_b},
                          {"enc.blocks.%d.conv_bn.running_mean", V, {"X"}, &b.bn_mean},
                          {"enc.blocks.%d.conv_bn.running_var", V, {"X"}, &b.bn_var},
                          {"enc.blocks.%d.conv_pointwise2.weight", C, {"1", "X", "E"}, &b.pw2_w},
                          {"enc.blocks.%d.conv_pointwise2.bias", V, {"E"}, &b.pw2_b},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"E"}, &b.norm_ff2_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"E"}, &b.norm_ff2_b},
                          {"enc.blocks.%d.ff2_up.weight", M, {"E", "F"}, &b.ff2_up_w},
                          {"enc.blocks.%d.ff2_up.bias", V, {"F"}, &b.ff2_up_b},
                          {"enc.blocks.%d.ff2_down.weight", M, {"F", "E"}, &b.ff2_down_w},
                          {"enc.blocks.%d.ff2_down.bias", V, {"E"}, &b.ff2_down_b},
                          {"enc.blocks.%d.norm_post.weight", V, {"E"}, &b.norm_post_w},
                          {"enc.blocks.%d.norm_post.bias", V, {"E"}, &b.norm_post_b},
                      },
                      family_name, i);
}

// Queries, keys and values all stay at width N here, which lets build_projector_graph split each
// of them into the same number of heads. Only the feed-forward pair leaves that width, going to Nm
// and back.
bool bind_projector_block(ggml_context * ctx, const Dims & dims, int i, ProjectorBlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"prj.blocks.%d.norm_attn.weight", V, {"N"}, &b.norm_attn_w},
                          {"prj.blocks.%d.norm_attn.bias", V, {"N"}, &b.norm_attn_b},
                          {"prj.blocks.%d.cross_attn_q.weight", M, {"N", "N"}, &b.q_w},
                          {"prj.blocks.%d.cross_attn_q.bias", V, {"N"}, &b.q_b},
                          {"prj.blocks.%d.cross_attn_k.weight", M, {"N", "N"}, &b.k_w},
                          {"prj.blocks.%d.cross_attn_k.bias", V, {"N"}, &b.k_b},
                          {"prj.blocks.%d.cross_attn_v.weight", M, {"N", "N"}, &b.v_w},
                          {"prj.blocks.%d.cross_attn_v.bias", V, {"N"}, &b.v_b},
                          {"prj.blocks.%d.cross_attn_o.weight", M, {"N", "N"}, &b.o_w},
                          {"prj.blocks.%d.cross_attn_o.bias", V, {"N"}, &b.o_b},
                          {"prj.blocks.%d.norm_ffn.weight", V, {"N"}, &b.norm_ffn_w},
                          {"prj.blocks.%d.norm_ffn.bias", V, {"N"}, &b.norm_ffn_b},
                          {"prj.blocks.%d.ffn_fc1.weight", M, {"N", "Nm"}, &b.fc1_w},
                          {"prj.blocks.%d.ffn_fc1.bias", V, {"Nm"}, &b.fc1_b},
                          {"prj.blocks.%d.ffn_fc2.weight", M, {"Nm", "N"}, &b.fc2_w},
                          {"prj.blocks.%d.ffn_fc2.bias", V, {"N"}, &b.fc2_b},
                      },
                      family_name, i);
}

// These layers carry no bias tensors. Queries use width Qw and keys and values use KVw, which is
// smaller when the model has fewer key/value heads than query heads; with 16 heads, 4 key/value
// heads and a head size of 64, Qw is 1024 and KVw is 256.
bool bind_decoder_layer(ggml_context * ctx, const Dims & dims, int i, DecoderLayerWeights & l) {
    return bind_table(ctx, dims,
                      {
                          {"dec.blocks.%d.norm_attn.weight", V, {"Hd"}, &l.norm_attn},
                          {"dec.blocks.%d.norm_ffn.weight", V, {"Hd"}, &l.norm_ffn},
                          {"dec.blocks.%d.attn.q.weight", M, {"Hd", "Qw"}, &l.q},
                          {"dec.blocks.%d.attn.k.weight", M, {"Hd", "KVw"}, &l.k},
                          {"dec.blocks.%d.attn.v.weight", M, {"Hd", "KVw"}, &l.v},
                          {"dec.blocks.%d.attn.o.weight", M, {"Qw", "Hd"}, &l.o},
                          {"dec.blocks.%d.ffn.gate.weight", M, {"Hd", "It"}, &l.gate},
                          {"dec.blocks.%d.ffn.up.weight", M, {"Hd", "It"}, &l.up},
                          {"dec.blocks.%d.ffn.down.weight", M, {"It", "Hd"}, &l.down},
                      },
                      family_name, i);
}

// Copies the spectral settings from the hyperparameters. Both table vectors stay as constructed
// here; engage_frontend fills them from the file afterwards.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The mel range runs from 0 Hz to the Nyquist frequency, so a 16000 Hz model gets an upper
    // edge of 8000 Hz.
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    // A file that says "htk" and has no filterbank gets HTK triangles, not the Slaney bank.
    c.mel_scale = hp.mel_norm;
    return c;
}

// An optional F32 table: absent leaves the front end to build it; present but unreadable is a fault.
murmex_status read_optional_table(const GgufFile & file, const char * name, size_t count,
                                  std::vector<float> & out) {
    const int r = read_f32_tensor(file.gguf, file.path.c_str(), name, count, family_name, out);
    // Results 0 and 1 both let loading go on; any other value becomes a load error.
    return r == 0 || r == 1 ? MURMEX_STATUS_OK : load_gguf_error;
}

// Both optional tables have to be read into the configuration before it is moved into the front
// end. The model receives the front end only once it has proved usable, so a failure leaves
// m.frontend untouched.
murmex_status engage_frontend(GraniteNarModel & m, const GgufFile & file) {
    const HParams & hp = m.hparams;
    FrontendConfig c = frontend_config(hp);
    // The filterbank holds one weight per mel band and per non-redundant FFT bin: 80 bands with
    // n_fft 512 need 80 * 257 = 20560 values.
    const size_t bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    murmex_status s = read_optional_table(file, "frontend.mel_filterbank", bank, c.mel_filterbank);
    // The second read runs only if the first succeeded, and s keeps the status of whichever
    // failed.
    if (s != MURMEX_STATUS_OK ||
        (s = read_optional_table(file, "frontend.window", static_cast<size_t>(hp.win_length),
                                 c.window_values)) != MURMEX_STATUS_OK) {
        return s;
    }
    auto frontend = std::make_unique<MelFrontend>(std::move(c));
    if (!frontend->is_usable()) {
        log(MURMEX_LOG_ERROR,
            "granite_nar: the front-end settings cannot be used (n_fft=%d, win_length=%d, hop_length=%d)",
            hp.n_fft, hp.win_length, hp.hop_length);
        return load_gguf_error;
    }
    m.frontend = std::move(frontend);
    return MURMEX_STATUS_OK;
}

// The steps depend on each other: hyperparameters and vocabulary come first because the checks
// compare them, and the tensor shapes are derived from the checked hyperparameters. Any failure
// returns at once with the model partly filled, and the model's destructor releases what was
// already allocated.
murmex_status load_into(GraniteNarModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    // Family defaults go in before the file's capability flags are read, so that the reader works
    // on top of them; the reverse order would overwrite what the file says.
    set_capabilities(m);
    m.set_languages({});
    murmex_status s = read_capability_flags(file.gguf, m.capabilities);
    if (s != MURMEX_STATUS_OK || (s = read_language_lists(file.gguf, m)) != MURMEX_STATUS_OK ||
        (s = m.vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (s = read_hparams(file.gguf, m.hparams)) != MURMEX_STATUS_OK) {
        return s;
    }
    HParams & hp = m.hparams;
    // The vocabulary is the source of the special ids. They are copied into the hyperparameters
    // because run reads eos_id from there for the text slots and for the collapse.
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // A negative id means that the tokenizer gave none. Without one, build_text_slots would have
    // nothing valid to put between the hypothesis tokens.
    if (hp.eos_id < 0) {
        log(MURMEX_LOG_ERROR, "granite_nar: tokenizer has no eos_token_id");
        return load_gguf_error;
    }
    const int32_t pieces = static_cast<int32_t>(m.vocab.pieces.size());
    // The embedding table is bound with vocab_size rows and the output ids are decoded through the
    // pieces, so both counts must agree or an id could name a row or piece that does not exist.
    if (pieces != hp.vocab_size) {
        log(MURMEX_LOG_ERROR, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", pieces,
            hp.vocab_size);
        return load_gguf_error;
    }
    // The end-of-sequence id fills the free slots and reads the decoder's logits.
    if (hp.eos_id >= hp.vocab_size) {
        log(MURMEX_LOG_ERROR, "granite_nar: eos id %d is not below vocab_size %d", hp.eos_id, hp.vocab_size);
        return load_gguf_error;
    }
    // Replaces the zero from set_capabilities; the limit can only be computed once the
    // hyperparameters are known.
    m.capabilities.max_audio_ms = max_audio_ms(hp);
    // The front end is built before the weights are loaded, so unusable settings fail before that
    // larger step.
    if ((s = engage_frontend(m, file)) != MURMEX_STATUS_OK) {
        return s;
    }
    // The callback captures hp and m by reference, so both have to outlive the load_model_weights
    // call below. It runs bind_tensors on the context that the loader hands it.
    const WeightsLoad how = {family_name, "granite_nar: alloc_ctx_tensors failed",
                             [&](ggml_context * weights) { return bind_tensors(weights, hp, m.weights); }};
    if ((s = load_model_weights(m, file, params, how, m.weights_ctx, m.backends, m.weights_buffer)) !=
        MURMEX_STATUS_OK) {
        return s;
    }
    // Runs last because it works on the encoder blocks' batch-norm tensors, which must be bound
    // and loaded by now. What it allocates is held in bn_ctx and bn_buffer, apart from the file's
    // weights, and goes on the last backend in the list.
    return granite_conformer::fuse_batch_norm(m.weights.encoder, hp.enc_inner(), m.backends.backends.back(),
                                              m.bn_ctx, m.bn_buffer, family_name);
}

} // namespace

// The entries are positional, so their order has to match the ArchOps declaration. The address of
// this table also serves as the family's identity: run rejects a session whose model points to a
// different one.
const ArchOps ops = {
    "granite_speech_nar",
    load_model,
    init_context,
    run,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

GraniteNarModel::GraniteNarModel() {
    // The qualified name is needed because a plain ops here would mean the inherited member being
    // assigned.
    ops = &granite_nar::ops;
    roles = MURMEX_ROLE_ASR;
}

// Both weight buffers are released before the backend list is cleared, since a ggml buffer must
// not outlive the backend it was allocated from. The primary_backend pointer is reset first so
// that it does not refer to an entry of a cleared list.
GraniteNarModel::~GraniteNarModel() {
    free_weights(bn_ctx, bn_buffer);
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

// The scheduler and the compute context are released together, as the session keeps both from one
// run to the next.
GraniteNarSession::~GraniteNarSession() {
    free_scheduler(sched, compute_ctx);
}

// Fills w with pointers to tensors owned by ctx, so w is valid only as long as that context. The
// first missing or misshapen group ends the call with a load error, leaving the earlier groups
// bound. A null context is an argument error instead.
murmex_status bind_tensors(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // One factor is widened to 64 bits before multiplying, here and in the table below, so the
    // products cannot overflow a 32-bit int.
    const int64_t hd = int64_t{hp.enc_heads} * hp.enc_head_dim;
    // Number of encoder layers fed to the projector. Their outputs are joined along the feature
    // axis, hence the width GS: four layers of 1024 make 4096.
    const int64_t s = static_cast<int64_t>(hp.layer_indices.size());
    // Symbolic sizes used by the tables in this file. Some are derived: "2P1" has a row for each
    // relative distance from -max_pos_emb to +max_pos_emb, so 128 gives 257, and "Nm" is the
    // projector width times its MLP ratio.
    const Dims dims = {
        {"in", hp.input_dim},
        {"E", hp.enc_hidden},
        {"F", int64_t{hp.enc_hidden} * hp.feedforward_mult},
        {"Vc", hp.char_vocab},
        {"Vb", hp.bpe_vocab},
        {"HD", hd},
        {"2HD", 2 * hd},
        {"D", hp.enc_head_dim},
        {"2P1", 2 * int64_t{hp.max_pos_emb} + 1},
        {"X", hp.enc_inner()},
        {"2X", 2 * hp.enc_inner()},
        {"K", hp.conv_kernel_size},
        {"N", hp.prj_hidden},
        {"Nm", int64_t{hp.prj_hidden} * hp.prj_mlp_ratio},
        {"GS", int64_t{hp.prj_encoder_dim} * s},
        {"G", hp.prj_encoder_dim},
        {"Dl", hp.llm_dim},
        {"Q", hp.queries()},
        {"W", hp.block_size},
        {"Hd", hp.dec_hidden},
        {"V", hp.vocab_size},
        {"Qw", int64_t{hp.dec_heads} * hp.dec_head_dim},
        {"KVw", int64_t{hp.dec_kv_heads} * hp.dec_head_dim},
        {"It", hp.dec_intermediate},
    };
    // ctc_proj maps the encoder width to the character classes and ctc_bypass maps those classes
    // back to the encoder width, so their shapes mirror each other.
    if (!bind_table(ctx, dims,
                    {
                        {"enc.input_linear.weight", M, {"in", "E"}, &w.input_linear_w},
                        {"enc.input_linear.bias", V, {"E"}, &w.input_linear_b},
                        {"enc.ctc_proj.weight", M, {"E", "Vc"}, &w.ctc_proj_w},
                        {"enc.ctc_proj.bias", V, {"Vc"}, &w.ctc_proj_b},
                        {"enc.ctc_bypass.weight", M, {"Vc", "E"}, &w.ctc_bypass_w},
                        {"enc.ctc_bypass.bias", V, {"E"}, &w.ctc_bypass_b},
                    },
                    family_name)) {
        return load_gguf_error;
    }
    // The BPE head is optional: with bpe_vocab at 0 its tensors are not looked up and their
    // absence is no error.
    if (hp.bpe_vocab > 0 && !bind_table(ctx, dims,
                                        {
                                            {"enc.ctc_bpe.weight", M, {"E", "Vb"}, &w.ctc_bpe_w},
                                            {"enc.ctc_bpe.bias", V, {"Vb"}, &w.ctc_bpe_b},
                                        },
                                        family_name)) {
        return load_gguf_error;
    }
    // The vector gets its full size before binding because the tables store addresses of fields
    // inside its elements. Growing it during the loop would leave those addresses dangling.
    w.encoder.assign(static_cast<size_t>(hp.enc_layers), EncoderBlockWeights{});
    for (int i = 0; i < hp.enc_layers; ++i) {
        if (!bind_encoder_block(ctx, dims, i, w.encoder[static_cast<size_t>(i)])) {
            return load_gguf_error;
        }
    }
    // The learned queries and window positions may be stored in a half type; the graph casts them.
    const auto half_ok = [&](ggml_tensor * t) {
        // The null test comes first so that the type is read only from a tensor that exists.
        return t != nullptr &&
               (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16);
    };
    // The query and the window positions have a trailing dimension of 1, which lets ggml_add
    // broadcast them over all windows of an utterance.
    if (!bind_table(ctx, dims,
                    {
                        {"prj.layer_projector.weight", M, {"GS", "N"}, &w.prj_layer_projector_w},
                        {"prj.layer_projector.bias", V, {"N"}, &w.prj_layer_projector_b},
                        {"prj.out_norm.weight", V, {"N"}, &w.prj_out_norm_w},
                        {"prj.out_norm.bias", V, {"N"}, &w.prj_out_norm_b},
                        {"prj.out_linear.weight", M, {"N", "Dl"}, &w.prj_out_linear_w},
                        {"prj.out_linear.bias", V, {"Dl"}, &w.prj_out_linear_b},
                        {"prj.query", M, {"N", "Q", "1"}, &w.prj_query},
                        {"prj.window_positions", M, {"N", "W", "1"}, &w.prj_window_positions},
                    },
                    family_name)) {
        return load_gguf_error;
    }
    // Checked apart from the table because these two are added to activations rather than used as
    // matrix factors, so a quantized type that suits a matrix will not do here.
    if (!half_ok(w.prj_query) || !half_ok(w.prj_window_positions)) {
        log(MURMEX_LOG_ERROR, "granite_nar: prj.query and prj.window_positions must be F32, F16 or BF16");
        return load_gguf_error;
    }
    // Sized up front for the same reason as the encoder blocks. The length matters later as well:
    // build_projector_graph takes its number of captured layers from prj_layer_norm_w.
    w.prj_layer_norm_w.assign(static_cast<size_t>(s), nullptr);
    w.prj_layer_norm_b.assign(static_cast<size_t>(s), nullptr);
    for (int i = 0; i < static_cast<int>(s); ++i) {
        if (!bind_table(
                ctx, dims,
                {
                    {"prj.layer_norms.%d.weight", V, {"G"}, &w.prj_layer_norm_w[static_cast<size_t>(i)]},
                    {"prj.layer_norms.%d.bias", V, {"G"}, &w.prj_layer_norm_b[static_cast<size_t>(i)]},
                },
                family_name, i)) {
            return load_gguf_error;
        }
    }
    w.projector.assign(static_cast<size_t>(hp.prj_layers), ProjectorBlockWeights{});
    for (int i = 0; i < hp.prj_layers; ++i) {
        if (!bind_projector_block(ctx, dims, i, w.projector[static_cast<size_t>(i)])) {
            return load_gguf_error;
        }
    }
    // This is the only decoder tensor bound with the vocabulary size; no separate output matrix is
    // looked up.
    if (!bind_table(ctx, dims, {{"dec.token_embd.weight", M, {"Hd", "V"}, &w.token_embd}}, family_name)) {
        return load_gguf_error;
    }
    w.decoder.assign(static_cast<size_t>(hp.dec_layers), DecoderLayerWeights{});
    for (int i = 0; i < hp.dec_layers; ++i) {
        if (!bind_decoder_layer(ctx, dims, i, w.decoder[static_cast<size_t>(i)])) {
            return load_gguf_error;
        }
    }
    if (!bind_table(ctx, dims, {{"dec.output_norm.weight", V, {"Hd"}, &w.output_norm}}, family_name)) {
        return load_gguf_error;
    }
    return MURMEX_STATUS_OK;
}

// Sets what holds for the family before a file is read. The zero for max_audio_ms is provisional,
// as load_into computes the real limit, and the feature bit is added with an or so that bits
// already set survive.
void set_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    model.capabilities.supports_translate = 0;
    model.capabilities.max_audio_ms = 0;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

// load_into does the work on a freshly created model. The lambda's references are to this call's
// arguments, so it must not be kept beyond the call.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<GraniteNarModel>(out,
                                           [&](GraniteNarModel & m) { return load_into(m, file, &params); });
}

// The session is held by a smart pointer until it is complete, and release then hands ownership to
// the caller through out. A null result from new_session is reported as an invalid argument.
murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    auto session = new_session<GraniteNarSession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Kept as requested, without clamping; run applies the model's own limit when it uses the
    // value.
    session->n_ctx = requested_context(params);
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite_nar
