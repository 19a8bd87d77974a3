// Loading a Cohere model file, the load-time weight work, the family's ops table and session creation.
#include "arch/cohere/model.h"

#include "arch/cohere/geometry.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <cmath>

namespace murmex::cohere {
namespace {

// Loading fills a CohereModel in stages: capabilities, language lists, vocabulary and
// hyperparameters come from the file first, then the weight tensors are bound and loaded, then the
// mel frontend is built from tables among those weights. Three passes over the loaded encoder
// layers follow, folding batch norms, fusing query biases and promoting half-precision pointwise
// kernels, so they need the tensors in place. The first failing stage ends the load with its
// status. Sessions are created on a loaded model, and the ops table at the end hands these entries
// to the core.
constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Copies raw floats without conversion, so the tensor must be F32 and hold at least values.size()
// elements.
void write_f32(ggml_tensor * t, const std::vector<float> & values) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
}

FrontendConfig frontend_config(const FrontendHParams & f) {
    FrontendConfig c;
    c.sample_rate = f.sample_rate;
    c.num_mels = f.num_mels;
    c.n_fft = f.n_fft;
    c.win_length = f.win_length;
    c.hop_length = f.hop_length;
    c.pre_emphasis = f.pre_emphasis;
    c.f_min = f.f_min;
    c.f_max = f.f_max;
    c.pad_mode = f.pad_mode;
    // Window kind and normalization are fixed here; the strings in FrontendHParams are not carried
    // over.
    c.window = "hann_symmetric";
    c.normalize = "per_feature";
    return c;
}

murmex_status load_into(CohereModel & m, GgufFile & file, const murmex_model_load_params & params) {
    m.variant = file.variant.empty() ? "cohere-asr" : file.variant;
    m.backend_name.clear();
    // Defaults go in before the capability flags are read, so that what the file states is applied
    // on top of them.
    set_default_capabilities(m);
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_hparams(file.gguf, m.hparams); s != MURMEX_STATUS_OK) {
        return s;
    }
    HParams & hp = m.hparams;
    m.capabilities.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));
    // Widened to 64 bits before multiplying. With a factor of 8 and a hop of 160, one encoder
    // frame covers 1280 samples, which is 80 ms at 16000 Hz. If a check below fails, frame_ms
    // keeps its 0 and the generation budget counts frames instead.
    const int64_t frame_samples = int64_t{hp.encoder.subsampling_factor} * hp.frontend.hop_length;
    if (hp.decoder.max_seq_len >= 1 && frame_samples >= 1 && hp.frontend.sample_rate >= 1) {
        m.frame_ms = static_cast<double>(frame_samples) * 1000.0 / hp.frontend.sample_rate;
    }
    // These come from the vocabulary loaded above and must be set before the tensors are bound,
    // because the binding callback receives hp.
    hp.vocab_size = static_cast<int32_t>(m.vocab.pieces.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    if (hp.eos_id < 0) {
        return log_fail(
            model_gguf_error,
            "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    }
    // Ids run from 0 to vocab_size - 1, so an id equal to the size is already outside. An empty
    // vocabulary fails here as well.
    if (hp.eos_id >= hp.vocab_size) {
        return log_fail(model_gguf_error, "cohere: tokenizer eos_token_id %d outside the vocabulary (%d)",
                        hp.eos_id, hp.vocab_size);
    }

    // Both callbacks capture locals by reference, so this description must not be used after
    // load_into returns.
    const WeightsLoad how = {"cohere", "cohere: ggml_backend_alloc_ctx_tensors failed",
                             [&](ggml_context * weights) { return bind_tensors(weights, hp, m.tensors); },
                             [&] { return product_weights(m.tensors); }};
    if (const murmex_status s =
            load_model_weights(m, file, &params, how, m.weights_ctx, m.backends, m.weights_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const FrontendHParams & f = hp.frontend;
    FrontendConfig front = frontend_config(f);
    // The expected length is one weight per mel band and frequency bin: 128 bands with n_fft 512
    // give 257 bins and 32896 floats. The table is looked up in weights_ctx, hence after the
    // weight load.
    if (const murmex_status s =
            read_optional_f32_table(m.weights_ctx, "frontend.mel_filterbank",
                                    int64_t{f.num_mels} * (f.n_fft / 2 + 1), "cohere", front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_optional_f32_table(m.weights_ctx, "frontend.window", f.win_length,
                                                        "cohere", front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.frontend = std::make_unique<MelFrontend>(front);
    if (const murmex_status s = fold_batch_norm(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    fuse_q_bias(m);
    return promote_conv_weights(m);
}

} // namespace

CohereModel::CohereModel() {
    ops = &cohere::ops;
    roles = MURMEX_ROLE_ASR;
}

// Buffers are released while their backends still exist; clearing the backends first would leave
// the buffers without the device that allocated them.
CohereModel::~CohereModel() {
    free_weights(bn_ctx, bn_buffer);
    free_weights(promoted_ctx, promoted_buffer);
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

CohereSession::~CohereSession() {
    free_scheduler(sched, compute_ctx);
}

void set_default_capabilities(CohereModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.features |= MURMEX_FEATURE_ASR_RESERVED;
}

murmex_status fold_batch_norm(CohereModel & m) {
    return conformer::fold_batch_norms(m.tensors.encoder.layers, m.tensors.batch_norms,
                                       m.hparams.encoder.d_model, m.backends.backends.back(), m.bn_ctx,
                                       m.bn_buffer, MURMEX_STATUS_OUT_OF_MEMORY);
}

// The relative-position attention uses the query only as (q + pos_bias_u) and (q + pos_bias_v), so the
// query bias moves into both biases exactly.
void fuse_q_bias(CohereModel & m) {
    // Works on whole layers: each is either fused into both position biases or left exactly as
    // loaded.
    const EncoderHParams & e = m.hparams.encoder;
    // The head count is tested first to avoid dividing by zero. A width of 1000 with 16 heads
    // gives 62 * 16 = 992, so fusion is skipped; the load still goes on with the query biases
    // bound.
    if (e.n_heads < 1 || e.d_model != (e.d_model / e.n_heads) * e.n_heads) {
        log(MURMEX_LOG_ERROR, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
            static_cast<long long>(e.d_model));
        return;
    }
    size_t fused = 0;
    std::vector<float> q, u, v;
    for (ConformerLayerWeights & l : m.tensors.encoder.layers) {
        // Everything is read and compared before anything is written, so a layer with a missing,
        // unreadable or differently sized bias stays consistent.
        if (l.q_b == nullptr || l.pos_bias_u == nullptr || l.pos_bias_v == nullptr ||
            !read_backend_f32(l.q_b, q) || !read_backend_f32(l.pos_bias_u, u) ||
            !read_backend_f32(l.pos_bias_v, v) || q.size() != u.size() || q.size() != v.size()) {
            continue;
        }
        for (size_t c = 0; c < q.size(); ++c) {
            u[c] += q[c];
            v[c] += q[c];
        }
        write_f32(l.pos_bias_u, u);
        write_f32(l.pos_bias_v, v);
        // The bias now lives in both position biases; leaving it bound would let it count twice.
        l.q_b = nullptr;
        ++fused;
    }
    if (fused > 0) {
        log(MURMEX_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
    }
}

murmex_status promote_conv_weights(CohereModel & m) {
    std::vector<ggml_tensor **> pointwise;
    for (ConformerLayerWeights & l : m.tensors.encoder.layers) {
        // Collects the addresses of the slots, not the tensors, so the helper can rebind them. The
        // layers vector must not be resized until it returns.
        for (ggml_tensor ** slot : {&l.pw1_w, &l.pw2_w}) {
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) {
                pointwise.push_back(slot);
            }
        }
    }
    return promote_conv_pw_weights(m.backends, pointwise, "cohere", &m.promoted_ctx, &m.promoted_buffer);
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<CohereModel>(out, [&](CohereModel & m) { return load_into(m, file, params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    auto session = new_session<CohereSession>(model, params, ops, out);
    if (!session) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    session->n_ctx = requested_context(params);
    const auto * m = static_cast<const CohereModel *>(model);
    // Metal starts with flash attention off in the encoder. The environment step runs after both
    // defaults are set, otherwise they would overwrite its choice.
    session->flash_encoder = m->backends.primary_kind != DeviceKind::metal;
    session->flash_decoder = true;
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// Entries are positional and must follow the member order of ArchOps.
const ArchOps ops = {
    "cohere_asr", load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,      nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

} // namespace murmex::cohere
