/*
 * Transcribes one complete recording and holds the greedy decoding loop, which has a stream flag
 * as well. run pads the samples, encodes and adapts them, prepares the cache, fills its
 * cross-attention part and calls decode, which feeds each chosen token back in until
 * end-of-stream, a repetition or the budget. The session carries the state between these steps:
 * compute context, scheduler, cache, timings and result. The order is fixed, since ensure_kv_cache
 * clears cross_ready, fill_cross_kv sets it and decode refuses to start without it.
 */
#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/encoder.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <cstdio>
#include <vector>

namespace murmex::moonshine_streaming {
namespace {

// Room for tensor and graph descriptions; the tensor data itself is placed by the scheduler,
// because the compute context does not allocate.
constexpr size_t cross_context_bytes = size_t{4} << 20;
constexpr size_t step_context_bytes = size_t{4} << 20;
constexpr const char * guard_label = "moonshine_streaming run";

// State carried from one decoder step to the next. decode_step leaves the chosen token and the
// next position here, and decode passes them back in.
struct Pass {
    MoonshineStreamingSession & session;
    const MoonshineStreamingModel & model;
    int t_enc = 0;
    bool dump = false;
    int n_past = 0;
    int32_t token = 0;
};

// Dumps the intermediate tensors of the first step, choosing blocks by the same rule as the
// encoder so both sides show the same relative depths.
void dump_first_step(const DecoderGraph & g, int n_layers) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        if (!dump_block_selected(static_cast<int>(i), n_layers)) {
            continue;
        }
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

// Runs the decoder on one token at position n_past and picks the likeliest next one. The graph is
// built afresh for each token, and what came before reaches it through the cache.
murmex_status decode_step(Pass & pass, int n_past, int32_t token, bool dump, const char * dump_name) {
    MoonshineStreamingSession & session = pass.session;
    const MoonshineStreamingModel & model = pass.model;
    // This replaces the context of the previous step, so no tensor pointer from an earlier graph
    // may be kept beyond this call.
    if (!reset_compute_context(session, step_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const DecoderGraph g = build_decoder_graph(session.compute_ctx, model.weights, model.hparams, session.kv,
                                               1, n_past, pass.t_enc, !dump, session.decoder_flash);
    if (g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Drops the allocation of the previous graph, whose tensors went with the old context, before
    // the new one is placed.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decode: step graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The cache length doubles as the position of the new token, so the two cannot drift apart.
    const int32_t position = n_past;
    ggml_backend_tensor_set(g.tokens, &token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, &position, 0, sizeof(int32_t));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // pass.dump covers the whole decode, while dump marks the step whose intermediate tensors are
    // wanted.
    if (pass.dump) {
        if (dump) {
            dump_first_step(g, model.hparams.dec_n_layers);
        } else if (dump_name != nullptr && dump_enabled()) {
            dump_tensor(dump_name, g.output, "decoder.logits_raw.gen");
        }
    }
    // When the graph computes the argmax itself, a single id is copied back instead of a row as
    // long as the vocabulary.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &pass.token, 0, sizeof(int32_t));
    } else {
        std::vector<float> values(static_cast<size_t>(ggml_nelements(g.output)));
        ggml_backend_tensor_get(g.output, values.data(), 0, values.size() * sizeof(float));
        const int64_t vocab = g.output->ne[0];
        // Takes the last vocabulary-sized row, that of the newest position, should the output hold
        // several.
        const float * row = values.data() + values.size() - static_cast<size_t>(vocab);
        int32_t best = 0;
        for (int64_t i = 1; i < vocab; ++i) {
            // The strict comparison settles ties for the lower id: 0.1, 0.7, 0.7 picks index 1.
            if (row[i] > row[best]) {
                best = static_cast<int32_t>(i);
            }
        }
        pass.token = best;
    }
    // The cache advances after the compute and readback are done; a step that fails earlier leaves
    // the count where it was.
    session.kv.n_past = session.kv.n_past_copy = n_past + 1;
    pass.n_past = n_past + 1;
    return MURMEX_STATUS_OK;
}

// Appends to the session's tokens and segments, and gives the segment a first_token of 0, so the
// lists must have been cleared before. With no tokens it returns without setting has_result.
void store_result(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                  const std::vector<int32_t> & tokens) {
    if (tokens.empty()) {
        return;
    }
    for (const int32_t id : tokens) {
        TokenResult t;
        t.id = id;
        t.text = model.vocab.decode(&id, 1);
        t.word_index = -1;
        session.tokens.push_back(std::move(t));
    }
    std::string raw = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    std::string text = raw;
    // Removes one leading space at most: " Hello" becomes "Hello", while raw_text keeps the space.
    if (!text.empty() && text.front() == ' ') {
        text.erase(0, 1);
    }
    SegmentResult segment;
    segment.text = text;
    segment.first_token = 0;
    segment.n_tokens = static_cast<int32_t>(tokens.size());
    session.segments.push_back(std::move(segment));
    session.text = std::move(text);
    session.raw_text = std::move(raw);
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
}

// Computes the cross-attention keys and values once per recording, so that decoder steps can read
// them from the cache. It does not create the scheduler, which must exist by now, and the cache
// must already be sized for t_enc frames.
murmex_status fill_cross_kv(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const std::vector<float> & adapted, int t_enc) {
    const int64_t start = ggml_time_us();
    if (!reset_compute_context(session, cross_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph g =
        build_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, t_enc);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The whole vector is copied, so its size must match the graph's input for t_enc frames.
    ggml_backend_tensor_set(g.adapted, adapted.data(), 0, adapted.size() * sizeof(float));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Set after a successful compute, so a failure on the way leaves decode locked.
    session.kv.cross_ready = true;
    session.decode_us += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

} // namespace

// A nonzero answer from the callback means stop. The aborted flag is set here but not cleared, and
// without a callback the work goes on.
bool abort_requested(MoonshineStreamingSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Decodes greedily from the start token and stores the text in the session. Budget end and
// repetition still return OK and are reported through the truncated and repetition flags, which
// the caller has to turn into a status. With stream set, those events are logged at debug level
// instead of as warnings.
murmex_status decode(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int t_enc,
                     bool dump, bool stream) {
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    if (!session.kv.cross_ready) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    const int64_t start = ggml_time_us();
    session.truncated = 0;
    session.repetition = 0;
    const int level = stream ? MURMEX_LOG_DEBUG : MURMEX_LOG_WARN;
    const HParams & hp = model.hparams;
    const int budget = generation_budget(hp, t_enc);
    const int32_t eos = hp.eos_token_id;
    Pass pass{session, model, t_enc, dump};
    std::vector<int32_t> tokens;
    // The start token is fed in but not kept, so tokens holds generated ids alone. This step runs
    // whatever the budget is.
    murmex_status status = decode_step(pass, 0, hp.decoder_start_token_id, dump, nullptr);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    bool stopped = false;
    if (pass.token != eos) {
        tokens.push_back(pass.token);
        // The first step left n_past at 1, so a budget of 3 means steps at positions 0, 1 and 2
        // and at most 3 tokens.
        while (pass.token != eos && pass.n_past < budget) {
            if (abort_requested(session)) {
                return MURMEX_STATUS_ABORTED;
            }
            const char * name = pass.n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
            if ((status = decode_step(pass, pass.n_past, pass.token, false, name)) != MURMEX_STATUS_OK) {
                return status;
            }
            if (pass.token != eos) {
                tokens.push_back(pass.token);
                // Checked after each new token so that a loop is cut as soon as the guard sees it,
                // not at the end of the budget. stopped keeps the budget message below from being
                // logged as well.
                if (trim_repetition(tokens, guard_label, level)) {
                    session.truncated = 1;
                    session.repetition = 1;
                    stopped = true;
                    break;
                }
            }
        }
        if (!stopped && pass.token != eos) {
            session.truncated = 1;
            // Tells the two limits apart for the message: the budget may be as large as the
            // position table, or have ended before it.
            const bool cap = hp.max_position_embeddings >= 1 && budget >= hp.max_position_embeddings;
            log(level,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before "
                "end-of-stream; "
                "the transcript may be incomplete. See murmex_capabilities.max_audio_ms.",
                static_cast<int>(tokens.size()), cap ? "position cap" : "generation budget", budget);
            // Comes after the message, which therefore counts the untrimmed tokens. Trimming here
            // does not set session.repetition, so the run counts as truncated.
            trim_repetition_at_budget(tokens, guard_label, level);
        }
    }
    // Added to the time fill_cross_kv has already recorded, which is why run zeroes the timers at
    // its start.
    session.decode_us += ggml_time_us() - start;
    store_result(session, model, tokens);
    return MURMEX_STATUS_OK;
}

// Runs a whole transcription on a session whose model belongs to this family, as the casts below
// assume. Results of the previous call are cleared once the arguments are accepted, so a later
// failure leaves no old text behind.
murmex_status run(murmex_session * base, const float * samples, int n_samples, const murmex_run_params &) {
    if (base == nullptr || samples == nullptr || n_samples <= 0 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<MoonshineStreamingSession *>(base);
    const auto & model = *static_cast<const MoonshineStreamingModel *>(session.model);
    if (model.selection.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    session.clear_results();
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    session.mel_us = session.encode_us = session.decode_us = 0;
    const HParams & hp = model.hparams;
    // The encoder takes whole input frames: the last partial one is padded with zeros.
    const int64_t fl = hp.frame_len;
    // Rounds up to whole input frames: 1000 samples with a frame_len of 80 give 1079 / 80 * 80 =
    // 1040. The graph builder refuses a length that is not a multiple.
    const int64_t padded = fl > 0 ? (int64_t{n_samples} + fl - 1) / fl * fl : n_samples;
    std::vector<float> pcm(static_cast<size_t>(padded), 0.0f);
    std::copy(samples, samples + n_samples, pcm.begin());
    // Every encoder frame indexes a row of the position table: a longer input cannot be encoded.
    if (encoder_frames(hp, padded) > hp.max_position_embeddings) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming run: %d encoder frames exceed the %d positions",
            encoder_frames(hp, padded), hp.max_position_embeddings);
        return MURMEX_STATUS_INPUT_TOO_LONG;
    }
    std::vector<float> frames, adapted;
    int32_t t_enc = 0;
    murmex_status status =
        encode_window(session, model, pcm.data(), static_cast<int>(padded), true, frames, t_enc);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    if (t_enc < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if ((status = run_adapter(session, model, frames.data(), t_enc, 0, true, adapted)) != MURMEX_STATUS_OK) {
        return status;
    }
    // The cache is sized by the frame count the encoder reported. This must come before
    // fill_cross_kv, as ensure_kv_cache may replace the cache and otherwise marks its cross part
    // as not ready.
    session.t_enc = t_enc;
    if ((status = ensure_kv_cache(session, model, t_enc)) != MURMEX_STATUS_OK) {
        return status;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    if ((status = fill_cross_kv(session, model, adapted, t_enc)) != MURMEX_STATUS_OK) {
        return status;
    }
    if ((status = decode(session, model, t_enc, true, false)) != MURMEX_STATUS_OK) {
        return status;
    }
    // A repetition sets truncated as well, so it is tested first to give the more exact status. In
    // both cases the text decoded so far is already in the session.
    if (session.repetition) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
