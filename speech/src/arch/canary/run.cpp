// The single-utterance run: features, one encoder pass, the cross-attention cache, the prompt pass and
// greedy decoding one token at a time.
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"

#include "core/dump.h"
#include "core/log.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace murmex::canary {
namespace {

// Room for graph metadata, not tensor data. The cross-attention, prompt and per-token graphs each
// start from a fresh context of this size; the windowed step graph gets the larger one below.
constexpr size_t decoder_context_bytes = 4194304;
constexpr size_t window_context_bytes = 8388608;
constexpr const char * guard_label = "canary run";
constexpr const char * out_of_memory = " \xE2\x80\x94 out of memory.";

// What the steps of one run share. It holds references, so it must not outlive the call to run.
// `current` is the newest token, already chosen but not yet in the self-attention cache; the next
// step feeds it. `tokens` never receives the end token, and `prefix` is kept only for the raw
// text.
struct RunState {
    CanarySession & session;
    const CanaryModel & model;
    const murmex_run_params & params;
    std::vector<int32_t> prefix;
    std::vector<int32_t> tokens;
    int32_t current = 0;
    int32_t eos = -1;
    int64_t decode_start = 0;
};

// Polled on entry to run and before each decoding step, so a request made during the encoder or
// prompt pass takes effect at the first step after it.
bool abort_requested(CanarySession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// The cache carries its fill level twice; setting both here keeps them equal.
void set_positions(KvCache & kv, int n_past) {
    kv.n_past = kv.n_past_copy = n_past;
}

// Appends the current token unless it ends the utterance; true when the repetition guard stopped.
bool take_token(RunState & st) {
    if (st.current == st.eos) {
        return false;
    }
    st.tokens.push_back(st.current);
    // The token is appended first so that the guard sees it. Both flags are set, and run tests
    // repetition before truncation, so the caller gets the more specific status.
    if (trim_repetition(st.tokens, guard_label, MURMEX_LOG_WARN)) {
        st.session.truncated = 1;
        st.session.repetition = 1;
        return true;
    }
    return false;
}

// Publishes the tokens gathered so far and passes the status through. The step loops also call it
// when they abort or fail, so a partial transcript survives those exits.
murmex_status finish(RunState & st, murmex_status status) {
    finish_result(st.session, st.model, st.params, st.prefix, st.tokens, st.decode_start);
    return status;
}

// Only the last row predicts the token after the prompt, so one row is copied from the back end:
// for 12 rows, the one at byte offset 11 * nb[1]. On a tie the lowest token id wins.
int32_t host_argmax_last_row(const ggml_tensor * logits) {
    const int64_t vocab = logits->ne[0];
    const int64_t rows = logits->ne[1];
    std::vector<float> row(static_cast<size_t>(vocab));
    ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(rows - 1) * logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

void dump_decoder_layers(const DecoderGraph & g) {
    char name[64];
    char stage[64];
    for (const DecoderDumps & d : g.dumps) {
        const std::pair<const ggml_tensor *, const char *> parts[] = {
            {d.self_attn, "self_attn"}, {d.cross_attn, "cross_attn"}, {d.ffn, "ffn"}};
        for (const auto & [t, what] : parts) {
            // Layer 3 gives the name "dec.layer.3.self_attn.out" and the stage
            // "decoder.layer3.self_attn".
            std::snprintf(name, sizeof name, "dec.layer.%d.%s.out", d.layer, what);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", d.layer, what);
            dump_tensor(name, t, stage);
        }
    }
}

murmex_status fill_cross_kv(CanarySession & session, const CanaryModel & model, int t_enc) {
    if (!reset_compute_context(session, decoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary run: cross-KV compute context allocation failed%s", out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, t_enc);
    if (g.graph == nullptr) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "canary run: build_cross_kv_graph failed");
    }
    // The scheduler still holds the assignments of the previous graph, whose context has just been
    // replaced, so it is reset before the new graph is allocated. Inputs can be written only after
    // the allocation, because their tensors have no memory before it. Every graph in this run
    // follows the same order.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "canary run: cross-KV graph allocation failed%s",
                        out_of_memory);
    }
    // The byte count comes from the graph's tensor, so enc_host must hold the encoding of the same
    // t_enc the graph was built for.
    ggml_backend_tensor_set(g.encoder_out, session.enc_host.data(), 0, ggml_nbytes(g.encoder_out));
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "canary run: cross_kv compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Set only after a successful compute, so a failed pass never leaves the cache marked as
    // ready.
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

// The prompt pass: every prompt token at once, the first generated token from its last row.
murmex_status prompt_pass(RunState & st, const std::vector<int32_t> & prompt, int t_enc) {
    CanarySession & session = st.session;
    if (!reset_compute_context(session, decoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary run: decoder-prompt compute context allocation failed%s", out_of_memory);
    }
    const int p = static_cast<int>(prompt.size());
    // With dumps on, the token is not picked in the graph: the logits are dumped, and the host
    // takes the maximum of their last row.
    const bool in_graph = !dump_enabled();
    const DecoderGraph g = build_decoder_graph_kv(session.compute_ctx, st.model.tensors, st.model.hparams,
                                                  session.kv, p, 0, t_enc, in_graph, session.decoder_flash);
    if (g.token_ids == nullptr || g.graph == nullptr) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "canary run: build_decoder_graph_kv (prompt) failed");
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "canary run: decoder-prompt graph allocation failed%s",
                        out_of_memory);
    }
    std::vector<int32_t> positions(prompt.size());
    for (int i = 0; i < p; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    // Row r may look at columns 0 to r; later columns get -1e9, which the softmax turns into
    // practically zero. For p = 3 the first row is 0, -1e9, -1e9 and the last is all zeros. A
    // single token has nothing to hide.
    if (p > 1 && g.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0f);
        for (int r = 0; r < p; ++r) {
            for (int c = r + 1; c < p; ++c) {
                mask[static_cast<size_t>(r) * static_cast<size_t>(p) + static_cast<size_t>(c)] = -1e9f;
            }
        }
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "canary run: decoder prompt compute failed (%d)",
                        static_cast<int>(cs));
    }
    if (dump_enabled()) {
        dump_decoder_layers(g);
        dump_tensor("dec.logits", g.logits, "decoder.prompt.logits");
    }
    if (in_graph && g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
    } else {
        st.current = host_argmax_last_row(g.logits);
    }
    return MURMEX_STATUS_OK;
}

// Why a step loop ended normally. `limit` covers the budget as well as a full cache or window, and
// is the only value that makes run mark the output as truncated; repetition has set its flags in
// take_token.
enum class Stop { eos, limit, repetition };

// Decodes with a new graph for every token, since the number of cached positions is part of the
// graph's shape. Aborts and failures publish the partial result here; normal ends leave that to
// run.
murmex_status per_token_steps(RunState & st, int p, int64_t budget, Stop & stop) {
    CanarySession & session = st.session;
    const CanaryModel & model = st.model;
    const int n_ctx = session.kv.n_ctx;
    const int t_enc = session.kv.n_cross;
    if (reset_compute_context(session, decoder_context_bytes)) {
        // Reserves for a single token at the last position, the longest history a step can have,
        // so the scheduler's buffers need not grow while decoding. Failing here is not an error,
        // because each step allocates its own graph anyway.
        const DecoderGraph worst =
            build_decoder_graph_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, 1,
                                   n_ctx - 1, t_enc, true, session.decoder_flash);
        if (worst.graph != nullptr) {
            ggml_backend_sched_reserve(session.sched, worst.graph);
        }
    }
    stop = Stop::limit;
    if (n_ctx - p <= 1) {
        return MURMEX_STATUS_OK;
    }
    // s is the ordinal of the token a step produces; the first came from the prompt pass. With p =
    // 10, step 2 feeds that first token at position 10 and step 3 feeds the second at 11.
    for (int64_t s = 2; st.current != st.eos;) {
        if (abort_requested(session)) {
            return finish(st, MURMEX_STATUS_ABORTED);
        }
        const int n_past = static_cast<int>(p + s - 2);
        if (n_past >= n_ctx) {
            log(MURMEX_LOG_WARN, "canary run: KV cache full at n_past=%d", n_past);
            return MURMEX_STATUS_OK;
        }
        if (!reset_compute_context(session, decoder_context_bytes)) {
            log(MURMEX_LOG_ERROR, "canary run: decoder step ggml_init failed");
            return finish(st, MURMEX_STATUS_OUT_OF_MEMORY);
        }
        const DecoderGraph g =
            build_decoder_graph_kv(session.compute_ctx, model.tensors, model.hparams, session.kv, 1, n_past,
                                   t_enc, true, session.decoder_flash);
        if (g.graph == nullptr || g.argmax == nullptr) {
            log(MURMEX_LOG_ERROR, "canary run: decoder step graph build failed");
            return finish(st, MURMEX_STATUS_GGUF_LOAD_ERROR);
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            log(MURMEX_LOG_ERROR, "canary run: step graph allocation failed%s", out_of_memory);
            return finish(st, MURMEX_STATUS_OUT_OF_MEMORY);
        }
        ggml_backend_tensor_set(g.token_ids, &st.current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(int32_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "canary run: decoder step compute failed (%d)", static_cast<int>(cs));
            return finish(st, MURMEX_STATUS_BACKEND_ERROR);
        }
        // Advanced only after the compute succeeded: the token just fed now occupies row n_past,
        // while the one read next is not cached yet.
        set_positions(session.kv, n_past + 1);
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
        if (st.current == st.eos) {
            stop = Stop::eos;
            return MURMEX_STATUS_OK;
        }
        if (take_token(st)) {
            stop = Stop::repetition;
            return MURMEX_STATUS_OK;
        }
        ++s;
        // After the increment, s - 1 is the number of tokens generated, the first included. A
        // budget of 512 therefore ends the loop after step 512 with 512 tokens.
        if (s - 1 >= budget) {
            return MURMEX_STATUS_OK;
        }
    }
    // Reached only when the prompt pass itself produced the end token; an end token found inside
    // the loop returns there.
    stop = Stop::eos;
    return MURMEX_STATUS_OK;
}

// Decodes with one graph that is built and allocated once for a fixed window of cache rows. Each
// step only rewrites the token, its position, the cache row and the mask, which saves the
// per-token build and allocation of per_token_steps.
murmex_status windowed_steps(RunState & st, int p, int64_t budget, Stop & stop) {
    CanarySession & session = st.session;
    const CanaryModel & model = st.model;
    stop = Stop::limit;
    int64_t window = 1024;
    // The window doubles from 1024 until prompt and budget fit, then is cut to the cache size.
    // With p = 10, a budget of 512 keeps 1024, while a budget of 1200 needs 1210 rows and gets
    // 2048. A smaller window means less attention work per step.
    while (window < p + std::max<int64_t>(budget, 0)) {
        window *= 2;
    }
    const int n_kv = static_cast<int>(std::min<int64_t>(window, session.kv.n_ctx));
    if (!reset_compute_context(session, window_context_bytes)) {
        log(MURMEX_LOG_ERROR, "canary run: step compute context allocation failed%s", out_of_memory);
        return finish(st, MURMEX_STATUS_OUT_OF_MEMORY);
    }
    const StepGraph g = build_step_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, n_kv,
                                         session.kv.n_cross, session.decoder_flash);
    if (g.argmax == nullptr || g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "canary run: build_step_graph failed");
        return finish(st, MURMEX_STATUS_GGUF_LOAD_ERROR);
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "canary run: step graph allocation failed%s", out_of_memory);
        return finish(st, MURMEX_STATUS_OUT_OF_MEMORY);
    }
    // One mask entry per cache row: zero lets the step see the row, minus infinity hides it. The
    // rows filled by the prompt pass start visible. The values are half precision and are uploaded
    // as such.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), std::min(p, n_kv), ggml_fp32_to_fp16(0.0f));
    // An end token from the prompt pass returns with `limit` still set; run therefore also
    // compares the current token before it reports truncation.
    if (session.kv.n_ctx - p < 2 || st.current == st.eos) {
        return MURMEX_STATUS_OK;
    }
    // q is the cache row and position of the token being fed, s the ordinal of the token being
    // produced; they advance together from p and 2.
    for (int64_t q = p, s = 2;; ++q, ++s) {
        if (abort_requested(session)) {
            return finish(st, MURMEX_STATUS_ABORTED);
        }
        // Stops before q could index past the mask or the window; a window of 1024 rows has 1023
        // as its last usable row.
        if (q == std::max(n_kv, p)) {
            log(MURMEX_LOG_WARN, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, static_cast<int>(q));
            return MURMEX_STATUS_OK;
        }
        const auto position = static_cast<int32_t>(q);
        // The cache row is uploaded as 64 bits and the position as 32, so the same number needs
        // two variables of the right width.
        const int64_t row = q;
        ggml_backend_tensor_set(g.token_id, &st.current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &position, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
        // Opened before the compute so that the token can attend to itself. Rows after q stay
        // hidden; in a reused cache they may still hold values from an earlier run.
        mask[static_cast<size_t>(q)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "canary run: decoder step compute failed (%d)", static_cast<int>(cs));
            return finish(st, MURMEX_STATUS_BACKEND_ERROR);
        }
        set_positions(session.kv, position + 1);
        ggml_backend_tensor_get(g.argmax, &st.current, 0, sizeof(int32_t));
        if (st.current == st.eos) {
            stop = Stop::eos;
            return MURMEX_STATUS_OK;
        }
        if (take_token(st)) {
            stop = Stop::repetition;
            return MURMEX_STATUS_OK;
        }
        // Here s tokens exist, the first included, so this stops at the same count as the
        // per-token loop.
        if (s >= budget) {
            return MURMEX_STATUS_OK;
        }
    }
}

// A cache of this run's geometry is reused; any other (a batch's among them) is replaced.
murmex_status prepare_cache(CanarySession & session, const CanaryModel & model, int n_ctx, int t_enc) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.n_cross == t_enc && kv.batch == 1 && kv.n_ctx == n_ctx) {
        // Only the bookkeeping is reset on reuse. The old contents stay in memory and are
        // overwritten by the cross-attention fill, the prompt pass and the steps.
        set_positions(kv, 0);
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    // The old cache is released before the new one is requested, so the two never need memory at
    // the same time.
    moonshine::kv_cache_free(kv);
    const HParams & hp = model.hparams;
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!kv_cache_init(kv, model.backends.primary, n_ctx, t_enc, hp.dec_d_model, hp.dec_n_layers, type)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers)%s "
            "Lower murmex_session_params.n_ctx or shorten the audio.",
            n_ctx, t_enc, hp.dec_d_model, hp.dec_n_layers, out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

int64_t generation_budget(double frame_ms, int64_t t_enc, int64_t n_ctx, int64_t p) {
    int64_t budget = t_enc;
    if (frame_ms > 0.0) {
        const double b = frame_ms * static_cast<double>(t_enc) / 1000.0 * 12.0;
        // Clamped before the cast, since converting an out-of-range double to an integer is
        // undefined. At 80 ms a frame, 750 frames are 60 s and give 720 tokens; 125 frames are 10
        // s and give 120, raised to 512. With n_ctx 1024 and p = 600, either is cut to 424.
        budget = static_cast<int64_t>(std::clamp(b, 0.0, 2147483647.0));
    }
    return std::min(std::max<int64_t>(budget, 512), n_ctx - p);
}

void finish_result(CanarySession & session, const CanaryModel & model, const murmex_run_params & params,
                   const std::vector<int32_t> & prefix, const std::vector<int32_t> & tokens,
                   int64_t decode_start) {
    session.decode_us = ggml_time_us() - decode_start;
    // Without tokens only the decode time is recorded; has_result and the texts are left as they
    // were.
    if (tokens.empty()) {
        return;
    }
    std::vector<int32_t> kept;
    kept.reserve(tokens.size());
    for (const int32_t id : tokens) {
        if (params.keep_special_tags != 0 || !model.vocab.is_special(id)) {
            kept.push_back(id);
        }
    }
    std::string text = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    // Drops the single space that a leading word-boundary mark decodes to. The raw text below
    // keeps its own.
    if (!text.empty() && text.front() == ' ') {
        text.erase(0, 1);
    }
    // The raw text is decoded from the prefix and every generated token, special ones included,
    // whatever keep_special_tags says.
    std::vector<int32_t> all(prefix);
    all.insert(all.end(), tokens.begin(), tokens.end());
    SegmentResult segment;
    // Copied here because the string itself is moved into session.text further down.
    segment.text = text;
    session.segments.push_back(std::move(segment));
    session.raw_text = model.vocab.decode(all.data(), static_cast<int32_t>(all.size()));
    session.text = std::move(text);
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
}

// Each stage needs the one before it: features, encoding to host memory, prompt, cache,
// cross-attention fill, prompt pass, then the steps. Failures up to the prompt pass return without
// publishing a result; later ones go through finish.
murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<CanarySession *>(base);
    const auto & model = *static_cast<const CanaryModel *>(session.model);
    if (model.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    if (!model.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
    }
    const HParams & hp = model.hparams;
    const int64_t mel_start = ggml_time_us();
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    if (const murmex_status s = model.frontend->compute(
            samples, static_cast<uint64_t>(n_samples), session.mel, &n_mels, &n_frames, session.n_threads, 0);
        s != MURMEX_STATUS_OK) {
        return log_fail(s, "canary run: MelFrontend::compute failed (%s)", murmex_status_string(s));
    }
    session.mel_us = ggml_time_us() - mel_start;
    const int64_t frames = encoder_frames(n_frames, hp.subsampling_factor);
    // Tested as soon as the frame count is known and before the costly encoder pass. A
    // pos_emb_max_len of zero or less switches the test off.
    if (hp.pos_emb_max_len > 0 && frames > hp.pos_emb_max_len) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "canary run: input too long \xE2\x80\x94 %lld encoder frames exceed the %d the model supports "
            "(~%.0f s max). See murmex_capabilities.max_audio_ms.",
            static_cast<long long>(frames), hp.pos_emb_max_len,
            static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
    }
    session.encode_us = 0;
    int t_enc = 0;
    if (const murmex_status s = encode_one_to_host(session, model, session.mel, n_frames, session.enc_host,
                                                   t_enc, session.encode_us, "canary run");
        s != MURMEX_STATUS_OK) {
        return s;
    }

    RunState st{session, model, params, {}, {}, 0, hp.eos_id, 0};
    std::vector<int32_t> prompt;
    if (const murmex_status s = prepare_prompt(model.vocab, hp, session.n_ctx, &params, prompt);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (hp.prompt_format == "canary2") {
        // The prefix is recovered by skipping the fixed part that build_prompt_canary2 writes, so
        // these counts must follow it: a 24-token prompt of a single_sp model has its last 14
        // tokens as prefix.
        const size_t fixed = hp.single_sp ? 10 : 9;
        st.prefix.assign(prompt.begin() + static_cast<ptrdiff_t>(std::min(fixed, prompt.size())),
                         prompt.end());
    }
    // The same limit prepare_prompt tested against, so the prompt is known to fit the cache.
    const int n_ctx = static_cast<int>(decoder_context_limit(session.n_ctx, hp.max_position));
    if (const murmex_status s = prepare_cache(session, model, n_ctx, t_enc); s != MURMEX_STATUS_OK) {
        return s;
    }
    st.decode_start = ggml_time_us();
    // Must come before the prompt pass, whose cross-attention reads these keys and values.
    if (const murmex_status s = fill_cross_kv(session, model, t_enc); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = prompt_pass(st, prompt, t_enc); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int p = static_cast<int>(prompt.size());
    set_positions(session.kv, p);
    // Placed before the step loops, so that the flags and texts they and finish set are not wiped
    // again.
    session.clear_results();

    const int64_t budget = generation_budget(model.frame_ms, t_enc, n_ctx, p);
    // The first token already counts towards the budget. An end token is not stored, and both
    // loops then return without a step.
    if (st.current != st.eos) {
        st.tokens.push_back(st.current);
    }
    Stop stop = Stop::eos;
    const murmex_status s =
        uses_device_roads(model) ? windowed_steps(st, p, budget, stop) : per_token_steps(st, p, budget, stop);
    if (s != MURMEX_STATUS_OK) {
        return s;
    }
    if (stop == Stop::limit && st.current != st.eos) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN,
            "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / "
            "decoder "
            "context (%d) before end-of-stream; the transcript may be incomplete.",
            static_cast<int>(st.tokens.size()), n_ctx);
        // Runs after the warning, so the count logged there is the length before trimming, and
        // before finish, so the published text is the trimmed one.
        trim_repetition_at_budget(st.tokens, guard_label, MURMEX_LOG_WARN);
    }
    finish(st, MURMEX_STATUS_OK);
    if (session.repetition != 0) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated != 0 ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::canary
