// Loading a Voxtral realtime model file: capabilities, tokenizer and special tokens, keys, front end,
// weights and their upload, the packed gate/up projections; the session with its decoder cache.
#include "arch/voxtral_realtime/log_fail.h"
#include "arch/voxtral_realtime/model.h"

#include "core/backend_teardown.h"
#include "core/bind_table.h"
#include "core/env.h"
#include "core/frontend_table.h"
#include "core/gguf_file.h"
#include "core/kv_readers.h"
#include "core/timed_load.h"
#include "core/weight_upload.h"

namespace murmex::voxtral_realtime {

// The entries are positional, so they must follow the field order of ArchOps; a null marks an
// operation this family does not provide. The table's address also serves as the family's
// identity: Model's constructor stores it and init_context compares against it.
const ArchOps ops = {
    "voxtral_realtime", load_model,   init_context,     run,     run_batch,
    stream_check_params, stream_begin, stream_feed,     stream_finalize,
    stream_reset,        accepts_ext_kind, nullptr,     nullptr, nullptr,
    nullptr,
};

namespace {

constexpr murmex_status load_gguf_error = MURMEX_STATUS_GGUF_LOAD_ERROR;
constexpr const char * tag = "voxtral_realtime";
// Size at which init_context opens the decoder cache, independent of the sliding window and of the
// n_ctx a caller asks for.
constexpr int initial_cache = 2048;
// Short names for the tables in bind_tensors. They are unrelated to the quoted dimension names
// there: "M" in quotes is the mel bin count and "V" the vocabulary size.
constexpr WeightKind M = WeightKind::matrix;
constexpr WeightKind C = WeightKind::conv;
constexpr WeightKind V = WeightKind::vector;

// Packing puts gate and up into one tensor, which can have only one element type. The encoder's
// pair is held to the same rule although upload_weights packs the decoder's alone. Both pointers
// are dereferenced, so call this after a successful bind. It logs the mismatch itself, and the
// caller just returns the status.
bool gate_up_match(const ggml_tensor * gate, const ggml_tensor * up, const char * which, int layer) {
    if (gate->type != up->type) {
        log_fail(load_gguf_error, "voxtral_realtime: %s ffn gate/up dtype mismatch at layer %d", which, layer);
        return false;
    }
    return true;
}

// The ids the graphs look up as embedding rows must lie inside the table: ggml's row lookup aborts
// outside it. The decoding also embeds the fixed ids 11 and 32, so the table must reach past 32.
murmex_status check_ids(const HParams & hp, const SpecialTokens & s) {
    // Ids 0 to 32 must exist, so 33 is the smallest size that passes.
    if (hp.vocab_size <= draft_fallback_id) {
        return log_fail(load_gguf_error, "voxtral_realtime: vocab_size %d must exceed %d", hp.vocab_size,
                        draft_fallback_id);
    }
    const struct {
        const char * name;
        int32_t id;
    } ids[] = {{"bos", s.bos_id}, {"eos", s.eos_id}, {"streaming_pad", s.streaming_pad_id}};
    for (const auto & entry : ids) {
        // Only the upper bound is tested here; read_special_tokens has refused negative ids before
        // the call.
        if (entry.id >= hp.vocab_size) {
            return log_fail(load_gguf_error, "voxtral_realtime: %s token id %d outside the vocabulary (%d)",
                            entry.name, entry.id, hp.vocab_size);
        }
    }
    return MURMEX_STATUS_OK;
}

// Copies the scalar settings only. load_into fills mel_filterbank and window_values from the
// file's tables before the config is handed to MelFrontend.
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
    c.global_log_mel_max = hp.global_log_mel_max;
    return c;
}

// Needs both the loaded tokenizer and the hparams read from the file, since it copies ids from the
// first and compares sizes with the second.
murmex_status read_special_tokens(Model & m) {
    HParams & hp = m.hparams;
    hp.n_pieces = static_cast<int32_t>(m.vocab.pieces.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    // The embedding table is bound with vocab_size rows, so equal sizes give every tokenizer piece
    // a row and every row a piece.
    if (hp.n_pieces != hp.vocab_size) {
        return log_fail(load_gguf_error, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                        hp.n_pieces, hp.vocab_size);
    }
    if (hp.bos_id < 0 || hp.eos_id < 0) {
        return log_fail(load_gguf_error, "voxtral_realtime: tokenizer missing bos/eos id");
    }
    if (hp.streaming_pad_token_id < 0) {
        return log_fail(load_gguf_error, "voxtral_realtime: invalid streaming_pad token id");
    }
    // The order is BOS, pad, EOS. All members are int32_t, so swapped values would still compile.
    m.special = SpecialTokens{hp.bos_id, hp.streaming_pad_token_id, hp.eos_id, left_pad_tokens};
    return check_ids(hp, m.special);
}

murmex_status upload_weights(Model & m, GgufFile & file, const murmex_model_load_params * params) {
    // Null params mean request 0 and no chosen device, which leaves the choice to
    // select_model_backend.
    const int request = params != nullptr ? static_cast<int>(params->backend) : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (const murmex_status s = select_model_backend(request, device, tag, m.backends); s != MURMEX_STATUS_OK) {
        return s;
    }
    m.primary_backend = m.backends.primary;
    m.backend_name = ggml_backend_name(m.primary_backend);
    // The entries hold the addresses of the layers' gate_up fields, so m.tensors.dec must not be
    // resized before the upload returns.
    std::vector<GateUpEntry> entries;
    for (DecoderLayer & l : m.tensors.dec) {
        entries.push_back({l.gate, l.up, &l.gate_up});
    }
    // The separate gate and up projections live only until they are packed.
    const murmex_status status = upload_weights_packing_gate_up(
        file.path.c_str(), file.gguf, m.weights_ctx, m.primary_backend, m.hparams.hidden_size,
        m.hparams.intermediate_size, entries, m.weights_buffer, m.packed, tag);
    // Cleared on failure too, before the status is returned, so no decoder layer keeps a pointer
    // to an unpacked projection. Decoder code must read gate_up from here on; the encoder layers
    // keep their separate gate and up.
    for (DecoderLayer & l : m.tensors.dec) {
        l.gate = l.up = nullptr;
    }
    return status;
}

// Fills the model in dependency order: tokenizer and hparams before the special tokens, hparams
// before the front-end tables and the tensor shapes, binding before the upload. The first failure
// returns at once and leaves the model partly filled, with the handles gathered so far still in
// its fields for the destructor.
murmex_status load_into(Model & m, GgufFile & file, const murmex_model_load_params * params) {
    m.variant = file.variant.empty() ? default_variant : file.variant;
    m.capabilities.native_sample_rate = 16000;
    m.capabilities.max_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    m.capabilities.supports_translate = 0;
    m.capabilities.supports_streaming = 1;
    m.capabilities.supports_spec_decode = 1;
    m.features |= MURMEX_FEATURE_ASR_RESERVED;
    // Called after the defaults above; in the opposite order they would replace whatever it had
    // stored.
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
    // Set after read_capability_flags, so the value is 0 whatever that call stored.
    m.capabilities.max_audio_ms = 0;
    if (const murmex_status s = read_special_tokens(m); s != MURMEX_STATUS_OK) {
        return s;
    }
    FrontendConfig front = frontend_config(hp);
    // The table has one weight for each mel band and spectrum bin. A real transform of n_fft
    // samples has n_fft / 2 + 1 bins, so 400 samples and 128 bands need 128 * 201 = 25728 values.
    if (const murmex_status s =
            read_frontend_table(file, "frontend.mel_filterbank", int64_t{hp.num_mels} * (hp.n_fft / 2 + 1),
                                tag, front.mel_filterbank);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s =
            read_frontend_table(file, "frontend.window", hp.win_length, tag, front.window_values);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The config is moved from here, so both tables must already be in it and front must not be
    // used afterwards.
    m.frontend = std::make_unique<MelFrontend>(std::move(front));

    if (read_weight_context(file.path.c_str(), m.weights_ctx) != MURMEX_STATUS_OK) {
        return log_fail(load_gguf_error, "voxtral_realtime: cannot read the tensor descriptors");
    }
    // Comes before the upload because upload_weights takes the decoder's gate and up pointers from
    // m.tensors.
    if (const murmex_status s = bind_tensors(m.weights_ctx, hp, m.tensors); s != MURMEX_STATUS_OK) {
        return s;
    }
    return upload_weights(m, file, params);
}

} // namespace

// Looks up each weight by name and checks its shape against the hparams, storing plain pointers
// into ctx, which keeps ownership. The pointers are valid only as long as ctx lives. On failure w
// may be partly bound.
murmex_status bind_tensors(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (ctx == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Names are case-sensitive: "d" is the encoder width and "D" the decoder width. Shapes list
    // the input width first, as ggml does. With 32 query heads, 8 key/value heads and a head width
    // of 128, "Dq" is 4096 and "Dkv" is 1024. "E" is half of time_embed_dim because each frequency
    // yields one cosine and one sine.
    const Dims dims{{"d", hp.enc_d_model},
                    {"H", int64_t{hp.enc_n_heads} * hp.enc_head_dim},
                    {"F", hp.enc_ffn_dim},
                    {"M", hp.num_mel_bins},
                    {"in", hp.proj_input_dim},
                    {"D", hp.hidden_size},
                    {"Dq", int64_t{hp.n_heads} * hp.head_dim},
                    {"Dkv", int64_t{hp.n_kv_heads} * hp.head_dim},
                    {"I", hp.intermediate_size},
                    {"A", hp.ada_hidden},
                    {"V", hp.vocab_size},
                    {"E", hp.time_embed_dim / 2}};
    if (!bind_table(ctx, dims,
                    {{"enc.conv.0.weight", C, {"3", "M", "d"}, &w.conv0_w},
                     {"enc.conv.0.bias", V, {"d"}, &w.conv0_b},
                     {"enc.conv.1.weight", C, {"3", "d", "d"}, &w.conv1_w},
                     {"enc.conv.1.bias", V, {"d"}, &w.conv1_b},
                     {"enc.final_norm.weight", V, {"d"}, &w.enc_final_norm}},
                    tag)) {
        return load_gguf_error;
    }
    // Sized in one go before the loop takes addresses of layer fields, and reset to null pointers
    // in case w was bound before.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncoderLayer & l = w.enc[static_cast<size_t>(i)];
        // The layer index fills the %d in the names. The encoder's key, gate and up projections
        // have no bias, unlike query, value, out and down. The || matters: gate_up_match runs only
        // once bind_table has succeeded and both pointers are set.
        if (!bind_table(ctx, dims,
                        {{"enc.blocks.%d.norm_attn.weight", V, {"d"}, &l.attn_norm},
                         {"enc.blocks.%d.attn.q.weight", M, {"d", "H"}, &l.q_w},
                         {"enc.blocks.%d.attn.q.bias", V, {"H"}, &l.q_b},
                         {"enc.blocks.%d.attn.k.weight", M, {"d", "H"}, &l.k_w},
                         {"enc.blocks.%d.attn.v.weight", M, {"d", "H"}, &l.v_w},
                         {"enc.blocks.%d.attn.v.bias", V, {"H"}, &l.v_b},
                         {"enc.blocks.%d.attn.out.weight", M, {"H", "d"}, &l.out_w},
                         {"enc.blocks.%d.attn.out.bias", V, {"d"}, &l.out_b},
                         {"enc.blocks.%d.norm_ffn.weight", V, {"d"}, &l.ffn_norm},
                         {"enc.blocks.%d.ffn.gate.weight", M, {"d", "F"}, &l.gate},
                         {"enc.blocks.%d.ffn.up.weight", M, {"d", "F"}, &l.up},
                         {"enc.blocks.%d.ffn.down.weight", M, {"F", "d"}, &l.down},
                         {"enc.blocks.%d.ffn.down.bias", V, {"d"}, &l.down_b}},
                        tag, i) ||
            !gate_up_match(l.gate, l.up, "enc", i)) {
            return load_gguf_error;
        }
    }
    // The projector leads from the stacked encoder frames to the decoder width. token_embd holds
    // one row of that width per token id and doubles as the output head, since validate accepts
    // tied embeddings only.
    if (!bind_table(ctx, dims,
                    {{"proj.linear_1.weight", M, {"in", "D"}, &w.proj_1},
                     {"proj.linear_2.weight", M, {"D", "D"}, &w.proj_2},
                     {"dec.token_embd.weight", M, {"D", "V"}, &w.token_embd}},
                    tag)) {
        return load_gguf_error;
    }
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecoderLayer & l = w.dec[static_cast<size_t>(i)];
        // The decoder's projections have no biases. The two ada matrices form a bottleneck, from
        // hidden_size down to ada_hidden and back, so their result has one value per decoder
        // channel.
        if (!bind_table(ctx, dims,
                        {{"dec.blocks.%d.norm_attn.weight", V, {"D"}, &l.attn_norm},
                         {"dec.blocks.%d.norm_ffn.weight", V, {"D"}, &l.ffn_norm},
                         {"dec.blocks.%d.attn.q.weight", M, {"D", "Dq"}, &l.q},
                         {"dec.blocks.%d.attn.k.weight", M, {"D", "Dkv"}, &l.k},
                         {"dec.blocks.%d.attn.v.weight", M, {"D", "Dkv"}, &l.v},
                         {"dec.blocks.%d.attn.o.weight", M, {"Dq", "D"}, &l.o},
                         {"dec.blocks.%d.ffn.gate.weight", M, {"D", "I"}, &l.gate},
                         {"dec.blocks.%d.ffn.up.weight", M, {"D", "I"}, &l.up},
                         {"dec.blocks.%d.ffn.down.weight", M, {"I", "D"}, &l.down},
                         {"dec.blocks.%d.ada.linear_1.weight", M, {"D", "A"}, &l.ada_1},
                         {"dec.blocks.%d.ada.linear_2.weight", M, {"A", "D"}, &l.ada_2}},
                        tag, i) ||
            !gate_up_match(l.gate, l.up, "dec", i)) {
            return load_gguf_error;
        }
    }
    if (!bind_table(ctx, dims,
                    {{"dec.output_norm.weight", V, {"D"}, &w.output_norm},
                     {"dec.time_embed.inv_freq", V, {"E"}, &w.inv_freq}},
                    tag)) {
        return load_gguf_error;
    }
    return MURMEX_STATUS_OK;
}

// The qualified name is needed: a bare ops on the right would be the inherited member and assign
// it to itself.
Model::Model() {
    ops = &voxtral_realtime::ops;
    roles = MURMEX_ROLE_ASR;
}

// Weight and packed buffers go first because they were allocated from a backend that
// backends.clear() lets go. primary_backend is just a copy of backends.primary, so it is nulled
// before it could dangle.
Model::~Model() {
    free_weights(weights_ctx, weights_buffer);
    free_packed_gate_up(packed);
    primary_backend = nullptr;
    backends.clear();
    frontend.reset();
}

// Releases the three caches, then the time-scale storage, then the scheduler. The scale handles
// are tested because they stay null in a session that never computed its scales.
Session::~Session() {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
    causal_lm::kv_free(enc_kv);
    if (ada_buffer != nullptr) {
        guarded_backend_buffer_free(ada_buffer);
    }
    if (ada_ctx != nullptr) {
        ggml_free(ada_ctx);
    }
    free_scheduler(sched, compute_ctx);
}

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out) {
    return load_timed<Model>(file, params, out, load_into);
}

// Only the value 1 selects 32-bit floats; any other setting, 0 included, gives 16-bit ones.
int kv_element_type(const Session & session) {
    return session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out) {
    // The ops comparison is what makes the static_cast to Model below valid, as a model of another
    // family carries a different table.
    if (model == nullptr || model->ops != &ops || out == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Owned locally until the end, so a failed cache allocation destroys the session and leaves
    // *out unwritten.
    auto session = std::make_unique<Session>();
    session->model = model;
    if (params != nullptr) {
        session->n_threads = params->n_threads;
        session->kv_type = static_cast<int32_t>(params->kv_type);
        // A caller whose struct_size is below 20 gets 0 here, and its n_ctx is not read.
        session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    // Both flags start on and are then handed to apply_flash_env, so this order gives the
    // environment the last word.
    session->enc_flash = true;
    session->dec_flash = true;
    apply_flash_env(session->enc_flash, session->dec_flash);
    const auto & m = *static_cast<const Model *>(model);
    const HParams & hp = m.hparams;
    // Only the single-run decoder cache is opened here; kv_batched and enc_kv stay as
    // default-constructed.
    if (!causal_lm::kv_init(session->kv, m.backends.primary, initial_cache, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_element_type(*session))) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
    *out = session.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral_realtime
