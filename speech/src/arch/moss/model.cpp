// Loading a MOSS model file: keys, tokenizer and the vocabulary round trip, front end, weights and their
// upload, the packed gate/up projections; the session with its decoder cache.
#include "arch/moss/model.h"

#include "arch/moss/log_fail.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/frontend_table.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"
#include "core/timed_load.h"
#include "core/weight_upload.h"

#include <ggml-alloc.h>

namespace murmex::moss {
namespace {

constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// The size every new session's cache starts with, whatever n_ctx the caller asked for.
constexpr int initial_cache = 2048;

// Copies the scalar and string settings only. The filterbank and window values are still unset on
// return, and load_into reads them from the file before it builds the MelFrontend.
FrontendConfig frontend_config(const MossHParams & hp) {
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

// Fills the model in dependency order: the tokenizer and parameters first, then the checks between
// them, the front end, the weights and the backend. An early return leaves the weight context and
// buffer in m, where ~MossModel frees them.
murmex_status load_into(MossModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    // The fixed values go in before read_capability_flags gets the same struct. In the reverse
    // order they would overwrite whatever it stored there.
    set_capabilities(m);
    m.capabilities.languages = nullptr;
    m.capabilities.n_languages = 0;
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    MossHParams & hp = m.hparams;
    if (const murmex_status s = read_hparams(file.gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Needs both the tokenizer and the parameters, so it cannot move above either read. The bit is
    // set or cleared explicitly, which leaves the other feature bits alone.
    if (vocabulary_round_trips(m)) {
        m.features |= MURMEX_FEATURE_VOCABULARY;
    } else {
        m.features &= ~MURMEX_FEATURE_VOCABULARY;
    }
    m.bos_id = m.vocab.bos_id;
    m.eos_id = m.vocab.eos_id;
    m.n_pieces = static_cast<int32_t>(m.vocab.pieces.size());
    // Tokenizer ids serve as embedding rows, so both sides must agree on the count. After this
    // check vocab_size bounds the ids of both.
    if (m.n_pieces != hp.vocab_size) {
        return log_fail(model_gguf_error, "moss: tokenizer vocab (%d) != decoder vocab_size (%d)", m.n_pieces,
                        hp.vocab_size);
    }
    // A negative id means that none was given. bos_id gets no such check, so a model without one
    // still loads.
    if (m.eos_id < 0) {
        return log_fail(model_gguf_error, "moss: GGUF tokenizer has no eos_token_id");
    }
    if (const murmex_status s = check_prompt_ids(hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The step graph feeds the end token back as an embedding row.
    if (m.eos_id >= hp.vocab_size) {
        return log_fail(model_gguf_error, "moss: eos_token_id %d outside the vocabulary (%d)", m.eos_id, hp.vocab_size);
    }

    FrontendConfig front = frontend_config(hp);
    // The expected size is one row per mel bin over the n_fft / 2 + 1 frequencies of a real FFT.
    // With n_fft 400 and 80 bins that is 80 * 201 = 16080 values.
    if (const murmex_status s =
            read_frontend_table(file, "frontend.mel_filterbank", int64_t{hp.num_mels} * (hp.n_fft / 2 + 1),
                                "moss", front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            read_frontend_table(file, "frontend.window", hp.win_length, "moss", front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The configuration is moved away here, so both tables must already be in it and front must
    // not be read afterwards.
    m.frontend = std::make_unique<MelFrontend>(std::move(front));

    if (const murmex_status s = read_weight_context(file.path.c_str(), m.weights_ctx);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Binding comes before backend selection, so a failure here returns before any device is
    // chosen or weight uploaded.
    if (const murmex_status s = bind_tensors(m.weights_ctx, hp, m.weights); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Null params mean request 0 and no particular device.
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, "moss", m.backends); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    if (const murmex_status s = upload_weights(file.path.c_str(), file.gguf, m.weights_ctx, m.primary_backend,
                                               m.weights_buffer, "moss");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The entries are taken from the decoder layers that bind_tensors filled, so this has to
    // follow the binding.
    const std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.weights.dec_layers);
    if (const murmex_status s =
            pack_gate_up(m.primary_backend, hp.hidden_size, hp.intermediate_size, entries, m.packed, "moss");
        s != MURMEX_STATUS_OK) {
        free_packed_gate_up(m.packed);
        return s;
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The ops pointer doubles as the family's identity: init_context compares it before casting a
// murmex_model to MossModel.
MossModel::MossModel() {
    ops = &moss::ops;
    roles = MURMEX_ROLE_ASR;
}

// The weight buffer and packed projections were created on the primary backend, so they are
// released before backends.clear(). primary_backend is only a copy of the handle in backends and
// is nulled, not freed.
MossModel::~MossModel() {
    free_weights(weights_ctx, weights_buffer);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    backends.clear();
    frontend.reset();
}

// Also runs when init_context fails, because its unique_ptr still owns the session then.
MossSession::~MossSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batch_kv);
    free_scheduler(sched, compute_ctx);
}

void set_capabilities(MossModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_SEGMENT;
    m.capabilities.supports_translate = 0;
    m.capabilities.supports_language_detect = 0;
    m.capabilities.supports_streaming = 0;
    m.capabilities.supports_spec_decode = 0;
    m.capabilities.max_audio_ms = 0;
    // Added with OR, so bits already set survive and a second call changes nothing.
    m.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_DIARIZATION;
}

// Tests whether the file's own tokenizer can rebuild the stored suffix from the instruction text.
// With head {5, 6}, encoded text {40, 41} and tail {7}, prompt_suffix must be exactly {5, 6, 40,
// 41, 7}. The same text split into other ids gives false. An encoding error also gives false and
// does not fail the load.
bool vocabulary_round_trips(const MossModel & m) {
    const MossHParams & hp = m.hparams;
    if (hp.prompt_instruction.empty() || !m.vocab.can_encode()) {
        return false;
    }
    std::vector<int32_t> ids;
    if (m.vocab.encode(hp.prompt_instruction, ids) != MURMEX_STATUS_OK) {
        return false;
    }
    std::vector<int32_t> built = hp.instruction_head;
    built.insert(built.end(), ids.begin(), ids.end());
    built.insert(built.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return built == hp.prompt_suffix;
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<MossModel>(file, params, out, load_into);
}

// Only kv_type 1 selects F32, and every other value, including 0, gives F16. init_context must
// store kv_type before it calls this.
int kv_element_type(const MossSession & session) {
    return session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out) {
    // The ops comparison proves that the model belongs to this family, which the static_cast below
    // depends on.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<MossSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // struct_size is the caller's own statement of how large its struct is. Below 20 the n_ctx
        // field is not read and 0 is stored, so a caller with a shorter struct causes no read past
        // its end.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    bool encoder_flash = true;
    bool decoder_flash = true;
    apply_flash_env(encoder_flash, decoder_flash);
    session->encoder_use_flash = encoder_flash ? 1 : 0;
    session->decoder_use_flash = decoder_flash ? 1 : 0;
    const auto & m = *static_cast<const MossModel *>(model);
    const MossHParams & hp = m.hparams;
    if (!causal_lm::kv_init(session->kv, m.backends.primary, initial_cache, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_element_type(*session))) {
        // Returning here destroys the session through the unique_ptr and leaves *out untouched.
        // Ownership passes to the caller only at release().
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "moss init_context: KV cache allocation failed");
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moss
