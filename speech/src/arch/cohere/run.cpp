// The single-utterance run: features, one encoder pass, the cross-attention cache, the fixed prompt pass
// and greedy decoding one token at a time.
#include "arch/cohere/geometry.h"
#include "arch/cohere/model.h"

#include "core/dump.h"
#include "core/log.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::cohere {
namespace {

// Audio becomes mel features, then encoder output in host memory, then cached cross-attention
// values, and from there text tokens. The prompt pass fills the first ten cache positions and
// yields the first token; one of two step loops then feeds each token back until the end token,
// the repetition guard, the token budget or an abort stops it. RunState carries the latest token
// and the kept tokens between these stages, while the session owns the cache, scheduler and
// compute context they all reuse. Each graph replaces the previous compute context, so its tensors
// must not be used after the next reset.
constexpr size_t decoder_context_bytes = 4194304;
constexpr size_t step_context_bytes = 8388608;
constexpr const char * guard_label = "cohere run";
constexpr const char * out_of_memory = " \xE2\x80\x94 out of memory.";

// Holds references only, so it must not outlive the session and model. The end token can appear in
// current but is not added to tokens, which is how run tells a finished transcript from a cut one.
struct RunState {
    CohereSession & session;
    const CohereModel & model;
    std::vector<int32_t> tokens;
    int32_t current = 0; // the last arg-max
    int32_t eos = -1;
    int64_t max_new = 0;
    int64_t decode_start = 0;
};

// Without a callback nothing is ever aborted. A nonzero answer is also recorded in the session,
// beside the status the caller returns.
bool abort_requested(CohereSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Keeps the two position counters equal; changing one alone would break that.
void set_positions(KvCache & kv, int n_past) {
    kv.n_past = kv.n_past_copy = n_past;
}

void warn_truncated(const RunState & st) {
    log(MURMEX_LOG_WARN,
        "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
        "end-of-stream; transcript may be incomplete.",
        static_cast<int>(st.tokens.size()));
}

// Used once tokens may exist: the partial transcript is stored before the error is returned. The
// message goes through "%s", so a percent sign in it is not taken as a format.
murmex_status run_fail(RunState & st, murmex_status status, const char * message) {
    log(MURMEX_LOG_ERROR, "%s", message);
    finish_result(st.session, st.model, st.tokens, st.decode_start);
    return status;
}

// The first index holding the maximum of the last row; 0 for a vocabulary below two entries.
int32_t host_argmax_last_row(const ggml_tensor * logits) {
    const int64_t vocab = logits->ne[0];
    if (vocab < 2) {
        return 0;
    }
    std::vector<float> row(static_cast<size_t>(vocab));
    // Rows are nb[1] bytes apart, so for ten prompt rows the read starts at 9 * nb[1]. The bytes
    // land directly in floats, which requires F32 logits.
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(logits->ne[1] - 1) * logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Call it only after the graph has been computed and before the compute context is reset, since it
// reads that graph's tensors.
void dump_decoder(const DecoderGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
    char name[48];
    char stage[48];
    for (size_t l = 0; l < g.layers.size(); ++l) {
        std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", l);
        dump_tensor(name, g.layers[l].out, stage);
    }
    dump_tensor("dec.out_before_head", g.before_head, "decoder.out_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// A cache of this run's own geometry is reused; any other (a batch's among them) is replaced.
murmex_status prepare_cache(CohereSession & session, const CohereModel & model, int n_ctx, int t_enc) {
    KvCache & kv = session.kv;
    // All three sizes must match, because the cache tensors are shaped by them. A cache for 375
    // encoder frames cannot serve audio with 400, even when n_ctx is the same.
    if (kv.ctx != nullptr && kv.n_cross == t_enc && kv.batch == 1 && kv.n_ctx == n_ctx) {
        set_positions(kv, 0);
        // The cross-attention values still belong to the previous audio, so they count as invalid
        // until fill_cross_kv has run again.
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    cohere::kv_cache_free(kv);
    const DecoderHParams & d = model.hparams.decoder;
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!cohere::kv_cache_init(kv, model.backends.primary, n_ctx, t_enc, d.hidden_size, d.n_layers, type)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "cohere run: KV cache allocation failed%s Lower murmex_session_params.n_ctx or shorten "
            "the audio.",
            out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

// Runs once per utterance and stores the encoder-derived values in the cache, so that decoder
// steps need not recompute them from the encoder output.
murmex_status fill_cross_kv(CohereSession & session, const CohereModel & model, int t_enc) {
    if (!reset_compute_context(session, decoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed%s",
                        out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, t_enc);
    if (g.graph == nullptr) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "cohere run: build_cross_kv_graph failed");
    }
    // The scheduler still holds the assignment of the graph before; it must be dropped before
    // another graph is allocated.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed%s",
                        out_of_memory);
    }
    // Inputs can be written only after allocation, when the tensor has memory. The byte count
    // comes from the tensor, so encoder_host must hold at least that much: hidden size times t_enc
    // floats.
    ggml_backend_tensor_set(g.encoder_out, session.encoder_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "cohere run: cross_kv compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Set only after a successful compute, so a failed run leaves the cache marked as not ready.
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

// Every prompt token at once; the first generated token from the last row.
murmex_status prompt_pass(RunState & st, const std::vector<int32_t> & prompt, int t_enc) {
    CohereSession & session = st.session;
    if (!reset_compute_context(session, decoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed%s",
                        out_of_memory);
    }
    const int p = static_cast<int>(prompt.size());
    // While dumping, the arg-max is taken on the host from the logits instead of inside the graph.
    const bool in_graph = !dump_enabled();
    const DecoderGraph g = build_decoder_graph_kv(session.compute_ctx, st.model.tensors, st.model.hparams,
                                                  session.kv, p, 0, t_enc, in_graph, session.flash_decoder);
    if (g.token_ids == nullptr || g.graph == nullptr) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "cohere run: build_decoder_graph_kv (prompt) failed");
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed%s",
                        out_of_memory);
    }
    std::vector<int32_t> positions(prompt.size());
    for (int i = 0; i < p; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    // A single token has nothing later to hide, so only longer prompts need a mask. Row r may look
    // at columns 0 to r: for three tokens, row 0 blocks columns 1 and 2, row 1 blocks column 2,
    // and row 2 blocks none. The large negative value leaves blocked columns practically no weight
    // after softmax.
    if (p >= 2) {
        ggml_tensor * mask_in = ggml_get_tensor(session.compute_ctx, "dec.causal_mask");
        std::vector<float> mask(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0f);
        for (int r = 0; r < p; ++r) {
            for (int c = r + 1; c < p; ++c) {
                mask[static_cast<size_t>(r) * static_cast<size_t>(p) + static_cast<size_t>(c)] = -1e9f;
            }
        }
        // The mask is found by name, so renaming the tensor in the graph builder would silently
        // leave it unfilled.
        if (mask_in != nullptr) {
            ggml_backend_tensor_set(mask_in, mask.data(), 0, mask.size() * sizeof(float));
        }
    }
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "cohere run: decoder prompt compute failed (%d)",
                        static_cast<int>(cs));
    }
    if (dump_enabled()) {
        dump_decoder(g);
    }
    if (in_graph && g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
    } else {
        st.current = host_argmax_last_row(g.logits);
    }
    return MURMEX_STATUS_OK;
}

enum class Next { more, stop };

// After a computed step: the end token ends the loop; another is kept, then the guard and the budget.
Next take_token(RunState & st) {
    // The end token is checked before storing, so it never reaches the transcript, and current
    // keeps it as the sign of a proper finish.
    if (st.current == st.eos) {
        return Next::stop;
    }
    st.tokens.push_back(st.current);
    // The guard may shorten tokens in place. Both flags are set because run reports repetition
    // ahead of plain truncation and skips the budget trim for it.
    if (trim_repetition(st.tokens, guard_label, MURMEX_LOG_WARN)) {
        st.session.truncated = 1;
        st.session.repetition = 1;
        return Next::stop;
    }
    // The count includes the token from the prompt pass: with a budget of 512, the loop stops
    // after 511 steps.
    return static_cast<int64_t>(st.tokens.size()) >= st.max_new ? Next::stop : Next::more;
}

// CPU road: a decoder graph rebuilt for each position.
murmex_status rebuilding_steps(RunState & st) {
    CohereSession & session = st.session;
    const CohereModel & model = st.model;
    const int n_ctx = session.kv.n_ctx;
    const int t_enc = session.kv.n_cross;
    // Reserves scheduler memory for a step at the last cache position, so that steps at earlier
    // positions should not have to grow it. This is only a preparation: if it fails, the loop
    // still sets up its own context and reports its own errors.
    if (reset_compute_context(session, decoder_context_bytes)) {
        const DecoderGraph largest =
            build_decoder_graph_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, 1,
                                   n_ctx - 1, t_enc, true, session.flash_decoder);
        if (largest.graph != nullptr) {
            ggml_backend_sched_reserve(session.sched, largest.graph);
        }
    }
    // With n_ctx 11 the budget is one token, which the prompt pass has already produced, so no
    // step is needed. The same holds when that first token was the end token.
    if (n_ctx - prompt_length < 2 || st.current == st.eos) {
        return MURMEX_STATUS_OK;
    }
    for (int64_t s = 2;; ++s) {
        // Asked before every step, so a cancel waits for at most one decoder step, and the tokens
        // so far are still stored.
        if (abort_requested(session)) {
            finish_result(session, model, st.tokens, st.decode_start);
            return MURMEX_STATUS_ABORTED;
        }
        // s is the number of tokens held once this step's token is added. At s = 2 the first
        // generated token is fed at position 10, right behind prompt positions 0 to 9.
        const int n_past = static_cast<int>(prompt_length + s - 2);
        if (n_past >= n_ctx) {
            session.truncated = 1;
            warn_truncated(st);
            return MURMEX_STATUS_OK;
        }
        if (!reset_compute_context(session, decoder_context_bytes)) {
            return run_fail(st, MURMEX_STATUS_OUT_OF_MEMORY, "cohere run: decoder step ggml_init failed");
        }
        const DecoderGraph g =
            build_decoder_graph_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, 1, n_past,
                                   t_enc, true, session.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return run_fail(st, MURMEX_STATUS_GGUF_LOAD_ERROR, "cohere run: decoder step graph build failed");
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return run_fail(st, MURMEX_STATUS_OUT_OF_MEMORY,
                        "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.");
        }
        ggml_backend_tensor_set(g.token_ids, &st.current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(int32_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "cohere run: decoder step compute failed (%d)", static_cast<int>(cs));
            finish_result(session, model, st.tokens, st.decode_start);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        // The token just fed now occupies n_past, so the next one goes behind it. This happens
        // only after a successful compute.
        set_positions(session.kv, n_past + 1);
        // Overwrites the token that was just fed; it becomes the input of the next step unless
        // take_token stops the loop.
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
        if (take_token(st) == Next::stop) {
            return MURMEX_STATUS_OK;
        }
    }
}

// GPU road: one step graph over a fixed window, allocated once.
murmex_status fixed_steps(RunState & st) {
    CohereSession & session = st.session;
    const CohereModel & model = st.model;
    const int p = prompt_length;
    // The window must hold the prompt and the whole budget. 512 new tokens plus 10 make 522, which
    // gives a window of 1024, or 600 if the cache has only 600 positions.
    const int n_kv = static_cast<int>(window_for(std::max<int64_t>(st.max_new, 0) + p, session.kv.n_ctx));
    if (!reset_compute_context(session, step_context_bytes)) {
        return run_fail(st, MURMEX_STATUS_OUT_OF_MEMORY,
                    "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.");
    }
    // The graph's shape does not depend on the position, so the one allocation serves all steps;
    // only the input values change.
    const StepGraph g = build_step_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, n_kv,
                                         session.kv.n_cross, session.flash_decoder);
    if (g.argmax == nullptr || g.graph == nullptr) {
        return run_fail(st, MURMEX_STATUS_GGUF_LOAD_ERROR, "cohere run: build_step_graph failed");
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return run_fail(st, MURMEX_STATUS_OUT_OF_MEMORY,
                    "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // Starts with every cache position hidden, then opens those the prompt has filled. Unwritten
    // positions must stay hidden, or attention would read stale cache contents.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min(p, n_kv), ggml_fp32_to_fp16(0.0f));
    if (session.kv.n_ctx - p < 2 || st.current == st.eos) {
        return MURMEX_STATUS_OK;
    }
    // A window shorter than the prompt makes the limit equal the start position, so the loop ends
    // before indexing past the mask.
    const int limit = std::max(n_kv, p);
    for (int n_past = p;; ++n_past) {
        if (abort_requested(session)) {
            finish_result(session, model, st.tokens, st.decode_start);
            return MURMEX_STATUS_ABORTED;
        }
        if (n_past == limit) {
            session.truncated = 1;
            warn_truncated(st);
            return MURMEX_STATUS_OK;
        }
        // The cache index is written as eight bytes, so it needs its own 64-bit variable; n_past
        // itself is only an int.
        const int64_t row = n_past;
        ggml_backend_tensor_set(g.token_id, &st.current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
        // Opened before computing, because a token also attends to itself. The first step opens
        // index 10, making eleven visible positions, and earlier ones stay open.
        mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "cohere run: step compute failed (%d, n_past=%d)", static_cast<int>(cs),
                n_past);
            finish_result(session, model, st.tokens, st.decode_start);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        set_positions(session.kv, n_past + 1);
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
        if (take_token(st) == Next::stop) {
            return MURMEX_STATUS_OK;
        }
    }
}

} // namespace

murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    // Rejects null pointers and empty audio before the casts below, which rely on the session and
    // its model being Cohere objects.
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<CohereSession *>(base);
    const auto & model = *static_cast<const CohereModel *>(session.model);
    if (model.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    if (!model.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "cohere run: model has no MelFrontend (load skipped?)");
    }
    const HParams & hp = model.hparams;
    // The prompt pass writes ten positions and the first step one more.
    const int64_t n_ctx = context_capacity(session.n_ctx, hp.decoder.max_seq_len);
    if (n_ctx < prompt_length + 1) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "cohere run: n_ctx %lld leaves no room after the %d-token prompt (at least %d)",
                        static_cast<long long>(n_ctx), prompt_length, prompt_length + 1);
    }
    const int64_t mel_start = ggml_time_us();
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    if (const murmex_status s = model.frontend->compute(
            samples, static_cast<uint64_t>(n_samples), session.mel, &n_mels, &n_frames, session.n_threads, 0);
        s != MURMEX_STATUS_OK) {
        return log_fail(s, "cohere run: MelFrontend::compute failed (%s)", murmex_status_string(s));
    }
    session.mel_us = ggml_time_us() - mel_start;
    // The encoder length is worked out from the feature count alone, so audio that is too long
    // fails before the costly encoder pass.
    const int32_t frames = encoder_frames(n_frames, hp.encoder.subsampling_factor);
    if (hp.encoder.pos_emb_max_len >= 1 && frames > hp.encoder.pos_emb_max_len) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "cohere run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports "
            "(~%.0f s max). See murmex_capabilities.max_audio_ms.",
            frames, hp.encoder.pos_emb_max_len,
            static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
    }
    session.encode_us = 0;
    int t_enc = 0;
    if (const murmex_status s =
            encode_one_to_host(session, model, session.mel, n_frames, session.encoder_host, t_enc,
                               session.encode_us, "cohere run");
        s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<int32_t> prompt;
    std::string missing;
    if (!prompt_ids(model.vocab, params.language, prompt, missing)) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'",
                        missing.c_str());
    }
    if (const murmex_status s = prepare_cache(session, model, static_cast<int>(n_ctx), t_enc);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The clock starts here, so the decode time covers the cross-attention fill and the prompt
    // pass as well as the steps.
    RunState st{session, model, {}, 0, hp.eos_id, 0, ggml_time_us()};
    // Must come before the prompt pass, whose decoder graph attends to these cached values.
    if (const murmex_status s = fill_cross_kv(session, model, t_enc); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = prompt_pass(st, prompt, t_enc); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The prompt now fills positions 0 to 9, so both counters point at 10, where the first step
    // writes.
    set_positions(session.kv, prompt_length);
    session.clear_results();

    // Sixty seconds of audio ask for 720 tokens; a cache of 1024 leaves 1014 after the prompt, so
    // 720 stands, while a cache of 600 lowers it to 590.
    st.max_new = std::min(generation_budget(model.frame_ms, t_enc), n_ctx - prompt_length);
    // If the model answers the prompt with the end token at once, tokens stays empty and both step
    // loops return without a step.
    if (st.current != st.eos) {
        st.tokens.push_back(st.current);
    }
    const murmex_status s = uses_device_roads(model) ? fixed_steps(st) : rebuilding_steps(st);
    if (s != MURMEX_STATUS_OK) {
        // The step loops have already stored the partial result on these paths, so finish_result
        // must not run again.
        return s;
    }
    // A loop that stopped on its budget returns OK without setting a flag; the missing end token
    // reveals it. Testing truncated first avoids a second warning and leaves repetition stops
    // alone.
    if (session.truncated == 0 && st.current != st.eos) {
        session.truncated = 1;
        warn_truncated(st);
    }
    // Output cut by the budget may end in a loop the guard has not yet caught, so the tail is
    // checked once more before the text is built.
    if (session.truncated != 0 && session.repetition == 0) {
        trim_repetition_at_budget(st.tokens, guard_label, MURMEX_LOG_WARN);
    }
    finish_result(session, model, st.tokens, st.decode_start);
    // Tested first because a repetition stop sets truncated too and would otherwise be reported as
    // plain truncation.
    if (session.repetition != 0) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated != 0 ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::cohere
