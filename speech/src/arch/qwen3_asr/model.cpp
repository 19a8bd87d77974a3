// Loading a Qwen3-ASR model file, the family's ops table and session creation.
#include "arch/qwen3_asr/model.h"

#include "arch/qwen3_asr/log_fail.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/frontend_table.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"
#include "core/timed_load.h"
#include "core/weight_upload.h"

namespace murmex::qwen3_asr {
namespace {

constexpr const char * model_tag = "qwen3_asr";
constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Positions the decoder cache is opened with for each new session, whatever its n_ctx or the
// model's dec_max_positions.
constexpr int initial_kv_positions = 2048;

// Copies the scalar settings only. The mel filterbank and the window values are tables in the
// file, and load_into adds them before it builds the MelFrontend.
FrontendConfig frontend_config(const QwenAsrHParams & hp) {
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

murmex_status look_up_chat_pieces(const Tokenizer & vocab, ChatTemplateIds & ids) {
    // The order must match chat_template_pieces, since slot i receives the id of piece i; swapping
    // two entries would still load but would build wrong prompts.
    int32_t * slots[6] = {&ids.im_start, &ids.im_end, &ids.newline, &ids.system, &ids.user, &ids.assistant};
    for (int i = 0; i < 6; ++i) {
        *slots[i] = vocab.piece_to_id(chat_template_pieces[i]);
        if (*slots[i] < 0) {
            return log_fail(model_gguf_error, "qwen3_asr: chat-template piece \"%s\" not in tokenizer",
                            chat_template_pieces[i]);
        }
    }
    return MURMEX_STATUS_OK;
}

// Ids the graphs look up in the embedding table or feed back: outside it ggml's row lookup aborts.
murmex_status check_token_ids(const QwenAsrModel & m) {
    const QwenAsrHParams & hp = m.hparams;
    const struct {
        const char * name;
        int32_t id;
    } ids[] = {{"audio_token_id", hp.audio_token_id},
               {"audio_start_token_id", hp.audio_start_token_id},
               {"audio_end_token_id", hp.audio_end_token_id},
               {"eos_token_id", m.eos_id}};
    for (const auto & entry : ids) {
        // Valid ids run from 0 to vocab_size - 1: with a vocabulary of 1000, 999 passes and 1000
        // is refused. The reader only bounded the audio ids by max_count, so this is where they
        // are tied to the vocabulary.
        if (entry.id < 0 || entry.id >= hp.vocab_size) {
            return log_fail(model_gguf_error, "qwen3_asr: %s %d outside the vocabulary (%d)", entry.name, entry.id,
                            hp.vocab_size);
        }
    }
    return MURMEX_STATUS_OK;
}

// Fills m in place, metadata first, then the front end, then tensors and backend, so a file with
// bad keys is refused before weights are uploaded. Each failure returns at once and leaves m
// partly filled; what it holds by then is released by ~QwenAsrModel.
murmex_status load_into(QwenAsrModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? "qwen3-asr" : file.variant;
    m.backend_name.clear();
    // The defaults go in before the two readers below, which write to the same model. Called after
    // them, it would clear supports_translate and the language list again.
    set_capabilities(m);
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            kv_optional_string(file.gguf, "tokenizer.chat_template", model_tag, "", m.chat_template);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Needs the vocabulary loaded above, as the ids come from looking up the pieces in it.
    if (const murmex_status s = look_up_chat_pieces(m.vocab, m.chat_ids); s != MURMEX_STATUS_OK) {
        return s;
    }
    QwenAsrHParams & hp = m.hparams;
    if (const murmex_status s = read_hparams(file.gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.capabilities.max_audio_ms = max_audio_ms(hp.dec_max_positions, hp.hop_length, hp.sample_rate);
    // Keeps the division away from a zero rate and leaves the duration at 0 otherwise. A hop of
    // 160 at 16000 Hz gives 160 x 8 x 1000 / 16000 = 80 ms per audio token. The 8.0 makes the
    // arithmetic double, so a large hop cannot overflow int32.
    if (hp.dec_max_positions >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        m.ms_per_audio_token = hp.hop_length * 8.0 * 1000.0 / hp.sample_rate;
    }
    // Compared as int64 so that the piece count is not narrowed before the test; the cast to int
    // is for the message only.
    const auto pieces = static_cast<int64_t>(m.vocab.pieces.size());
    if (pieces != hp.vocab_size) {
        return log_fail(model_gguf_error, "qwen3_asr: tokenizer vocab (%d) != decoder vocab_size (%d)",
                        static_cast<int>(pieces), hp.vocab_size);
    }
    // Set before check_token_ids, which tests it together with the audio ids.
    m.eos_id = m.vocab.eos_id;
    if (m.eos_id < 0) {
        return log_fail(model_gguf_error, "qwen3_asr: GGUF tokenizer has no eos_token_id");
    }
    if (const murmex_status s = check_token_ids(m); s != MURMEX_STATUS_OK) {
        return s;
    }

    // The filterbank holds one weight for each band and frequency bin: 128 bands and n_fft 400
    // give 128 x (400 / 2 + 1) = 25728 values. Both factors are widened to size_t before the
    // multiplication, because the product of two counts near 2^24 would not fit in int32.
    FrontendConfig front = frontend_config(hp);
    if (const murmex_status s =
            read_frontend_table(file, "frontend.mel_filterbank",
                                static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1), model_tag,
                                front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_frontend_table(
            file, "frontend.window", static_cast<size_t>(hp.win_length), model_tag, front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Both tables must be in front by now, since the front end is built from it here.
    m.frontend = std::make_unique<MelFrontend>(front);
    // Refused here rather than at every run.
    if (!m.frontend->is_usable() || hp.sample_rate < 1) {
        return log_fail(model_gguf_error,
                        "qwen3_asr: front end settings unusable (sample_rate=%d n_fft=%d win_length=%d "
                        "hop_length=%d num_mels=%d)",
                        hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels);
    }

    // The tensors are described and bound to m.weights before a backend is chosen, so a failed
    // binding returns without a weights buffer. The upload then needs both the context and the
    // primary backend.
    if (const murmex_status s = read_weight_context(file.path.c_str(), m.weights_ctx);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = bind_tensors(m.weights_ctx, hp, m.weights); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, model_tag, m.backends);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Only an alias of the entry in backends, which is why the destructor sets it to null and does
    // not free it.
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    if (const murmex_status s = upload_weights(file.path.c_str(), file.gguf, m.weights_ctx, m.primary_backend,
                                               m.weights_buffer, model_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Comes last because it needs the bound decoder layers and the backend; the result has its own
    // storage in m.packed, freed apart from the weights.
    const std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.weights.dec_layers);
    return pack_gate_up(m.primary_backend, hp.dec_hidden, hp.dec_intermediate, entries, m.packed, model_tag);
}

} // namespace

QwenAsrModel::QwenAsrModel() {
    // Qualified because the plain name would be the member itself. init_context compares this
    // pointer to recognise a model of this family.
    ops = &qwen3_asr::ops;
    roles = MURMEX_ROLE_ASR;
}

// Buffers are freed before the backends they were allocated on; clearing the backends first would
// leave the buffers pointing at a destroyed backend.
QwenAsrModel::~QwenAsrModel() {
    free_weights(weights_ctx, weights_buffer);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    backends.clear();
}

// Also runs when init_context fails to open the cache, so it must cope with caches and a scheduler
// that were never created. The main cache lives on the model's backend, so a session has to be
// destroyed before its model.
QwenAsrSession::~QwenAsrSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batch_kv);
    free_scheduler(sched, compute_ctx);
}

// Sized by the key/value heads, not the query heads, because only keys and values are cached. The
// fields are set by position, so their order must follow CacheGeometry.
causal_lm::CacheGeometry kv_geometry(const QwenAsrModel & m, int32_t kv_type) {
    const QwenAsrHParams & hp = m.hparams;
    return {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, causal_lm::cache_type(kv_type)};
}

void set_capabilities(QwenAsrModel & m) {
    // A fixed rate, since load_into calls this before the hyperparameters have been read.
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_VOCABULARY | MURMEX_FEATURE_CONTEXT_PROMPT;
    m.set_languages({});
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<QwenAsrModel>(file, params, out, load_into);
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // The ops comparison is what makes the static_cast to QwenAsrModel below valid: a model of
    // another family is refused here.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Held by unique_ptr until the end, so an early return destroys the session, and *out is
    // written only on success.
    auto session = std::make_unique<QwenAsrSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // A caller whose struct_size is below 20 passed a struct without this field, so reading it
        // would go past the end; such a caller gets 0.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // Defaults must be set before apply_flash_env, which receives both flags by reference and can
    // replace them.
    session->flash_encoder = false;
    session->flash_decoder = true;
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    const auto * m = static_cast<const QwenAsrModel *>(model);
    if (const murmex_status s = causal_lm::open_cache(session->kv, m->primary_backend, initial_kv_positions,
                                                      kv_geometry(*m, session->kv_type), model_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// Filled by position, so the order must follow ArchOps; null marks the entries this family does
// not provide. The extern declaration in the header gives this const object external linkage.
const ArchOps ops = {
    "qwen3_asr", load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

} // namespace murmex::qwen3_asr
