// Loading a Canary-Qwen model file, the chat prompt prepared at load, the family's ops table and session
// creation.
#include "arch/canary_qwen/model.h"

#include "arch/canary_qwen/log_fail.h"
#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/tensor_data.h"
#include "core/timed_load.h"
#include "core/weight_upload.h"

namespace murmex::canary_qwen {
namespace {

constexpr const char * model_tag = "canary_qwen";
constexpr murmex_status model_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
// Positions given to a session's cache when it is created, before the length of any prompt is
// known.
constexpr int initial_kv_positions = 2048;

// Frees the storage before the context that describes its tensors. Either may be null, and both
// are reset through the references, so a second call does nothing.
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

// The window kind and global_log_mel_max are set here and not read from the file. The filterbank
// and window tables are still empty on return; load_into fills them before it constructs the
// MelFrontend.
FrontendConfig frontend_config(const HParams & hp) {
    FrontendConfig c;
    c.global_log_mel_max = 1.5f;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.pad_mode = hp.pad_mode;
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    return c;
}

// Present and read, or absent: 0; present but unreadable: 4.
murmex_status read_frontend_table(const GgufFile & file, const char * name, size_t count,
                                  std::vector<float> & out) {
    const int found = read_f32_tensor(file.gguf, file.path.c_str(), name, count, model_tag, out);
    return found == 0 || found == 1 ? MURMEX_STATUS_OK : model_gguf_error;
}

// Needs the parameters already read. The limits are reset first, so a zero factor leaves them
// blank with `present` false.
void set_limits(CanaryQwenModel & m) {
    const HParams & hp = m.hparams;
    m.capabilities.max_audio_ms = max_audio_ms(hp);
    m.limits = DecoderLimits{};
    if (hp.max_position_embeddings > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
        m.limits.present = true;
        m.limits.context = hp.max_position_embeddings;
        m.limits.prompt_reserve = prompt_reserve;
        m.limits.min_output = min_output_tokens;
        // For example, 8 x 160 x 1000 / 16000 gives 80 ms per audio frame. The cast makes the
        // whole expression floating point, so fractions survive.
        m.limits.ms_per_audio_position =
            static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate;
        // The 2 counts keys and values. With 4 KV heads of 128 and 28 layers, one position takes 2
        // x 4 x 128 x 28 = 28672 elements.
        m.limits.kv_elements_per_position = int64_t{2} * hp.n_kv_heads * hp.head_dim * hp.dec_n_layers;
    }
}

murmex_status check_tokenizer(CanaryQwenModel & m) {
    HParams & hp = m.hparams;
    hp.n_pieces = static_cast<int32_t>(m.vocab.pieces.size());
    hp.end_id = m.vocab.eos_id;
    // The decoder picks ids below vocab_size, so equal sizes guarantee that each of them has a
    // tokenizer piece.
    if (hp.n_pieces != hp.vocab_size) {
        return log_fail(model_gguf_error, "canary_qwen: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_pieces,
                        hp.vocab_size);
    }
    if (hp.end_id < 0) {
        return log_fail(model_gguf_error, "canary_qwen: GGUF tokenizer has no eos_token_id");
    }
    return MURMEX_STATUS_OK;
}

murmex_status prepare_weights(CanaryQwenModel & m) {
    if (const murmex_status s = fold_batch_norm(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = promote_f16_conv_weights(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = promote_bf16_linear_weights(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Collected after the three steps above, so the entries refer to the layer tensors as those
    // steps left them.
    const std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.tensors.layers);
    const HParams & hp = m.hparams;
    const murmex_status s =
        pack_gate_up(m.primary_backend, hp.hidden_size, hp.intermediate_size, entries, m.packed, model_tag);
    if (s != MURMEX_STATUS_OK) {
        free_packed_gate_up(m.packed);
    }
    return s;
}

// Metadata, tokenizer and prompt are checked before a backend is chosen, so an unsuitable file
// fails before its weights are uploaded. Early returns free nothing here: whatever was acquired
// sits in members of `m`, and the model's destructor releases it.
murmex_status load_into(CanaryQwenModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? "canary-qwen-2.5b" : file.variant;
    m.backend_name.clear();
    // Goes before read_capability_flags, which receives the same capabilities; called later, it
    // would overwrite what was put in those fields.
    model_update(m);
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
    set_limits(m);
    if (const murmex_status s = check_tokenizer(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    // Must precede build_prompt_affixes, which copies the resolved ids into the prompt.
    if (const murmex_status s = encode_chat_template(m.vocab, m.chat_ids); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = build_prompt_affixes(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    const HParams & hp = m.hparams;
    FrontendConfig front = frontend_config(hp);
    // One row per mel band and one column per bin of a real FFT: with n_fft 512 that is 128 x 257
    // = 32896 values.
    if (const murmex_status s = read_frontend_table(
            file, "frontend.mel_filterbank",
            static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1), front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = read_frontend_table(file, "frontend.window", static_cast<size_t>(hp.win_length),
                                                    front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    m.frontend = std::make_unique<MelFrontend>(front);

    if (const murmex_status s = read_weight_context(file.path.c_str(), m.weights_ctx);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Binding needs the tensor descriptions but not their data, so a mismatch is found before the
    // upload.
    if (bind_tensors(m.weights_ctx, hp, m.tensors) != MURMEX_STATUS_OK) {
        return model_gguf_error;
    }
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, model_tag, m.backends); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    if (const murmex_status s = upload_weights(file.path.c_str(), file.gguf, m.weights_ctx, m.primary_backend,
                                               m.weights_buffer, model_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    return prepare_weights(m);
}

} // namespace

CanaryQwenModel::CanaryQwenModel() {
    // This address marks the family: init_context compares it before casting a murmex_model to
    // this type.
    ops = &canary_qwen::ops;
    roles = MURMEX_ROLE_ASR;
}

// Buffers go before the backends, since they were allocated on one of them. primary_backend is a
// borrowed pointer into `backends`, so it is cleared and not freed.
CanaryQwenModel::~CanaryQwenModel() {
    free_weights(weights_ctx, weights_buffer);
    free_pair(folded_buffer, folded_ctx);
    free_pair(promoted_conv_buffer, promoted_conv_ctx);
    free_pair(promoted_linear_buffer, promoted_linear_ctx);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    backends.clear();
}

// The caches lie on the model's backend, so a session has to be destroyed before its model.
CanaryQwenSession::~CanaryQwenSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batch_kv);
    free_scheduler(sched, compute_ctx);
}

void model_update(CanaryQwenModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.features |= MURMEX_FEATURE_ASR_RESERVED;
}

murmex_status encode_chat_template(const Tokenizer & vocab, ChatPieceIds & ids) {
    // The slots must keep the order of chat_pieces, as they are paired by index. The first missing
    // piece ends the loop and leaves the later ids unresolved.
    int32_t * slots[4] = {&ids.im_start, &ids.im_end, &ids.user, &ids.assistant};
    for (int i = 0; i < 4; ++i) {
        *slots[i] = vocab.piece_to_id(chat_pieces[i]);
        if (*slots[i] < 0) {
            return log_fail(model_gguf_error, "canary_qwen: chat-template piece \"%s\" not in tokenizer", chat_pieces[i]);
        }
    }
    return MURMEX_STATUS_OK;
}

// Prepares the fixed parts around the audio placeholders. The prefix is im_start and the encoded
// prefix_text; the suffix is im_end, a newline, im_start and "assistant\n". The markers are
// inserted by id, so each stays one token whatever the encoder would make of its text.
murmex_status build_prompt_affixes(CanaryQwenModel & m) {
    const Tokenizer & vocab = m.vocab;
    if (!vocab.can_encode()) {
        return log_fail(model_gguf_error, "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat "
                                    "template at load time");
    }
    // The encoder replaces its output list, so each piece is encoded apart and appended.
    std::vector<int32_t> piece;
    std::vector<int32_t> & prefix = m.prompt_prefix;
    // assign drops earlier contents, so a repeated call does not lengthen the prompt.
    prefix.assign(1, m.chat_ids.im_start);
    if (const murmex_status s = vocab.encode(prefix_text, piece); s != MURMEX_STATUS_OK) {
        return log_fail(s, "canary_qwen: prefix BPE encode failed");
    }
    prefix.insert(prefix.end(), piece.begin(), piece.end());
    std::vector<int32_t> & suffix = m.prompt_suffix;
    suffix.assign(1, m.chat_ids.im_end);
    if (const murmex_status s = vocab.encode("\n", piece); s != MURMEX_STATUS_OK) {
        return s;
    }
    suffix.insert(suffix.end(), piece.begin(), piece.end());
    suffix.push_back(m.chat_ids.im_start);
    if (const murmex_status s = vocab.encode("assistant\n", piece); s != MURMEX_STATUS_OK) {
        return s;
    }
    suffix.insert(suffix.end(), piece.begin(), piece.end());
    return MURMEX_STATUS_OK;
}

causal_lm::CacheGeometry kv_geometry(const CanaryQwenModel & m, int32_t kv_type) {
    const HParams & hp = m.hparams;
    return {hp.n_kv_heads, hp.head_dim, hp.dec_n_layers, causal_lm::cache_type(kv_type)};
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<CanaryQwenModel>(file, params, out, load_into);
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out) {
    // The ops comparison is what makes the static_cast further down valid.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<CanaryQwenSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // n_ctx is read only when the caller's struct is large enough to contain it; a smaller one
        // gets 0 instead of a read past its end.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->encoder_flash = false;
    session->decoder_flash = true;
    // The defaults have to be set first, because this call takes both flags by reference and may
    // change them.
    apply_flash_env(session->encoder_flash, session->decoder_flash);
    const auto * m = static_cast<const CanaryQwenModel *>(model);
    // Until release() the session is owned here, so a failed open destroys it and leaves `*out`
    // unwritten.
    if (const murmex_status s = causal_lm::open_cache(session->kv, m->primary_backend, initial_kv_positions,
                                                      kv_geometry(*m, session->kv_type), model_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

// Entries are matched to ArchOps by position, so their order must follow that struct. A null marks
// an operation for which this family supplies no function.
const ArchOps ops = {
    "canary_qwen", load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,       nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

} // namespace murmex::canary_qwen
