// Loading a FunASR-Nano model file, the family's operations table and session creation.
#include "arch/funasr_nano/funasr_nano.h"

#include "core/backend_teardown.h"
#include "core/env.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/log.h"
#include "core/model_weights.h"
#include "core/tensor_data.h"
#include "core/timed_load.h"

namespace murmex::funasr_nano {
namespace {

constexpr murmex_status load_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
constexpr int initial_kv_positions = 2048;

// The order matters: entry i is stored through slot i in look_up_chat_pieces, so a piece added or
// moved here needs the same change in that slot list.
constexpr const char * chat_pieces[6] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A",
                                         "system",       "user",       "assistant"};

// Resolves the six pieces in table order and stops at the first one with a negative id. Slots
// before the failure are already written by then, so ids is usable only when the result is OK.
murmex_status look_up_chat_pieces(const Tokenizer & vocab, ChatIds & ids) {
    int32_t * slots[6] = {&ids.im_start, &ids.im_end, &ids.newline, &ids.system, &ids.user, &ids.assistant};
    for (int i = 0; i < 6; ++i) {
        *slots[i] = vocab.piece_to_id(chat_pieces[i]);
        if (*slots[i] < 0) {
            return log_fail(load_gguf_error, "funasr_nano: chat-template piece \"%s\" not in tokenizer",
                            chat_pieces[i]);
        }
    }
    return MURMEX_STATUS_OK;
}

// Reads m.hparams, so it has to run after read_hparams. max_audio_ms is stored even when the check
// below returns early; in that case the rest of m.lm is left as it was and present is not set.
void fill_lm_context(FunAsrNanoModel & m) {
    const HParams & hp = m.hparams;
    m.capabilities.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));
    if (hp.dec_max_positions < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.lfr_n < 1) {
        return;
    }
    m.lm.present = true;
    m.lm.context_tokens = hp.dec_max_positions;
    m.lm.prompt_reserve = prompt_reserve_tokens;
    m.lm.min_output = min_output_tokens;
    m.lm.ms_per_audio_token = ms_per_audio_token(hp);
    // The factor 2 stands for one key and one value per position. Written as int64_t it comes
    // first, so the whole product is computed in 64 bits. With 2 layers, 4 KV heads and a head
    // size of 8 the result is 2 * 2 * 4 * 8 = 128 elements.
    m.lm.kv_elements_per_token = int64_t{2} * hp.dec_n_layers * hp.dec_n_kv_heads * hp.dec_head_dim;
}

// The steps depend on each other: the chat pieces need the vocabulary, the context limits and
// weight binding need the hyperparameters, and packing needs the bound decoder layers. Any failing
// step ends the load with its own status.
murmex_status load_into(FunAsrNanoModel & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.backend_name.clear();
    // Defaults go in before the two readers below, so that they do not overwrite what those
    // readers take from the file.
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
    // A mistyped template is logged by the reader and otherwise ignored: it is never interpreted.
    kv_optional_string(file.gguf, "tokenizer.chat_template", family_name, "", m.chat_template);
    if (const murmex_status s = look_up_chat_pieces(m.vocab, m.chat_ids); s != MURMEX_STATUS_OK) {
        return s;
    }
    HParams & hp = m.hparams;
    if (const murmex_status s = read_hparams(file.gguf, hp); s != MURMEX_STATUS_OK) {
        return s;
    }
    fill_lm_context(m);
    hp.tokenizer_size = static_cast<int32_t>(m.vocab.pieces.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // Generated ids are positions in a row of vocab_size logits, and they are later turned back
    // into text through the tokenizer. With 100 pieces and 101 logits, id 100 could be chosen
    // without having a piece.
    if (hp.tokenizer_size != hp.vocab_size) {
        return log_fail(load_gguf_error, "funasr_nano: tokenizer vocab (%d) != decoder vocab_size (%d)",
                        hp.tokenizer_size, hp.vocab_size);
    }
    // Greedy decoding ends normally only by comparing the chosen id with eos_id. A negative value
    // would never match, and each run would go on to its budget or to the repetition guard.
    if (hp.eos_id < 0) {
        return log_fail(load_gguf_error, "funasr_nano: GGUF tokenizer has no eos_token_id");
    }

    // Both callbacks capture by reference, so hp and m must stay alive while this local is in use.
    const WeightsLoad how = {family_name, "funasr_nano: ggml_backend_alloc_ctx_tensors failed",
                             [&](ggml_context * weights) { return bind_tensors(weights, hp, m.weights); },
                             [&] { return product_weights(m.weights); }};
    if (const murmex_status s =
            load_model_weights(m, file, params, how, m.weight_ctx, m.selection, m.weight_buffer);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const std::vector<GateUpEntry> entries = causal_lm::gate_up_entries(m.weights.dec_layers);
    if (const murmex_status s = pack_gate_up(m.primary_backend, hp.dec_hidden, hp.dec_intermediate, entries,
                                             m.packed, family_name);
        s != MURMEX_STATUS_OK) {
        // The model's destructor calls free_packed_gate_up on the same field again, so that
        // function has to accept one that was already released.
        free_packed_gate_up(m.packed);
        return s;
    }
    // The front end gets its own copy of these values, so changing hp afterwards does not reach
    // it. output_dim is the encoder's input width, which keeps the feature rows and the encoder in
    // step.
    FbankConfig fc;
    fc.num_mels = hp.num_mels;
    fc.sample_rate = hp.sample_rate;
    fc.frame_length = hp.win_length;
    fc.frame_shift = hp.hop_length;
    fc.lfr_m = hp.lfr_m;
    fc.lfr_n = hp.lfr_n;
    fc.output_dim = hp.enc_d_input;
    fc.upscale_samples = hp.upscale_samples;
    fc.apply_cmvn = hp.apply_cmvn;
    m.frontend = std::make_unique<FbankFrontend>(std::move(fc));
    return MURMEX_STATUS_OK;
}

} // namespace

// The entries are positional and must follow the field order of ArchOps. The address of this table
// also serves as the family's identity: init_context compares it with model->ops.
const ArchOps ops = {
    family_name, load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

FunAsrNanoModel::FunAsrNanoModel() {
    // Inside the constructor a bare `ops` means the member, so the table needs its qualified name.
    ops = &funasr_nano::ops;
    roles = MURMEX_ROLE_ASR;
}

// Weights and packed buffers are released first, while the backend selection still exists; the
// selection is cleared last. primary_backend is only reset to null, not freed here.
FunAsrNanoModel::~FunAsrNanoModel() {
    free_weights(weight_ctx, weight_buffer);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    selection.clear();
}

// init_context opens only kv. A session that never ran a batch still has an unopened batch_kv, so
// kv_free is called on that too.
FunAsrNanoSession::~FunAsrNanoSession() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(batch_kv);
    free_scheduler(sched, compute_ctx);
}

// The single and the batched cache both take their shape from here, so they cannot drift apart.
causal_lm::CacheGeometry kv_geometry(const FunAsrNanoModel & m, int32_t kv_type) {
    const HParams & hp = m.hparams;
    return {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, causal_lm::cache_type(kv_type)};
}

void set_default_capabilities(FunAsrNanoModel & m) {
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    // The feature bits are ORed in, so bits set earlier survive; the capability fields above are
    // overwritten.
    m.features |= MURMEX_FEATURE_ASR_RESERVED | MURMEX_FEATURE_ITN | MURMEX_FEATURE_VOCABULARY;
    m.set_languages({});
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<FunAsrNanoModel>(file, params, out, load_into);
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params,
                           murmex_session ** out) {
    // Comparing the table address turns away models of other families, which is what makes the
    // static_cast further down valid.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto session = std::make_unique<FunAsrNanoSession>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // The caller reports the size of its own struct, and n_ctx is read only if that size is at
        // least 20. With struct_size 16 the field is not touched and n_ctx becomes 0.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    session->flash_encoder = true;
    session->flash_decoder = true;
    apply_flash_env(session->flash_encoder, session->flash_decoder);
    const auto * m = static_cast<const FunAsrNanoModel *>(model);
    // On failure the unique_ptr destroys the session and *out is left untouched; ownership passes
    // to the caller only through release() below.
    if (const murmex_status s = causal_lm::open_cache(session->kv, m->primary_backend, initial_kv_positions,
                                                      kv_geometry(*m, session->kv_type), family_name);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::funasr_nano
