/*
 * Transcribes one utterance: the samples are encoded, the cross-attention part of the key/value
 * cache is filled from the encoder output, and the decoder then picks one token at a time until
 * end-of-stream, the budget, an abort or the repetition guard stops it. The first token goes
 * through a graph built for that step alone; later ones normally share a fixed graph whose inputs
 * are rewritten per token. The stages share the session's compute context, scheduler and cache, so
 * the order encode, cross fill, first step, further steps has to hold.
 */
#include "arch/moonshine/encode.h"
#include "arch/moonshine/graph_parts.h"
#include "arch/moonshine/result.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/step_threads.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace murmex::moonshine {
namespace {

constexpr size_t cross_context_bytes = 4194304;
constexpr size_t step_context_bytes = 4194304;
constexpr size_t fixed_step_context_bytes = 8388608;
constexpr const char * guard_label = "moonshine run";

// Carried between decode steps. `tokens` collects the accepted ids and does not receive the
// end-of-stream id, while `current` is the latest pick, which is both the next step's input and
// the loops' stop test. The references mean it must not outlive the session or the model.
struct DecodeState {
    MoonshineSession & session;
    const MoonshineModel & model;
    std::vector<int32_t> tokens;
    int32_t current = 0;
};

bool abort_requested(MoonshineSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

void set_positions(KvCache & kv, int n_past) {
    kv.n_past = kv.n_past_copy = n_past;
}

// Picks the best id of the last row only. With vocab 4 and 8 values there are 2 rows, and the scan
// covers indices 4 to 7. At least one whole row is required, since zero rows would wrap the
// unsigned subtraction. The strict comparison lets the lowest id win a tie.
int32_t host_argmax_last_row(const std::vector<float> & values, int64_t vocab) {
    const size_t rows = values.size() / static_cast<size_t>(vocab);
    const float * row = values.data() + (rows - 1) * static_cast<size_t>(vocab);
    int32_t best = 0;
    for (int64_t i = 1; i < vocab; ++i) {
        if (row[i] > row[best]) {
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

void dump_first_step(const DecoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        char name[64];
        char stage[64];
        std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "decoder.block%zu.out", i);
        dump_tensor(name, g.blocks[i], stage);
    }
    dump_tensor("dec.out_before_head", g.before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logprobs, "decoder.logits");
}

// Runs the encoder output through the cross key/value graph. It relies on encode_utterance having
// set encoder_out and t_enc, and on the cache being sized for that t_enc. cross_ready is raised
// only after the compute succeeded, so a failure leaves it as it was.
murmex_status fill_cross_kv(MoonshineSession & session, const MoonshineModel & model) {
    if (!reset_compute_context(session, cross_context_bytes)) {
        log(MURMEX_LOG_ERROR, "moonshine run: compute context allocation failed (cross_kv) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph g =
        build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.t_enc);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine run: cross_kv graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Input tensors get their memory from the allocation above, so data can be uploaded only from
    // here on.
    ggml_backend_tensor_set(g.encoder_out, session.encoder_out.data(), 0,
                            session.encoder_out.size() * sizeof(float));
    if (compute_graph(session.sched, g.graph, "moonshine cross") != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine run: cross_kv compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

// Appends a decoded token unless it ends the utterance; true when the repetition guard stopped the decode.
bool take_token(DecodeState & state) {
    const int32_t eos = state.model.hparams.eos_token_id;
    // End-of-stream and an accepted token both return false; the callers tell them apart by
    // testing state.current in their loop condition.
    if (state.current == eos) {
        return false;
    }
    state.tokens.push_back(state.current);
    if (trim_repetition(state.tokens, guard_label, MURMEX_LOG_WARN)) {
        // A repetition stop counts as truncation too, which is why run tests repetition first when
        // it chooses its status.
        state.session.truncated = 1;
        state.session.repetition = 1;
        return true;
    }
    return false;
}

// Feeds state.current through one graph of fixed width, step after step, by rewriting its token,
// position, cache row and mask. n_past is shared with the caller and counts the filled cells. A
// repetition stop returns OK as well, so the caller has to look at session.repetition.
murmex_status run_fixed_steps(DecodeState & state, int & n_past, int budget) {
    MoonshineSession & session = state.session;
    const MoonshineModel & model = state.model;
    // Width of the attention window: doubled from 64 until it covers the budget, then limited to
    // the cache's length. A budget of 100 gives 128, or 100 if n_ctx is 100.
    int max_n_kv = 64;
    while (max_n_kv < budget) {
        max_n_kv *= 2;
    }
    max_n_kv = std::min(max_n_kv, session.kv.n_ctx);
    if (!reset_compute_context(session, fixed_step_context_bytes)) {
        log(MURMEX_LOG_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph g = build_step_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                         max_n_kv, session.t_enc, session.decoder_flash);
    if (g.graph == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine run: build_step_graph failed");
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine run: step graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Additive attention mask over the cache cells: minus infinity hides a cell, zero opens it.
    // After the first step n_past is 1, so only cell 0 starts open.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < n_past && i < max_n_kv; ++i) {
        mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    }
    StepThreads threads(session.n_threads, backend_thread_count(0, hardware_threads()));
    int applied = 0;
    const int32_t eos = model.hparams.eos_token_id;
    while (state.current != eos && n_past < budget) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        if (threads.next() != applied) {
            applied = set_backend_threads(session.sched, threads.next());
        }
        // Has to come before the mask write below, which would otherwise index past the mask's
        // end.
        if (n_past >= max_n_kv) {
            log(MURMEX_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
            break;
        }
        const int32_t position = n_past;
        const int64_t row = n_past;
        ggml_backend_tensor_set(g.token, &state.current, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.position, &position, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
        // Opens the cell this token is about to fill, so that it can attend to itself; earlier
        // cells stay open from previous steps.
        mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t step_start = ggml_time_us();
        const int64_t step_cpu_start = thread_cpu_us();
        if (compute_graph(session.sched, g.graph, "moonshine prompt") != GGML_STATUS_SUCCESS) {
            log(MURMEX_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
            return MURMEX_STATUS_BACKEND_ERROR;
        }
        threads.record(ggml_time_us() - step_start, thread_cpu_us() - step_cpu_start);
        set_positions(session.kv, ++n_past);
        ggml_backend_tensor_get(g.argmax, &state.current, 0, sizeof(int32_t));
        if (take_token(state)) {
            return MURMEX_STATUS_OK;
        }
    }
    return MURMEX_STATUS_OK;
}

murmex_status decode_step(DecodeState & state, int & n_past, int32_t token, bool first,
                          const char * dump_name) {
    MoonshineSession & session = state.session;
    const MoonshineModel & model = state.model;
    if (!reset_compute_context(session, step_context_bytes)) {
        log(MURMEX_LOG_ERROR, "moonshine run: compute context allocation failed (step) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const DecoderGraph g = build_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                               1, n_past, session.t_enc, !first, session.decoder_flash);
    if (g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine run: step graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const int32_t position = n_past;
    ggml_backend_tensor_set(g.tokens, &token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, &position, 0, sizeof(int32_t));
    if (compute_graph(session.sched, g.graph, "moonshine step") != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    if (first) {
        dump_first_step(g);
    } else if (dump_name != nullptr) {
        dump_tensor(dump_name, g.output, "decoder.logits_raw.gen");
    }
    // If the graph carries no argmax node, its output is copied to the host and searched there;
    // ne[0] is the length of one row, the vocabulary size.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &state.current, 0, sizeof(int32_t));
    } else {
        std::vector<float> logprobs(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, logprobs.data(), 0, logprobs.size() * sizeof(float));
        state.current = host_argmax_last_row(logprobs, g.output->ne[0]);
    }
    set_positions(session.kv, ++n_past);
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status run(murmex_session * base, const float * samples, int n_samples, const murmex_run_params &) {
    if (base == nullptr || samples == nullptr || n_samples <= 0 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<MoonshineSession *>(base);
    const auto & model = *static_cast<const MoonshineModel *>(session.model);
    if (model.selection.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    session.clear_results();
    session.mel_us = session.encode_us = session.decode_us = 0;
    const int64_t start = ggml_time_us();
    const int kv_type = session.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const HParams & hp = model.hparams;
    const int cap = hp.max_position_embeddings;
    const int budget = generation_budget(hp, n_samples);

    int64_t compute_us = 0;
    murmex_status status =
        encode_utterance(session, samples, n_samples, EncodeCaller::single_run, compute_us);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    // A cache whose cross length matches this utterance is kept and only rewound; old
    // self-attention rows get overwritten as n_past grows again. Any other length needs a new
    // cache, as its cross part is sized by t_enc.
    if (session.kv.ctx != nullptr && session.kv.n_cross == session.t_enc) {
        set_positions(session.kv, 0);
        session.kv.cross_ready = false;
    } else {
        kv_cache_free(session.kv);
        const parts::Heads heads = parts::decoder_heads(hp);
        if (!kv_cache_init(session.kv, model.selection.primary, cap > 0 ? cap : 512, session.t_enc,
                           hp.dec_d_model, hp.dec_n_layers, kv_type,
                           heads.n * parts::cross_head_width(heads))) {
            log(MURMEX_LOG_ERROR, "moonshine run: KV cache allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    if ((status = fill_cross_kv(session, model)) != MURMEX_STATUS_OK) {
        return status;
    }
    // Covers cache setup and the cross fill as well as the encoder, because start was taken before
    // all of them.
    session.encode_us = ggml_time_us() - start;
    const int64_t decode_start = ggml_time_us();

    DecodeState state{session, model, {}, 0};
    int n_past = 0;
    // One step graph serves every token after the first: building and allocating a graph per token cost
    // more than the token's products on a small model. The per-step road stays for the dumps, which
    // name each step's tensors.
    const bool per_step = dump_enabled();
    set_backend_threads(session.sched, token_step_threads(session.n_threads));
    if ((status = decode_step(state, n_past, hp.decoder_start_token_id, true, nullptr)) != MURMEX_STATUS_OK) {
        return status;
    }
    const int32_t eos = hp.eos_token_id;
    // The first token skips the repetition guard, having nothing before it to repeat.
    if (state.current != eos) {
        state.tokens.push_back(state.current);
    }
    bool stopped_by_guard = false;
    if (per_step) {
        // n_past already counts the first step: with a budget of 10 this runs at most 9 more
        // times, giving at most 10 tokens.
        while (state.current != eos && n_past < budget) {
            if (abort_requested(session)) {
                return MURMEX_STATUS_ABORTED;
            }
            // At n_past 20 the step being run is the 21st, since the first ran at 0.
            const char * dump_name = n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
            if ((status = decode_step(state, n_past, state.current, false, dump_name)) != MURMEX_STATUS_OK) {
                return status;
            }
            if (take_token(state)) {
                stopped_by_guard = true;
                break;
            }
        }
    } else {
        if ((status = run_fixed_steps(state, n_past, budget)) != MURMEX_STATUS_OK) {
            return status;
        }
        stopped_by_guard = session.repetition != 0;
    }
    // Without a guard stop, a last pick other than end-of-stream means the budget or the window
    // ran out, so the text may be cut short.
    if (!stopped_by_guard && state.current != eos) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN,
            "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before "
            "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. "
            "See "
            "murmex_capabilities.max_audio_ms.",
            static_cast<int>(state.tokens.size()),
            budget_below_cap(hp, n_samples) ? "generation budget" : "position cap", budget);
        trim_repetition_at_budget(state.tokens, guard_label, MURMEX_LOG_WARN);
    }
    session.decode_us = ggml_time_us() - decode_start;
    store_text(session, model, state.tokens);
    if (session.repetition) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine
