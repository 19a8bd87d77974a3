// Loading a Parakeet model file, the family's ops table, and session creation.
#include "arch/parakeet/model.h"

#include "core/backend_teardown.h"
#include "core/family_entry.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"

#include <cmath>

namespace murmex::parakeet {
namespace {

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
    // For a vocabulary of 1024 pieces, ids from -1 to 1023 pass, and the blank may also be 1024.
    // The lower bound lets -1 through for a token the model does not have.
    for (const auto & id : ids) {
        if (id.id < -1 || id.id >= id.limit) {
            return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                            "parakeet: tokenizer %s %d outside the vocabulary of %lld", id.name, id.id,
                            static_cast<long long>(n));
        }
    }
    const ModelHParams & hp = m.hparams;
    // The class count includes the blank, which needs no piece, hence the one taken off: 1025
    // classes fit 1024 pieces and 1026 do not. A vocabulary larger than the head is accepted.
    const int64_t classes = hp.head_kind == head_ctc ? hp.ctc_vocab : hp.predictor_vocab;
    if (classes - 1 > n) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet: head emits %lld token classes but the vocabulary has %lld pieces",
                        static_cast<long long>(classes - 1), static_cast<long long>(n));
    }
    return MURMEX_STATUS_OK;
}

// Both stream kinds decode with the RNN-T stream decoder, so other heads never stream.
bool streaming_capable(const ModelHParams & hp) {
    if (hp.head_kind != head_rnnt) {
        return false;
    }
    // This style picks its contexts from lists of choices, so a stream needs at least one entry in
    // each of the three.
    if (hp.att_context_style == att_style_chunked_limited_with_rc) {
        return !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
               !hp.att_chunk_right_choices.empty();
    }
    // The plain chunked style has one fixed pair of contexts, and a negative value on either side
    // rules out streaming.
    return hp.att_context_style == att_style_chunked_limited && hp.att_context_left >= 0 &&
           hp.att_context_right >= 0;
}

// The numbers come from the model file, but padding, window and frame rounding are fixed here for
// the recogniser. Changing them would change the features the encoder receives for every model.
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
    // The band is fixed here and not read from hp; 8000 Hz is the highest frequency that audio
    // sampled at 16 kHz can hold.
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.ceil_frame_count = true;
    return c;
}

// Fills the model in dependent steps: metadata and vocabulary, hyperparameters, weights, then the
// tensors derived from the weights. Any failure returns at once and leaves the model half filled;
// what was allocated by then is held in its members, and the destructor frees it.
murmex_status load_into(ParakeetModel & m, GgufFile & file, const murmex_model_load_params & params) {
    m.variant = file.variant.empty() ? "tdt-0.6b-v2" : file.variant;
    m.backend_name.clear();
    // The defaults go in before the file's own flags are read, so that they cannot overwrite what
    // the file declares.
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
    // A file may declare streaming itself; the flag stays only where a stream can begin.
    m.capabilities.supports_streaming = streaming_capable(m.hparams) ? 1 : 0;
    // The embedded diarizer runs on the recogniser's chunks, which a right context of -1 does not make.
    if (embeds_diarizer && m.hparams.att_context_right < 0) {
        log(MURMEX_LOG_WARN,
            "parakeet: embedded diarizer ignored: it needs chunks of att_context_right + 1 frames and this model's "
            "att_context_right is %d",
            m.hparams.att_context_right);
        embeds_diarizer = false;
    }
    m.frontend = std::make_unique<MelFrontend>(frontend_config(m.hparams));

    // The callbacks run inside load_model_weights. The vocabulary check needs the hyperparameters
    // and pieces read above, and runs only if the tensors were bound. The product weights are
    // asked for through a callback because the encoder's tensor pointers are not yet set at this
    // point.
    const WeightsLoad how = {"parakeet", "parakeet: ggml_backend_alloc_ctx_tensors failed",
                             [&](ggml_context * weights) {
                                 const murmex_status s = bind_tensors(weights, m.hparams, m.weights);
                                 return s != MURMEX_STATUS_OK ? s : check_vocabulary(m);
                             },
                             [&] { return product_weights(m.weights.encoder); }};
    if (const murmex_status s =
            load_model_weights(m, file, &params, how, m.weights_ctx, m.backends, m.weights_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The diarizer's tensors are looked up in the model's own weights context, under a prefix, so
    // this has to follow the weight load.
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
    // Only the batch norm variant has norms to fold. The folding reads loaded weights and uses the
    // last back end, so it too must come after the load.
    if (m.hparams.conv_norm_type == conv_norm_batch) {
        if (const murmex_status s = fold_batch_norms(m); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    // Addresses of the layers' pointer fields are gathered, not the tensors, so that the promotion
    // can swap a new tensor into the layer. The layers vector must not be resized while these
    // addresses are in use. Absent weights and those of a type other than F16 are left as they
    // are.
    std::vector<ggml_tensor **> pointwise;
    for (ConformerLayerWeights & l : m.weights.encoder.layers) {
        for (ggml_tensor ** slot : {&l.pw1_w, &l.pw2_w}) {
            if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) {
                pointwise.push_back(slot);
            }
        }
    }
    if (const murmex_status s =
            promote_conv_pw_weights(m.backends, pointwise, "parakeet", &m.promoted_ctx, &m.promoted_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = build_decoder_weights(m.hparams, m.weights, m.decoder); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The diarization feature is announced last, once the norms are folded and the front end
    // exists. run_multitalker refuses a model that lacks either the diarizer or its front end.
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

// All weight buffers go before the back ends are cleared, because a ggml buffer must not outlive
// the back end it was allocated on. A new context and buffer pair in the model needs its own call
// here, above that point.
ParakeetModel::~ParakeetModel() {
    free_weights(folded_ctx, folded_buffer);
    free_weights(promoted_ctx, promoted_buffer);
    free_weights(diarizer_folded_ctx, diarizer_folded_buffer);
    if (diarizer) {
        diarizer->free_folded();
    }
    free_weights(weights_ctx, weights_buffer);
    primary_backend = nullptr;
    backends.clear();
}

ParakeetSession::~ParakeetSession() {
    free_scheduler(sched, compute_ctx);
}

// Drops what refers to the previous run: a bare tensor pointer the session does not own, and the
// stream's memo.
void ParakeetSession::reset_hook() {
    last_encoder_out = nullptr;
    stream.clear_memo();
}

murmex_status fold_batch_norms(ParakeetModel & m) {
    // The folded tensors live in folded_ctx and folded_buffer, apart from the loaded weights, and
    // a failure is reported as a load error.
    return conformer::fold_batch_norms(m.weights.encoder.layers, m.weights.batch_norms, m.hparams.d_model,
                                       m.backends.backends.back(), m.folded_ctx, m.folded_buffer,
                                       MURMEX_STATUS_GGUF_LOAD_ERROR);
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_new_model<ParakeetModel>(out, [&](ParakeetModel & m) { return load_into(m, file, params); });
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // The comparison of ops is what makes the static_cast below valid: the ParakeetModel
    // constructor installs this table, so a model of another family is turned away.
    if (model == nullptr || model->ops != &ops || params == nullptr || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto * session = new ParakeetSession();
    session->model = model;
    // A bare pointer without ownership, so the model has to outlive its sessions.
    session->pmodel = static_cast<const ParakeetModel *>(model);
    session->n_threads = params->n_threads;
    session->kv_type = static_cast<int32_t>(params->kv_type);
    *out = session;
    return MURMEX_STATUS_OK;
}

// The entries are matched by position, so their order must follow the fields of ArchOps; the last
// four slots are left null. The extern declaration in the header gives this const object external
// linkage.
const ArchOps ops = {
    "parakeet",      load_model,   init_context,     run,     run_batch, stream_check_params, stream_begin,
    stream_feed,     stream_finalize, stream_reset, accepts_ext_kind, nullptr, nullptr, nullptr, nullptr,
};

} // namespace murmex::parakeet
