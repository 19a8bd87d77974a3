// Loading a Granite Speech model file, the load-time weight work, the family's ops table and sessions.
#include "arch/granite/model.h"

#include "arch/granite/log_fail.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"

#include <cmath>

namespace murmex::granite {
namespace {

constexpr const char * model_tag = "granite";
constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;

// Both handles are references and are set to null, so a second call does nothing. Each is tested
// on its own because a load can fail when the context exists but its buffer does not.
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

// Must run after set_capabilities: word timestamps are on by default there and can only be taken
// away here, while the feature bits are only added.
murmex_status read_family_capabilities(GraniteModel & m, const gguf_context * gguf) {
    bool word = false;
    bool diarization = false;
    bool vocabulary = false;
    bool prefix = false;
    for (const auto & [key, out] : {std::pair{"stt.capability.word_timestamps", &word},
                                    std::pair{"stt.capability.speaker_diarization", &diarization},
                                    std::pair{"stt.capability.vocabulary", &vocabulary},
                                    std::pair{"stt.capability.transcript_prefix", &prefix}}) {
        if (const murmex_status s = kv_optional_bool(gguf, key, model_tag, false, *out); s != MURMEX_STATUS_OK) {
            return s;
        }
    }
    if (!word) {
        m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    }
    if (diarization) {
        m.features |= MURMEX_FEATURE_DIARIZATION;
    }
    if (vocabulary) {
        m.features |= MURMEX_FEATURE_VOCABULARY;
    }
    if (prefix) {
        m.features |= MURMEX_FEATURE_TRANSCRIPT_PREFIX;
    }
    return MURMEX_STATUS_OK;
}

// The mel_filterbank and window_values fields are left for load_into, which fills them from the
// file's optional tables.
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
    c.window = f.window;
    c.normalize = f.normalize;
    // The file says "htk"; a file without its own filterbank gets HTK triangles, not the Slaney bank.
    c.mel_scale = f.mel_norm;
    return c;
}

// An optional F32 table; present with another type or size, or unreadable, is a broken file.
murmex_status read_frontend_table(const GgufFile & file, const char * name, int64_t count,
                                  std::vector<float> & out) {
    // A count below 1 comes from a bad size key such as a win_length of 0, and a negative one
    // would turn into a huge size_t in the call below.
    if (count < 1) {
        return model_gguf_error;
    }
    const int r = read_f32_tensor(file.gguf, file.path.c_str(), name, static_cast<size_t>(count), model_tag, out);
    return r == 0 || r == 1 ? MURMEX_STATUS_OK : model_gguf_error;
}

// Fills m step by step, with keys, tokenizer and size checks before any backend or weight memory
// is taken. An early return leaves m half built; load_model's unique_ptr then destroys it, and the
// destructor releases what was reached.
murmex_status load_into(GraniteModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? "granite-speech" : file.variant;
    m.backend_name.clear();
    set_capabilities(m);
    m.set_languages({});
    if (const murmex_status s = read_capability_flags(file.gguf, m.capabilities); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_family_capabilities(m, file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_language_lists(file.gguf, m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = m.vocab.load(file.gguf); s != MURMEX_STATUS_OK) {
        return s;
    }
    // No status is taken here, so the chat template cannot stop the load; the default passed is an
    // empty string.
    kv_optional_string(file.gguf, "tokenizer.chat_template", model_tag, "", m.chat_template);
    if (const murmex_status s = lookup_special_tokens(m.vocab, m.special); s != MURMEX_STATUS_OK) {
        return s;
    }
    HParams & hp = m.hparams;
    if (const murmex_status s = read_hparams(file.gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.capabilities.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));
    m.ms_per_audio_token = ms_per_audio_token(hp);
    hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
    hp.eos_id = m.vocab.eos_id;
    hp.pad_id = m.special.pad;
    // The decoder yields one logit per vocab_size entry and the chosen index is a token id, so
    // both sides must have the same length for each id to have a piece.
    if (hp.tokenizer_vocab != hp.decoder.vocab_size) {
        return log_fail(model_gguf_error, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)",
                        hp.tokenizer_vocab, hp.decoder.vocab_size);
    }
    if (hp.eos_id < 0) {
        return log_fail(model_gguf_error, "granite: tokenizer has no eos_token_id");
    }

    const FrontendHParams & f = hp.frontend;
    FrontendConfig front = frontend_config(f);
    // One weight per mel band and FFT bin: 80 mels with n_fft 512 make 80 * (512 / 2 + 1) = 20560
    // floats.
    if (const murmex_status s = read_frontend_table(
            file, "frontend.mel_filterbank", int64_t{f.num_mels} * (f.n_fft / 2 + 1), front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            read_frontend_table(file, "frontend.window", f.win_length, front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Built only now because the config must already hold both optional tables.
    m.frontend = std::make_unique<MelFrontend>(front);

    // The first field is no_alloc, so this creates tensor descriptions in weights_ctx without
    // reading their data. The memory comes from the backend allocation further down.
    gguf_init_params tensor_params{true, &m.weights_ctx};
    gguf_context * with_tensors = gguf_init_from_file(file.path.c_str(), tensor_params);
    if (with_tensors == nullptr) {
        return model_gguf_error;
    }
    // Frees only the GGUF handle; weights_ctx stays alive and belongs to m.
    gguf_free(with_tensors);
    // Binding stores pointers to tensors that have no memory yet; the allocation below gives those
    // same tensors their storage.
    if (const murmex_status s = bind_tensors(m.weights_ctx, hp, m.tensors); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, model_tag, m.backends);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    m.weights_buffer = ggml_backend_alloc_ctx_tensors(m.weights_ctx, m.primary_backend);
    if (m.weights_buffer == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "granite: ggml_backend_alloc_ctx_tensors failed");
    }
    // Marks the buffer as weights, which ggml's scheduler uses to run operations on the backend
    // that holds them.
    ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // The data has to be in place before the next two steps, which derive further tensors from the
    // loaded ones.
    if (const murmex_status s = load_tensor_data(file.path.c_str(), file.gguf, m.weights_ctx, model_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = fuse_batch_norm(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.tensors.decoder);
    if (const murmex_status s = pack_gate_up(m.primary_backend, hp.decoder.hidden_size,
                                             hp.decoder.intermediate_size, entries, m.gate_up, model_tag);
        s != MURMEX_STATUS_OK) {
        // The destructor calls this again on the same object, so free_packed_gate_up has to accept
        // a pack that is already released.
        free_packed_gate_up(m.gate_up);
        return s;
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The address of ops also serves as the family mark that init_context compares.
GraniteModel::GraniteModel() {
    ops = &granite::ops;
    roles = MURMEX_ROLE_ASR;
}

// The buffers go before backends.clear(), since they were allocated on those backends.
// primary_backend is a second pointer to backends.primary and is therefore cleared, not freed.
GraniteModel::~GraniteModel() {
    free_pair(bn_buffer, bn_ctx);
    free_packed_gate_up(gate_up);
    free_pair(weights_buffer, weights_ctx);
    primary_backend = nullptr;
    backends.clear();
}

// Releases what the session itself holds; the model is a plain pointer, is not freed here and must
// outlive the session.
GraniteSession::~GraniteSession() {
    causal_lm::kv_free(single_cache);
    causal_lm::kv_free(batched_cache);
    free_scheduler(sched, compute_ctx);
}

void set_capabilities(GraniteModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_WORD;
    m.capabilities.supports_translate = 1;
    m.features |= MURMEX_FEATURE_ASR_RESERVED;
}

// The first three pieces must exist and end the load if missing. The two role markers may be
// absent and then keep a negative id, which users of SpecialTokens must test for. required and
// slots are matched by index, so change them together.
murmex_status lookup_special_tokens(const Tokenizer & vocab, SpecialTokens & out) {
    const char * const required[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>"};
    int32_t * const slots[] = {&out.audio, &out.end_of_text, &out.pad};
    for (size_t i = 0; i < 3; ++i) {
        *slots[i] = vocab.piece_to_id(required[i]);
        if (*slots[i] < 0) {
            return log_fail(model_gguf_error, "granite: tokenizer missing required piece \"%s\"", required[i]);
        }
    }
    out.start_of_role = vocab.piece_to_id("<|start_of_role|>");
    out.end_of_role = vocab.piece_to_id("<|end_of_role|>");
    return MURMEX_STATUS_OK;
}

// x is the widened channel count of the convolution module, for example 1024 * 2 = 2048. The work
// uses the last backend in the list, which need not be the primary one; the results land in bn_ctx
// and bn_buffer, which the model frees.
murmex_status fuse_batch_norm(GraniteModel & m) {
    const int64_t x = int64_t{m.hparams.encoder.hidden} * m.hparams.encoder.conv_expansion;
    return granite_conformer::fuse_batch_norm(m.tensors.encoder, x, m.backends.backends.back(), m.bn_ctx,
                                              m.bn_buffer, model_tag);
}

// The unique_ptr owns the model until everything has succeeded, so on failure it is destroyed and
// *out is left untouched.
murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    const int64_t start = ggml_time_us();
    auto model = std::make_unique<GraniteModel>();
    if (const murmex_status s = load_into(*model, file, &params); s != MURMEX_STATUS_OK) {
        return s;
    }
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // Comparing ops refuses a model of another family, which a GraniteSession could not work with.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<GraniteSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // A caller may pass a shorter struct that ends before n_ctx; struct_size tells, and the
        // field is then not read and 0 is used.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // These defaults must be set before apply_flash_env, which receives both flags and may change
    // them.
    session->flash_encoder = false;
    session->flash_decoder = true;
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// The entries are positional, so their order must follow ArchOps; a null entry is a hook this
// family does not supply.
const ArchOps ops = {
    "granite_speech", load_model, init_context,     run,     run_batch, nullptr, nullptr, nullptr, nullptr,
    nullptr,          nullptr,    check_run_params, nullptr, nullptr,   nullptr,
};

} // namespace murmex::granite
