// Loading a Voxtral model file: keys, tokenizer and control tokens, front end, weights and their upload,
// the packed gate/up projections; the session with its decoder cache.
#include "arch/voxtral/model.h"

#include "arch/voxtral/log_fail.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/frontend_table.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/timed_load.h"
#include "core/weight_upload.h"

namespace murmex::voxtral {
namespace {

// Turns an opened GGUF file into a ready model, and a model into a session with an empty decoder
// cache. load_model hands load_into to the timed loader; load_into fills the model stage by stage
// and returns at the first stage that fails. Metadata, tokenizer and front end are checked before
// the weights are read and uploaded, so a bad file is refused before the costly work. init_context
// then builds a session on the loaded model's primary backend. The destructors release what these
// two paths allocated.
constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Positions in the cache of a new session. This is a starting size and not a limit: run replaces
// the cache with a larger one when the prompt and its budget need more.
constexpr int initial_cache = 4096;

// Copies the scalar settings only. mel_filterbank and window_values stay empty here, and load_into
// fills them from the file before the config is moved into the front end.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// An optional F32 table of the front end: absent leaves the front end to build its own.
murmex_status read_frontend_table(const GgufFile & file, const char * name, int64_t count,
                                  std::vector<float> & out) {
    // The counts are products or copies of file settings, so a zero num_mels or win_length arrives
    // here as 0 and is refused by name.
    if (count < 1) {
        return log_fail(model_gguf_error, "voxtral: no size for the front-end table \"%s\"", name);
    }
    return murmex::read_frontend_table(file, name, count, "voxtral", out);
}

// Ids the graphs look up as rows of the embedding must lie inside it: ggml's row lookup aborts outside.
murmex_status check_ids(const HParams & hp) {
    const struct {
        const char * name;
        int32_t id;
    } ids[] = {
        {"audio_token_id", hp.audio_token_id}, {"bos_token_id", hp.bos_id}, {"eos_token_id", hp.eos_id}};
    for (const auto & entry : ids) {
        // Valid ids run from 0 to vocab_size - 1: with 1000 rows, 999 passes and 1000 is refused.
        // An id left at -1 is refused too.
        if (entry.id < 0 || entry.id >= hp.vocab_size) {
            return log_fail(model_gguf_error, "voxtral: %s %d outside the vocabulary (%d)", entry.name, entry.id,
                            hp.vocab_size);
        }
    }
    return MURMEX_STATUS_OK;
}

// The front end refuses some settings only when it computes; one window of silence finds them here, once,
// instead of at every run.
murmex_status probe_frontend(const VoxtralModel & m) {
    // Needs m.frontend, so it runs after load_into has built it. The features are thrown away and
    // only the status counts; whatever the front end reports, the caller gets the GGUF load error,
    // with the original status in the log.
    const int64_t window = window_samples(m.hparams);
    std::vector<float> silence(static_cast<size_t>(window), 0.0f);
    std::vector<float> mel;
    int32_t mels = 0;
    int32_t frames = 0;
    const murmex_status s =
        m.frontend->compute(silence.data(), static_cast<uint64_t>(window), mel, &mels, &frames, 1, 0);
    if (s != MURMEX_STATUS_OK) {
        return log_fail(model_gguf_error, "voxtral: the front-end settings cannot compute features (%s)",
                        murmex_status_string(s));
    }
    return MURMEX_STATUS_OK;
}

// The order of the stages matters, since later ones read what earlier ones stored in m. A failure
// leaves m partly filled, and its destructor releases whatever was allocated up to then.
murmex_status load_into(VoxtralModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    // The defaults go in before the file's flags and language lists are read, so that what the
    // file says is laid over them and not the other way round.
    set_capability_defaults(m);
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    HParams & hp = m.hparams;
    if (const murmex_status s = read_hparams(file.gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.capabilities.max_audio_ms = compute_max_audio_ms(hp);
    // The tokenizer's size and its bos and eos ids are copied after read_hparams, because the
    // comparison below and check_ids need both sides filled.
    hp.n_pieces = static_cast<int32_t>(m.vocab.pieces.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // Generated ids are indices into the decoder's logits and are later decoded by this tokenizer,
    // so the two vocabularies must have the same size.
    if (hp.n_pieces != hp.vocab_size) {
        return log_fail(model_gguf_error, "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_pieces,
                        hp.vocab_size);
    }
    if (hp.eos_id < 0) {
        return log_fail(model_gguf_error, "voxtral: GGUF tokenizer has no eos_token_id");
    }
    if (const murmex_status s = resolve_control_tokens(m.vocab, m.control); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = check_ids(hp); s != MURMEX_STATUS_OK) {
        return s;
    }

    FrontendConfig front = frontend_config(hp);
    // One weight per mel band and frequency bin: with n_fft 400 there are 400 / 2 + 1 = 201 bins,
    // so 128 bands need 25728 values. The int64 factor keeps the product from overflowing.
    if (const murmex_status s = read_frontend_table(
            file, "frontend.mel_filterbank", int64_t{hp.num_mels} * (hp.n_fft / 2 + 1), front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            read_frontend_table(file, "frontend.window", hp.win_length, front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The config is moved away here, so both optional tables must have been read into it by now.
    m.frontend = std::make_unique<MelFrontend>(std::move(front));
    if (const murmex_status s = probe_frontend(m); s != MURMEX_STATUS_OK) {
        return s;
    }

    if (const murmex_status s = read_weight_context(file.path.c_str(), m.weights_ctx);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The bound tensors belong to weights_ctx, so that context must exist first and stay alive as
    // long as m.tensors is used.
    if (const murmex_status s = bind_weights(m.weights_ctx, hp, m.tensors); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Without load parameters the request is 0 and no device is named, which leaves the choice to
    // select_model_backend.
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, "voxtral", m.backends);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // A second pointer to the backend held in m.backends, not another owner; the destructor only
    // sets it to null.
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    // The entries are collected while the layers still point at their gate and up tensors; the
    // loop after the upload clears those pointers.
    const std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.tensors.dec_layers);
    const murmex_status status = upload_weights_packing_gate_up(
        file.path.c_str(), file.gguf, m.weights_ctx, m.primary_backend, hp.hidden_size, hp.intermediate_size,
        entries, m.weights_buffer, m.packed, "voxtral");
    // After packing, the gate and up weights are reached through m.packed, so the separate
    // pointers are cleared to keep a graph from using them. This happens before the upload status
    // is returned, on failure as well.
    for (DecoderLayerWeights & l : m.tensors.dec_layers) {
        l.gate = l.up = nullptr;
    }
    return status;
}

} // namespace

VoxtralModel::VoxtralModel() {
    ops = &voxtral::ops;
    roles = MURMEX_ROLE_ASR;
}

// Weight and packed buffers go first, while the backend that allocated them still exists; clearing
// the backends earlier would leave the buffers to be freed through a dead backend.
VoxtralModel::~VoxtralModel() {
    free_weights(weights_ctx, weights_buffer);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    backends.clear();
    frontend.reset();
}

// The session frees its caches and its scheduler but not the model, which it only points to. The
// model must therefore outlive it.
VoxtralSession::~VoxtralSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batch_kv);
    free_scheduler(sched, compute_ctx);
}

void set_capability_defaults(VoxtralModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 1;
    // Adds bits to the mask, so features set before this call are kept.
    m.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_INSTRUCT;
    m.capabilities.languages = nullptr;
    m.capabilities.n_languages = 0;
}

murmex_status resolve_control_tokens(const Tokenizer & vocab, ControlTokens & control) {
    // The id members are references into control, so assigning entry.id in the loop writes the
    // caller's struct even though the entries are const. If a piece is missing, the ids found
    // before it stay set.
    const struct {
        const char * piece;
        int32_t & id;
    } pieces[] = {{"[INST]", control.inst},
                  {"[BEGIN_AUDIO]", control.begin_audio},
                  {"[/INST]", control.inst_end},
                  {"[TRANSCRIBE]", control.transcribe}};
    for (const auto & entry : pieces) {
        entry.id = vocab.piece_to_id(entry.piece);
        if (entry.id < 0) {
            return log_fail(model_gguf_error, "voxtral: control token \"%s\" not in tokenizer", entry.piece);
        }
    }
    control.bos = vocab.bos_id;
    control.eos = vocab.eos_id;
    // load_into has already refused a missing eos, but a missing bos is first noticed here.
    if (control.bos < 0 || control.eos < 0) {
        return log_fail(model_gguf_error, "voxtral: tokenizer missing bos/eos id");
    }
    return MURMEX_STATUS_OK;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<VoxtralModel>(file, params, out, load_into);
}

int kv_element_type(const VoxtralSession & session) {
    // Only 1 selects F32; every other value, the default included, gives F16. init_context and
    // grow_cache_for both ask here, so a replaced cache keeps the element type.
    return session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // The ops pointer identifies the family. Without this test the static_cast below could treat
    // another family's model as a VoxtralModel.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<VoxtralSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->flash_encoder = true;
    session->flash_decoder = true;
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    const auto & m = *static_cast<const VoxtralModel *>(model);
    const HParams & hp = m.hparams;
    // On failure the unique_ptr destroys the half-built session and *out is left untouched;
    // ownership passes to the caller only at release.
    if (!causal_lm::kv_init(session->kv, m.backends.primary, initial_cache, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_element_type(*session))) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim "
            "x %d layers) \xE2\x80\x94 out of memory.",
            initial_cache, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers);
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral
