// The single-utterance run: the audio through the encoder and adaptor, the prompt through the decoder in one
// pass or in chunks, greedy steps until end-of-sequence, the budget or a repetition, and the transcript
// parsed into segments and speakers.
#include "arch/moss/log_fail.h"
#include "arch/moss/model.h"

#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace murmex::moss {
namespace {

// Runs one utterance from samples to stored transcript on the state held in the session. The
// encoder's embeddings are spread over the placeholder rows of the prompt, a prefill writes the
// prompt into the KV cache and yields the first token's logits, and one reusable step graph then
// feeds each token back to get the next. The cache must be ready before any decoder graph is built
// on it, and its fill after the prefill is the row where the steps begin. The graphs share one
// compute context and one scheduler, so results have to be read before the next graph replaces
// them.
constexpr size_t prefill_context_mib = 16;
constexpr size_t step_context_mib = 8;
constexpr const char * guard_label = "moss run";

// Moves both counters together, so the cache never reports two different fills. Callers do this
// only after a graph has computed, which keeps rows of a failed pass from counting as filled.
void set_fill(KvCache & kv, int n) {
    kv.used = n;
    kv.second_counter = n;
}

// Greedy choice with ties going to the lowest id: {1, 3, 3} gives 1. Empty logits give 0.
int32_t first_max(const std::vector<float> & logits) {
    if (logits.empty()) {
        return 0;
    }
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// The smallest power of two from 1024 that holds `need`, at most `cap`.
int step_window(int64_t need, int cap) {
    int64_t w = 1024;
    // A need of 3000 goes 1024, 2048, 4096 and returns 4096 under a cap of 8192, but 3500 under a
    // cap of 3500. A cap below 1024 is returned as it is.
    while (w < need && w < cap) {
        w *= 2;
    }
    return static_cast<int>(std::min<int64_t>(w, cap));
}

// Timings in microseconds, collected only while profiling. Each step's compute time is kept, not
// just the sum, because the report needs percentiles.
struct StepStats {
    std::vector<int64_t> compute_us;
    int64_t compute_total = 0;
    int64_t input_total = 0;
    int64_t argmax_total = 0;
    int64_t prefill_us = 0;
};

void print_report(const MossSession & s, const StepStats & st, int t_prompt, int t_enc, const OpProfile & enc,
                  const OpProfile & dec) {
    log(MURMEX_LOG_DEBUG,
        "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
        "encoder_use_flash=%d)",
        static_cast<double>(s.mel_us) / 1000.0, static_cast<double>(s.encode_us) / 1000.0,
        static_cast<double>(s.decode_us) / 1000.0, s.decoder_use_flash, s.encoder_use_flash);
    const int steps = static_cast<int>(st.compute_us.size());
    log(MURMEX_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
        static_cast<double>(st.prefill_us) / 1000.0, steps, t_prompt, t_enc);
    // No step runs when the prefill's token already ends the output or uses up the budget; the
    // means below would then divide by zero.
    if (steps > 0) {
        std::vector<int64_t> sorted = st.compute_us;
        std::sort(sorted.begin(), sorted.end());
        // Picks a measured value without interpolating: with 10 steps, q = 0.9 gives floor(9 *
        // 0.9) = 8, the ninth smallest. The result is in milliseconds.
        const auto at = [&](double q) {
            const auto i = static_cast<size_t>(std::floor(static_cast<double>(steps - 1) * q));
            return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
        };
        const double n = static_cast<double>(steps);
        log(MURMEX_LOG_DEBUG,
            "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
            static_cast<double>(st.compute_total) / 1000.0, static_cast<double>(st.compute_total) / 1000.0 / n,
            at(0.5), at(0.9), at(0.99), static_cast<double>(sorted.back()) / 1000.0);
        log(MURMEX_LOG_DEBUG,
            "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
            static_cast<double>(st.input_total) / 1000.0, static_cast<double>(st.input_total) / 1000.0 / n,
            static_cast<double>(st.argmax_total) / 1000.0, static_cast<double>(st.argmax_total) / 1000.0 / n);
    }
    print_op_profile("ENCODE", enc);
    print_op_profile("DECODE", dec);
}

// Leaves an empty cache of at least the given capacity. A larger one from an earlier run is kept
// and cleared, so session.kv.capacity can exceed what was asked for, and the caller has to read it
// from the session.
murmex_status ensure_cache(MossSession & session, const MossModel & model, int capacity) {
    if (session.kv.k != nullptr && session.kv.capacity >= capacity) {
        ggml_backend_buffer_clear(session.kv.buffer, 0);
        set_fill(session.kv, 0);
        return MURMEX_STATUS_OK;
    }
    const MossHParams & hp = model.hparams;
    // The old buffer goes before the new one is allocated, so the two never take up memory at
    // once.
    causal_lm::kv_free(session.kv);
    if (!causal_lm::kv_init(session.kv, model.backends.primary, capacity, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_element_type(session))) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Runs the whole prompt through one graph and returns one row of vocab_size logits, from which the
// caller picks the first output token. Takes a full row of hidden_size floats and one keep value
// per prompt token, text tokens included. On success the cache is filled up to the prompt length.
murmex_status prefill_single(MossSession & session, const MossModel & model, const std::vector<int32_t> & prompt,
                             const std::vector<float> & audio_rows, const std::vector<float> & keep,
                             std::vector<float> & logits) {
    const MossHParams & hp = model.hparams;
    const int t = static_cast<int>(prompt.size());
    if (const murmex_status s = reset_compute_context(session, prefill_context_mib); s != MURMEX_STATUS_OK) {
        return s;
    }
    const bool dumping = dump_enabled();
    const PrefillGraph g = build_prefill_graph(session.compute_ctx, model.weights, hp, session.kv, t,
                                               session.decoder_use_flash != 0, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The copies into the tensors below take their byte counts from these vectors, so a wrong size
    // has to stop here.
    if (audio_rows.size() != static_cast<size_t>(t) * static_cast<size_t>(hp.hidden_size) ||
        keep.size() != static_cast<size_t>(t)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The scheduler has to drop the previous graph before it can place this one, and the input
    // tensors have memory to write to only after the allocation.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    // Grows with the square of the prompt: 4096 tokens need about 16.8 million half floats, or 32
    // MiB. The chunked prefill keeps one side of the mask at the chunk size.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio_rows.data(), 0, audio_rows.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "moss run: prefill compute failed");
    }
    set_fill(session.kv, t);
    if (dumping) {
        dump_tensor("dec.token_emb", g.token_emb, "dec");
        dump_tensor("dec.audio_injected", g.audio_injected, "dec");
        dump_tensor("dec.block.0.out", g.block_first, "dec.block.0");
        // In a decoder where the first block is also the last, both names point to one tensor,
        // which is dumped once.
        if (g.block_last != nullptr && g.block_last != g.block_first) {
            dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
        }
        dump_tensor("dec.out_before_head", g.out_before_head, "dec");
        dump_tensor("dec.logits_raw", g.logits, "dec");
    }
    logits.resize(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

// Does the work of prefill_single for prompts longer than a chunk: each pass writes its rows into
// the cache and attends to the rows of the passes before it. Chunks must therefore run in order,
// and a failure midway leaves the fill at the last chunk that succeeded.
murmex_status prefill(MossSession & session, const MossModel & model, const std::vector<int32_t> & prompt,
                      const std::vector<float> & audio_rows, const std::vector<float> & keep, int chunk,
                      std::vector<float> & logits) {
    const MossHParams & hp = model.hparams;
    const int t = static_cast<int>(prompt.size());
    const size_t hidden = static_cast<size_t>(hp.hidden_size);
    if (t < 1 || chunk < 1 || audio_rows.size() != static_cast<size_t>(t) * hidden ||
        keep.size() != static_cast<size_t>(t)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Rounds up: 1000 tokens in chunks of 400 give 1399 / 400 = 3 passes, at offsets 0, 400 and
    // 800 with lengths 400, 400 and 200.
    const int chunks = (t + chunk - 1) / chunk;
    log(MURMEX_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", t, chunks, chunk);
    const int width = std::min(chunk, t);
    // Sized once for the largest case, all t columns by the widest chunk. In the example that is
    // 1000 * 400, while the passes use 400 * 400, 800 * 400 and 1000 * 200.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(width));
    std::vector<int32_t> positions(static_cast<size_t>(chunk));
    std::vector<int64_t> rows(static_cast<size_t>(chunk));
    for (int k = 0; k < chunks; ++k) {
        const int d = k * chunk;
        const int len = std::min(t - d, chunk);
        // Only the final prompt token's prediction is wanted, so earlier passes may come back
        // without a logits tensor.
        const bool last = k == chunks - 1;
        // Each chunk has its own length and number of visible rows, so it needs a new graph. The
        // reset frees the tensors of the one before, which is why the logits are read inside the
        // loop.
        if (const murmex_status s = reset_compute_context(session, prefill_context_mib); s != MURMEX_STATUS_OK) {
            return s;
        }
        const ChunkGraph g = build_chunk_graph(session.compute_ctx, model.weights, hp, session.kv, len, d + len,
                                               session.decoder_use_flash != 0, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "moss prefill: chunk %d/%d graph alloc failed", k + 1,
                            chunks);
        }
        for (int i = 0; i < len; ++i) {
            // Positions and cache rows count from the start of the prompt, not of the chunk: the
            // second chunk of 400 begins at 400. Relative values would overwrite the first chunk's
            // rows.
            positions[static_cast<size_t>(i)] = d + i;
            rows[static_cast<size_t>(i)] = d + i;
        }
        // Covers the d rows already cached as well as the len rows of this chunk.
        causal_lm::prefill_mask(mask.data(), d + len, len, d);
        ggml_backend_tensor_set(g.input_ids, prompt.data() + d, 0, static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, audio_rows.data() + static_cast<size_t>(d) * hidden, 0,
                                static_cast<size_t>(len) * hidden * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data() + d, 0, static_cast<size_t>(len) * sizeof(float));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, static_cast<size_t>(len) * sizeof(int64_t));
        // The size comes from the tensor because the buffer is usually larger than this chunk's
        // mask.
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        set_backend_threads(session.sched, session.n_threads);
        if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "moss prefill: chunk %d/%d compute failed", k + 1, chunks);
        }
        // After the last chunk this equals t, the same state prefill_single leaves, so the step
        // loop need not know which path ran.
        set_fill(session.kv, d + len);
        if (last) {
            if (dump_enabled()) {
                dump_tensor("dec.logits_raw", g.logits, "dec");
            }
            logits.resize(static_cast<size_t>(hp.vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return MURMEX_STATUS_OK;
}

// Produces the session's transcript and also stores it when the output was cut short or fell into
// repetition; the status then tells which. Errors and aborts return before anything is stored. The
// truncated and repetition flags are only ever set here, so they must be zero on entry for the
// status to describe this run.
murmex_status run(murmex_session * base, const float * samples, int n_samples, const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples <= 0 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<MossSession *>(base);
    const auto & model = *static_cast<const MossModel *>(session.model);
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    const MossHParams & hp = model.hparams;
    dump_init();
    const bool dumping = dump_enabled();
    const bool profiling = env_flag("MURMEX_PERF_DEBUG");
    OpProfile enc_profile;
    OpProfile dec_profile;
    if (profiling) {
        // The callback is attached to the scheduler, so that has to exist before the encoder runs.
        if (const murmex_status s = ensure_scheduler(session, model); s != MURMEX_STATUS_OK) {
            return s;
        }
        ggml_backend_sched_set_eval_callback(session.sched, profile_eval_callback, &enc_profile);
    }
    // Detaches the profiler on every way out: the profiles live on this stack.
    struct Detach {
        MossSession & s;
        bool on;
        // The object is declared after both profiles and so destroyed before them, which removes
        // the callback while its target still exists.
        ~Detach() {
            if (on && s.sched != nullptr) {
                ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
            }
        }
    } detach{session, profiling};

    int32_t t_enc = 0;
    if (const murmex_status s = encode(session, model, samples, n_samples, true, session.audio_embeddings, t_enc,
                                       session.mel_us, session.encode_us);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The decode time starts here and so includes building the prompt, the prefill, all steps and
    // turning the tokens into text.
    const int64_t decode_start = ggml_time_us();
    if (profiling) {
        // From here on the operations are counted for the decoder, apart from the encoder's.
        ggml_backend_sched_set_eval_callback(session.sched, profile_eval_callback, &dec_profile);
    }

    std::vector<int32_t> prompt;
    std::vector<int32_t> positions;
    // Built with the stock suffix first, because the room for hot words depends on how long the
    // prompt is without them.
    build_prompt(hp, t_enc, prompt, positions, nullptr);
    const int32_t n_ctx = context_length(session, model);
    if (params.vocabulary != nullptr && params.n_vocabulary > 0) {
        std::vector<int32_t> suffix;
        int32_t used = 0;
        // What the context leaves after the prompt and the generation reserve. With a context of
        // 4096, a prompt of 1000 and a reserve of, say, 256, the terms may take 2840 tokens. It
        // goes negative when the prompt alone already overruns.
        const auto budget =
            static_cast<int32_t>(int64_t{n_ctx} - static_cast<int64_t>(prompt.size()) - generation_reserve);
        if (const murmex_status s = build_vocabulary_suffix(model, &params, budget, suffix, used);
            s != MURMEX_STATUS_OK) {
            return s;
        }
        // The stock suffix is the tail of the prompt, so cutting its length leaves prefix and
        // audio span untouched. The audio positions all lie before the cut and stay valid.
        prompt.resize(prompt.size() - hp.prompt_suffix.size());
        prompt.insert(prompt.end(), suffix.begin(), suffix.end());
    }
    // Embeddings are matched to placeholders one to one, so the counts have to agree before they
    // are injected.
    if (static_cast<int64_t>(positions.size()) != t_enc) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)",
                        positions.size(), t_enc);
    }
    const auto t_prompt = static_cast<int64_t>(prompt.size());
    // Checked on the final prompt, hot words included, so at least the reserve is left for output.
    if (t_prompt + generation_reserve > n_ctx) {
        return log_fail(MURMEX_STATUS_INPUT_TOO_LONG,
                        "moss run: input too long \xE2\x80\x94 %lld prompt + %d generation exceed the %d-token context.",
                        static_cast<long long>(t_prompt), generation_reserve, n_ctx);
    }
    const int t = static_cast<int>(t_prompt);
    // Allows two output tokens per audio token plus 128, and never plans for less than 256: t_enc
    // 50 gives 128 + 128 = 256, and 1000 gives 2128. The context may cut this down, which also
    // keeps prompt plus budget within n_ctx.
    const int budget = static_cast<int>(
        std::min<int64_t>(std::max<int64_t>(int64_t{2} * t_enc, 128) + 128, int64_t{n_ctx} - t_prompt));
    const int64_t needed = t_prompt + budget;
    const int capacity = causal_lm::kv_capacity(static_cast<int>(needed), n_ctx);
    if (const murmex_status s = ensure_cache(session, model, capacity); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int chunk = causal_lm::prefill_chunk_size();
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    std::vector<float> audio_rows;
    std::vector<float> keep;
    // Spreads the embeddings out to one row per prompt token and builds the matching keep values,
    // in the sizes that both prefill functions check.
    build_audio_injection(hp.hidden_size, t, session.audio_embeddings, positions, audio_rows, keep);
    // Both prefill functions use session.sched without creating it.
    if (const murmex_status s = ensure_scheduler(session, model); s != MURMEX_STATUS_OK) {
        return s;
    }
    StepStats stats;
    stats.compute_us.reserve(profiling ? 512 : 0);
    const int64_t prefill_start = profiling ? ggml_time_us() : 0;
    // A prompt of exactly one chunk still takes the single pass. Either way the cache ends up
    // filled to t and logits holds the prediction for the first output token.
    if (t > chunk) {
        if (dumping) {
            log(MURMEX_LOG_WARN,
                "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
                "dumped (per-chunk hidden states have no single-shot counterpart)",
                t, chunk);
        }
        if (const murmex_status s = prefill(session, model, prompt, audio_rows, keep, chunk, logits);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    } else if (const murmex_status s = prefill_single(session, model, prompt, audio_rows, keep, logits);
               s != MURMEX_STATUS_OK) {
        return s;
    }
    if (profiling) {
        stats.prefill_us = ggml_time_us() - prefill_start;
    }

    const int32_t eos = model.eos_id;
    // The first output token comes from the prefill, not from a step, and counts toward the
    // budget.
    std::vector<int32_t> tokens{first_max(logits)};
    // One window serves the whole decode, so the step graph is built and allocated only once. If
    // 1500 rows are needed and the cache holds 4096, each step works over 2048 rows instead of all
    // of them.
    const int n_kv = step_window(needed, session.kv.capacity);
    bool truncated = false;
    if (tokens.back() != eos) {
        if (const murmex_status s = reset_compute_context(session, step_context_mib); s != MURMEX_STATUS_OK) {
            return s;
        }
        const StepGraph step = build_step_graph(session.compute_ctx, model.weights, hp, session.kv, n_kv,
                                                session.decoder_use_flash != 0);
        if (step.graph == nullptr || step.argmax == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, step.graph)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        set_backend_threads(session.sched, session.n_threads);
        // The mask is added to the attention scores: minus infinity hides a cache row and zero
        // shows it. Rows are opened as they are filled, so unwritten ones stay hidden.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
        const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
        // With a budget of one, the prefill's token has used it up and the loop is not entered.
        truncated = budget <= 1;
        // i is both the position of the token being fed and the cache row it is written to. The
        // prompt holds rows 0 to t - 1, so the first step writes row t.
        for (int i = t; !truncated;) {
            // No row is left in the window, so the output ends as truncated instead of writing
            // past it.
            if (i >= std::max(n_kv, t)) {
                truncated = true;
                break;
            }
            const int64_t input_start = profiling ? ggml_time_us() : 0;
            const int32_t token = tokens.back();
            // The cache index input is 64 bits wide, while the position input takes the 32-bit i;
            // both carry the same number.
            const int64_t row = i;
            ggml_backend_tensor_set(step.input_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(step.position, &i, 0, sizeof i);
            ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
            // The first step opens the prompt's rows and its own, t + 1 in all; each later step
            // adds just one. With t = 1000 the first opens rows 0 to 1000 and the second adds
            // 1001.
            if (i == t) {
                std::fill_n(mask.begin(), t + 1, open);
            } else {
                mask[static_cast<size_t>(i)] = open;
            }
            ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            const int64_t compute_start = profiling ? ggml_time_us() : 0;
            if (ggml_backend_sched_graph_compute(session.sched, step.graph) != GGML_STATUS_SUCCESS) {
                return log_fail(MURMEX_STATUS_BACKEND_ERROR, "moss step: graph compute failed");
            }
            const int64_t compute_end = profiling ? ggml_time_us() : 0;
            set_fill(session.kv, i + 1);
            // The list includes the prefill's token and does not yet hold this step's result, so
            // these logits choose the ninth output token.
            if (dumping && tokens.size() == 8) {
                dump_tensor("dec.logits_raw.gen8", step.logits, "dec.logits_raw.gen");
            }
            int32_t next = 0;
            // The graph picks the token itself, so each step reads back one integer and not a
            // whole row of vocabulary logits.
            ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
            if (profiling) {
                const int64_t argmax_end = ggml_time_us();
                stats.input_total += compute_start - input_start;
                stats.compute_us.push_back(compute_end - compute_start);
                stats.compute_total += compute_end - compute_start;
                stats.argmax_total += argmax_end - compute_end;
            }
            tokens.push_back(next);
            // Ends the run but keeps the transcript. The local truncated flag stays false, so the
            // trimming meant for an exhausted budget is not applied as well.
            if (next != eos && trim_repetition(tokens, guard_label, MURMEX_LOG_WARN)) {
                session.truncated = 1;
                session.repetition = 1;
                break;
            }
            if (abort_requested(session)) {
                return MURMEX_STATUS_ABORTED;
            }
            // Tested before the budget, so an end token that arrives as the very last allowed one
            // still counts as a complete output.
            if (next == eos) {
                break;
            }
            ++i;
            // The prefill's token is in the count, so a budget of 256 allows at most 255 steps,
            // which use rows t to t + 254.
            if (static_cast<int>(tokens.size()) >= budget) {
                truncated = true;
            }
        }
    }
    if (truncated) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN, "moss run: output truncated at %d tokens", static_cast<int>(tokens.size()));
        trim_repetition_at_budget(tokens, guard_label, MURMEX_LOG_WARN);
    }
    // The end token marks the stop and must not reach the text. Truncated output usually has none,
    // hence the test.
    if (!tokens.empty() && tokens.back() == eos) {
        tokens.pop_back();
    }
    const std::string text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    session.decode_us = ggml_time_us() - decode_start;
    if (profiling) {
        print_report(session, stats, t, t_enc, enc_profile, dec_profile);
    }
    // Milliseconds: 40000 samples at 16000 Hz give 2500. The product is widened first because a
    // 32-bit one would overflow beyond 2147483 samples, a little over two minutes at that rate.
    const int64_t duration = hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
    store_transcript(session, &params, text, duration);
    session.has_result = 1;
    // Repetition sets both flags, so it has to be tested first or it would be reported as plain
    // truncation.
    if (session.repetition != 0) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated != 0 ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::moss
