// Loading a Parakeet model file, the family's ops table, and session creation.
#include "arch/parakeet/model.h"

#include "arch/parakeet/log_fail.h"
#include "core/backend_teardown.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"

#include <cmath>

namespace murmex::parakeet {
namespace {

void free_pair(ggml_backend_buffer_t & buffer, ggml_context *& ctx) {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

// Special ids and the head's classes must name pieces of the vocabulary (the blank may sit just past it).
murmex_status check_vocabulary(const ParakeetModel & m) {
    const int64_t n = static_cast<int64_t>(m.vocab.pieces.size());
    const struct {
        const char * name;
        int32_t id;
        int64_t limit;
    } ids[] = {
        {"unknown_token_id", m.vocab.unknown_id, n},
        {"bos_token_id", m.vocab.bos_id, n},
        {"eos_token_id", m.vocab.eos_id, n},
        {"blank_token_id", m.vocab.blank_id, n + 1},
    };
    for (const auto & id : ids) {
        if (id.id < -1 || id.id >= id.limit) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                            "parakeet: tokenizer %s %d outside the vocabulary of %lld", id.name, id.id,
                            static_cast<long long>(n));
        }
    }
    const ModelHParams & hp = m.hparams;
    const int64_t classes = hp.head_kind == head_ctc ? hp.ctc_vocab : hp.predictor_vocab;
    if (classes - 1 > n) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet: head emits %lld token classes but the vocabulary has %lld pieces",
                        static_cast<long long>(classes - 1), static_cast<long long>(n));
    }
    return MURMEX_STATUS_OK;
}

bool streaming_capable(const ModelHParams & hp) {
    if (hp.att_context_style == att_style_chunked_limited_with_rc) {
        return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
               !hp.att_chunk_right_choices.empty();
    }
    return hp.att_context_style == att_style_chunked_limited && hp.att_context_left >= 0 &&
           hp.att_context_right >= 0;
}

FrontendConfig frontend_config(const ModelHParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.ceil_frame_count = false;
    return c;
}

// The diarizer's own features: its settings, uncentred frames.
FrontendConfig diarizer_frontend_config(const sortformer::HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.ceil_frame_count = true;
    return c;
}

murmex_status load_into(ParakeetModel & m, GgufFile & file, const murmex_model_load_params & params) {
    m.variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
    m.backend_name.clear();
    set_default_capabilities(m);
    if (read_capability_flags(file.gguf, m.capabilities) != MURMEX_STATUS_OK ||
        read_language_lists(file.gguf, m) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "parakeet: tokenizer load failed (%s)", murmex_status_string(s));
        return s;
    }
    if (const murmex_status s = read_hparams(file.gguf, m.hparams); s != MURMEX_STATUS_OK) {
        return s;
    }
    bool embeds_diarizer = false;
    if (kv_optional_bool(file.gguf, "stt.parakeet.diarizer.embedded", "parakeet", false, embeds_diarizer) !=
        MURMEX_STATUS_OK) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (m.hparams.has_vad_head) {
        m.features |= MURMEX_FEATURE_LONG_FORM;
    }
    // Set here, never cleared: a file may declare streaming itself, and the stream check refuses what
    // cannot stream.
    if (streaming_capable(m.hparams)) {
        m.capabilities.supports_streaming = 1;
    }
    m.frontend = std::make_unique<MelFrontend>(frontend_config(m.hparams));

    gguf_init_params tensor_params{true, &m.weights_ctx};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    gguf_free(with_tensors);
    if (const murmex_status s = bind_tensors(m.weights_ctx, m.hparams, m.weights); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = check_vocabulary(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            select_model_backend(static_cast<int>(params.backend), params.device, "parakeet", m.backends);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.primary_backend);
    if (m.weights_buffer == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet: ggml_backend_alloc_ctx_tensors failed");
    }
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (const murmex_status s = load_tensor_data(file.path.c_str(), file.gguf, m.weights_ctx, "parakeet");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (embeds_diarizer) {
        std::string prefix;
        if (kv_optional_string(file.gguf, "stt.parakeet.diarizer.tensor_prefix", "parakeet",
                               sortformer::default_embedded_prefix, prefix) != MURMEX_STATUS_OK) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        m.diarizer = std::make_unique<sortformer::SortformerWeights>();
        if (const murmex_status s = sortformer::load_embedded(file.gguf, m.weights_ctx, prefix.c_str(), *m.diarizer);
            s != MURMEX_STATUS_OK) {
            log(MURMEX_LOG_ERROR, "parakeet: embedded diarizer under \"%s\" failed to load (%s)", prefix.c_str(),
                murmex_status_string(s));
            return s;
        }
    }
    if (m.hparams.conv_norm_type == conv_norm_batch) {
        if (const murmex_status s = fold_batch_norms(m); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    std::vector<ggml_tensor **> pointwise;
    for (ConformerLayerWeights & l : m.weights.encoder.layers) {
        for (ggml_tensor ** slot : {&l.pw1_w, &l.pw2_w}) {
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) {
                pointwise.push_back(slot);
            }
        }
    }
    if (const murmex_status s =
            promote_conv_pw_f32(m.backends, pointwise, "parakeet", &m.promoted_ctx, &m.promoted_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = build_decoder_weights(m.hparams, m.weights, m.decoder); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (m.diarizer) {
        if (const murmex_status s = sortformer::fold_embedded_batch_norm(*m.diarizer, m.backends.backends.back(),
                                                                        &m.diarizer_folded_ctx,
                                                                        &m.diarizer_folded_buffer);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        m.diarizer_frontend = std::make_unique<MelFrontend>(diarizer_frontend_config(m.diarizer->hp));
        m.features |= MURMEX_FEATURE_DIARIZATION;
    }
    return MURMEX_STATUS_OK;
}

} // namespace

ParakeetModel::ParakeetModel() {
    ops = &parakeet::ops;
}

ParakeetModel::~ParakeetModel() {
    free_pair(folded_buffer, folded_ctx);
    free_pair(promoted_buffer, promoted_ctx);
    free_pair(diarizer_folded_buffer, diarizer_folded_ctx);
    if (diarizer) {
        diarizer->free_folded();
    }
    free_pair(weights_buffer, weights_ctx);
    primary_backend = nullptr;
    backends.clear();
}

ParakeetSession::~ParakeetSession() {
    free_scheduler(sched, compute_ctx);
}

void ParakeetSession::reset_hook() {
    last_encoder_out = nullptr;
    stream.clear_memo();
}

murmex_status fold_batch_norms(ParakeetModel & m) {
    const size_t n_layers = m.weights.encoder.layers.size();
    const int64_t d = m.hparams.d_model;
    ggml_init_params params{2 * n_layers * ggml_tensor_overhead() + 256, nullptr, true};
    m.folded_ctx = ggml_init(params);
    if (m.folded_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (ConformerLayerWeights & l : m.weights.encoder.layers) {
        l.bn_scale = ggml_new_tensor_1d(m.folded_ctx, GGML_TYPE_F32, d);
        l.bn_shift = ggml_new_tensor_1d(m.folded_ctx, GGML_TYPE_F32, d);
    }
    m.folded_buffer = ggml_backend_alloc_ctx_tensors(m.folded_ctx, m.backends.backends.back());
    if (m.folded_buffer == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<float> gamma, beta, mean, var, scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
    for (size_t i = 0; i < n_layers; ++i) {
        const BatchNormTensors & bn = m.weights.batch_norms[i];
        if (!read_tensor_to_f32(bn.weight, gamma) || !read_tensor_to_f32(bn.bias, beta) ||
            !read_tensor_to_f32(bn.running_mean, mean) || !read_tensor_to_f32(bn.running_var, var)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        for (size_t c = 0; c < static_cast<size_t>(d); ++c) {
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - mean[c] * scale[c];
        }
        ConformerLayerWeights & l = m.weights.encoder.layers[i];
        ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
    }
    return MURMEX_STATUS_OK;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<ParakeetModel>();
    if (const murmex_status s = load_into(*model, file, params); s != MURMEX_STATUS_OK) {
        return s;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    if (model == nullptr || model->ops != &ops || params == nullptr || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto * session = new ParakeetSession();
    session->model = model;
    session->pmodel = static_cast<const ParakeetModel *>(model);
    session->n_threads = params->n_threads;
    session->kv_type = static_cast<int32_t>(params->kv_type);
    *out = session;
    return MURMEX_STATUS_OK;
}

const ArchOps ops = {
    "parakeet",      load_model,   init_context,     run,     run_batch, stream_check_params, stream_begin,
    stream_feed,     stream_finalize, stream_reset, accepts_ext_kind, nullptr, nullptr, nullptr, nullptr,
};

} // namespace murmex::parakeet
