// Loading a Granite Speech 5 CTC model file, binding its tensors, the family's ops table and sessions.
#include "arch/granite5_ctc/granite5_ctc.h"

#include "core/backend_teardown.h"
#include "core/bind_table.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <memory>

namespace murmex::granite5_ctc {
namespace {

// Builds a ready model from an opened model file and creates sessions on it. load_model allocates
// the model and load_into fills it in stages: metadata and settings, the front end, the weights,
// and last the fused batch norm. Later stages take their sizes from the settings, so the order
// matters. Tensors are bound through tables that pair a name and a symbolic shape with a slot in
// Weights, and the ops table makes the entry points reachable from the shared code. The model owns
// its contexts, buffers and backends and releases them in its destructor.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;
constexpr murmex_status load_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Binds the tensors of block i, whose number fills the %d in each name. The shape symbols stand
// for the sizes listed in bind_tensors, innermost dimension first as in ggml, so a linear weight
// reads input then output: {"E", "F"} maps E to F. Keys and values share one tensor, hence its 2HD
// outputs. The four bn slots are bound as stored and are combined later by fuse_batch_norm.
bool bind_block(ggml_context * ctx, const Dims & dims, int i, BlockWeights & b) {
    return bind_table(ctx, dims,
                      {
                          {"enc.blocks.%d.norm_ff1.weight", V, {"E"}, &b.norm_ff1_w},
                          {"enc.blocks.%d.norm_ff1.bias", V, {"E"}, &b.norm_ff1_b},
                          {"enc.blocks.%d.ff1.linear1.weight", M, {"E", "F"}, &b.ff1_up_w},
                          {"enc.blocks.%d.ff1.linear1.bias", V, {"F"}, &b.ff1_up_b},
                          {"enc.blocks.%d.ff1.linear2.weight", M, {"F", "E"}, &b.ff1_down_w},
                          {"enc.blocks.%d.ff1.linear2.bias", V, {"E"}, &b.ff1_down_b},
                          {"enc.blocks.%d.norm_attn.weight", V, {"E"}, &b.norm_attn_w},
                          {"enc.blocks.%d.norm_attn.bias", V, {"E"}, &b.norm_attn_b},
                          {"enc.blocks.%d.attn.q.weight", M, {"E", "HD"}, &b.attn_q_w},
                          {"enc.blocks.%d.attn.kv.weight", M, {"E", "2HD"}, &b.attn_kv_w},
                          {"enc.blocks.%d.attn.out.weight", M, {"HD", "E"}, &b.attn_out_w},
                          {"enc.blocks.%d.attn.out.bias", V, {"E"}, &b.attn_out_b},
                          {"enc.blocks.%d.attn.rel_pos_emb.weight", M, {"D", "2P1"}, &b.rel_pos_emb},
                          {"enc.blocks.%d.norm_conv.weight", V, {"E"}, &b.norm_conv_w},
                          {"enc.blocks.%d.norm_conv.bias", V, {"E"}, &b.norm_conv_b},
                          {"enc.blocks.%d.conv.pointwise1.weight", M, {"E", "2X"}, &b.pw1_w},
                          {"enc.blocks.%d.conv.pointwise1.bias", V, {"2X"}, &b.pw1_b},
                          {"enc.blocks.%d.conv.depthwise.weight", C, {"K", "1", "X"}, &b.dw_w},
                          {"enc.blocks.%d.conv.bn.weight", V, {"X"}, &b.bn_w},
                          {"enc.blocks.%d.conv.bn.bias", V, {"X"}, &b.bn_b},
                          {"enc.blocks.%d.conv.bn.running_mean", V, {"X"}, &b.bn_mean},
                          {"enc.blocks.%d.conv.bn.running_var", V, {"X"}, &b.bn_var},
                          {"enc.blocks.%d.conv.pointwise2.weight", M, {"X", "E"}, &b.pw2_w},
                          {"enc.blocks.%d.conv.pointwise2.bias", V, {"E"}, &b.pw2_b},
                          {"enc.blocks.%d.norm_ff2.weight", V, {"E"}, &b.norm_ff2_w},
                          {"enc.blocks.%d.norm_ff2.bias", V, {"E"}, &b.norm_ff2_b},
                          {"enc.blocks.%d.ff2.linear1.weight", M, {"E", "F"}, &b.ff2_up_w},
                          {"enc.blocks.%d.ff2.linear1.bias", V, {"F"}, &b.ff2_up_b},
                          {"enc.blocks.%d.ff2.linear2.weight", M, {"F", "E"}, &b.ff2_down_w},
                          {"enc.blocks.%d.ff2.linear2.bias", V, {"E"}, &b.ff2_down_b},
                          {"enc.blocks.%d.norm_out.weight", V, {"E"}, &b.norm_post_w},
                          {"enc.blocks.%d.norm_out.bias", V, {"E"}, &b.norm_post_b},
                      },
                      family_name, i);
}

// Copies the scalar settings only; engage_frontend adds the filterbank and window values from the
// file. Deltas and stacking are left out because compute_features applies them to the front end's
// output.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The upper band edge is half the sample rate, 8000 Hz for 16000 Hz audio.
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    c.mel_scale = hp.mel_norm;
    return c;
}

// Needs m.hparams already read, since both tensor sizes come from it. The front end is stored in
// the model only after it has reported itself usable, so a failure leaves m.frontend unset.
murmex_status engage_frontend(Granite5CtcModel & m, const GgufFile & file) {
    const HParams & hp = m.hparams;
    FrontendConfig c = frontend_config(hp);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 80 mels with an n_fft of 512 take 80 *
    // 257 = 20560 values.
    const size_t bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    if (read_f32_tensor(file.gguf, file.path.c_str(), "frontend.mel_filterbank", bank, family_name,
                        c.mel_filterbank) != 0 ||
        read_f32_tensor(file.gguf, file.path.c_str(), "frontend.window", static_cast<size_t>(hp.win_length),
                        family_name, c.window_values) != 0) {
        return load_gguf_error;
    }
    auto frontend = std::make_unique<MelFrontend>(std::move(c));
    // Settings the front end cannot use (a window longer than the FFT, say) would fail every run.
    if (!frontend->is_usable()) {
        log(MURMEX_LOG_ERROR,
            "granite5_ctc: the front-end settings cannot be used (n_fft=%d, win_length=%d, hop_length=%d)",
            hp.n_fft, hp.win_length, hp.hop_length);
        return load_gguf_error;
    }
    m.frontend = std::move(frontend);
    return MURMEX_STATUS_OK;
}

// Fills a freshly constructed model and returns the first failing status. What earlier stages
// stored stays in m and is released with it.
murmex_status load_into(Granite5CtcModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    // The family's defaults go in first, so that the flags and language lists read from the file
    // afterwards can replace them.
    set_capabilities(m);
    m.set_languages({});
    murmex_status s = read_capability_flags(file.gguf, m.capabilities);
    // The chain stops at the first failure with its status kept in s. read_hparams has to stand
    // before engage_frontend, which sizes its tensors by the settings.
    if (s != MURMEX_STATUS_OK || (s = read_language_lists(file.gguf, m)) != MURMEX_STATUS_OK ||
        (s = m.vocab.load(file.gguf)) != MURMEX_STATUS_OK ||
        (s = read_hparams(file.gguf, m.hparams)) != MURMEX_STATUS_OK ||
        (s = engage_frontend(m, file)) != MURMEX_STATUS_OK) {
        return s;
    }
    // The callback binds the slots once the weights context exists. It captures m by reference and
    // reads m.hparams, so the settings have to be complete by this point.
    const WeightsLoad how = {
        family_name, "granite5_ctc: ggml_backend_alloc_ctx_tensors failed",
        [&](ggml_context * weights) { return bind_tensors(weights, m.hparams, m.weights); }};
    // The context, backends and buffer are written directly into the model's members, where the
    // destructor finds them.
    if ((s = load_model_weights(m, file, params, how, m.weights_ctx, m.backends, m.weights_buffer)) !=
        MURMEX_STATUS_OK) {
        return s;
    }
    // Runs last because it needs the loaded batch norm values and a backend to work on; it uses
    // the last one in the list. The results get their own context and buffer, separate from the
    // file's weights. inner() is the channel count, 2048 for a hidden size of 1024 and an
    // expansion of 2.
    return granite_conformer::fuse_batch_norm(m.weights.blocks, m.hparams.inner(), m.backends.backends.back(),
                                              m.bn_ctx, m.bn_buffer, family_name);
}

} // namespace

// The initialisers are positional, so they have to follow the field order of ArchOps; a null entry
// is an operation this family does not provide. The extern declaration in the header gives this
// const object external linkage.
const ArchOps ops = {
    "granite_speech5_ctc",
    load_model,
    init_context,
    run,
    run_batch,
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

Granite5CtcModel::Granite5CtcModel() {
    // The right side is qualified because the plain name ops means the inherited member here, not
    // the table.
    ops = &granite5_ctc::ops;
    roles = MURMEX_ROLE_ASR;
}

// Buffers are freed before the backends they were allocated on. primary_backend is cleared before
// the list goes, so the base destructor, which runs afterwards, does not see a stale pointer.
Granite5CtcModel::~Granite5CtcModel() {
    free_weights(weights_ctx, weights_buffer);
    free_weights(bn_ctx, bn_buffer);
    primary_backend = nullptr;
    backends.clear();
}

Granite5CtcSession::~Granite5CtcSession() {
    free_scheduler(sched, compute_ctx);
}

// Points every slot of w at its tensor in the weights context and fails at the first table that
// does not bind. The slots do not own the tensors, so they are valid only as long as that context
// lives.
murmex_status bind_tensors(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Widened before multiplying, because two settings at their upper limit overflow 32 bits. HD
    // has its own symbol since heads times head size need not equal the hidden size.
    const int64_t hd = int64_t{hp.n_heads} * hp.head_dim;
    // 2P1 counts one row per relative distance from -P to P, so a max_pos_emb of 512 gives 1025
    // rows.
    const Dims dims = {
        {"in", hp.input_dim},
        {"E", hp.hidden},
        {"F", hp.intermediate},
        {"V", hp.output_dim},
        {"HD", hd},
        {"2HD", 2 * hd},
        {"D", hp.head_dim},
        {"2P1", 2 * int64_t{hp.max_pos_emb} + 1},
        {"X", hp.inner()},
        {"2X", 2 * hp.inner()},
        {"K", hp.conv_kernel_size},
    };
    // ctc_proj maps hidden states to the vocabulary and ctc_bypass maps back, so their weight
    // shapes mirror each other.
    if (!bind_table(ctx, dims,
                    {
                        {"enc.input_linear.weight", M, {"in", "E"}, &w.input_linear_w},
                        {"enc.input_linear.bias", V, {"E"}, &w.input_linear_b},
                        {"enc.ctc_proj.weight", M, {"E", "V"}, &w.ctc_proj_w},
                        {"enc.ctc_proj.bias", V, {"V"}, &w.ctc_proj_b},
                        {"enc.ctc_bypass.weight", M, {"V", "E"}, &w.ctc_bypass_w},
                        {"enc.ctc_bypass.bias", V, {"E"}, &w.ctc_bypass_b},
                    },
                    family_name)) {
        return load_gguf_error;
    }
    // The vector gets its full size before the loop, because bind_block takes addresses inside its
    // elements and a later resize could move them.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), BlockWeights{});
    for (int i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(ctx, dims, i, w.blocks[static_cast<size_t>(i)])) {
            return load_gguf_error;
        }
    }
    return MURMEX_STATUS_OK;
}

// These are defaults that need no file, which lets load_into call this before any settings are
// read. The feature bit is added with |=, so bits already set remain.
void set_capabilities(murmex_model & model) {
    model.capabilities.native_sample_rate = 16000;
    model.capabilities.supports_translate = 0;
    model.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    model.capabilities.max_audio_ms = 0;
    model.features |= MURMEX_FEATURE_ASR_RESERVED;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<Granite5CtcModel>(
        out, [&](Granite5CtcModel & m) { return load_into(m, file, &params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // A null session is reported as an invalid argument. On success release() passes ownership to
    // the caller through out.
    auto session = new_session<Granite5CtcSession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite5_ctc
