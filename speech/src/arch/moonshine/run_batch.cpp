/*
 * Transcribes several utterances together: each is encoded on its own, the outputs are padded to
 * the longest one, and a single batched greedy decode then serves them all. Per-utterance data is
 * indexed by input position, so an unusable utterance keeps its slot, marked not valid, and gets
 * an invalid-argument result in its place. Cache, cross fill and cross mask all depend on the
 * longest frame count, so encoding must be finished first. Cases the batched road does not take go
 * through run one by one.
 */
#include "arch/moonshine/encode.h"
#include "arch/moonshine/graph_parts.h"
#include "arch/moonshine/result.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batched_greedy.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmex::moonshine {
namespace {

constexpr size_t batch_context_bytes = 8388608;
constexpr size_t batch_step_context_bytes = 16777216;

bool batch_abort_requested(MoonshineSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Encoder results gathered before any decoding. The three vectors have one entry per input; t_max,
// encode_us and n_valid cover only the utterances that encoded successfully.
struct Encoded {
    std::vector<uint8_t> valid;
    std::vector<std::vector<float>> outputs;
    std::vector<int32_t> frames;
    int32_t t_max = 0;
    int64_t encode_us = 0;
    int n_valid = 0;
};

// A null, empty or failing utterance is skipped and leaves its valid flag 0, so one bad input does
// not fail the batch. An abort is the only thing that ends the loop early.
murmex_status encode_all(MoonshineSession & session, const float * const * samples, const int * counts, int n,
                         Encoded & e) {
    e.valid.assign(static_cast<size_t>(n), 0);
    e.outputs.assign(static_cast<size_t>(n), {});
    e.frames.assign(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; ++j) {
        if (batch_abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        if (samples[j] == nullptr || counts[j] < 1) {
            continue;
        }
        int64_t compute_us = 0;
        if (encode_utterance(session, samples[j], counts[j], EncodeCaller::batch_run, compute_us) !=
            MURMEX_STATUS_OK) {
            continue;
        }
        e.encode_us += compute_us;
        const auto slot = static_cast<size_t>(j);
        // Copied out because the session holds just one encoder output, which the next utterance
        // replaces.
        e.outputs[slot] = session.encoder_out;
        e.frames[slot] = session.t_enc;
        e.valid[slot] = 1;
        e.t_max = std::max(e.t_max, session.t_enc);
        ++e.n_valid;
    }
    return MURMEX_STATUS_OK;
}

// Keeps the cache only if batch size, cross length and self length all match, zeroing its contents
// first; any difference means freeing it and allocating anew.
murmex_status prepare_cache(MoonshineSession & session, const MoonshineModel & model, int n, int t_max,
                            int n_kv) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == n_kv) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    kv_cache_free(kv);
    const int type = session.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const parts::Heads heads = parts::decoder_heads(model.hparams);
    if (!kv_cache_init_batched(kv, model.selection.primary, n_kv, t_max, model.hparams.dec_d_model,
                               model.hparams.dec_n_layers, type, n,
                               heads.n * parts::cross_head_width(heads))) {
        log(MURMEX_LOG_ERROR, "moonshine run_batch: batched KV cache allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

murmex_status batch_fill_cross_kv(MoonshineSession & session, const MoonshineModel & model, const Encoded & e,
                            int n) {
    if (!reset_compute_context(session, batch_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const CrossKvGraph g = build_cross_kv_graph_batched(session.compute_ctx, model.weights, model.hparams,
                                                        session.kv, e.t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine run_batch: cross_kv graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Each utterance gets a block of t_max frames, and shorter ones leave zeros behind their own,
    // which the cross mask built in run_batch hides. With t_max 100 and a model width of 288 a
    // block is 28800 floats, so slot 2 starts at 57600.
    const size_t block = static_cast<size_t>(e.t_max) * static_cast<size_t>(model.hparams.dec_d_model);
    std::vector<float> host(block * static_cast<size_t>(n), 0.0f);
    for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
        if (e.valid[j]) {
            std::copy(e.outputs[j].begin(), e.outputs[j].end(),
                      host.begin() + static_cast<ptrdiff_t>(j * block));
        }
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

UtteranceResult invalid_result() {
    UtteranceResult r;
    r.status = MURMEX_STATUS_INVALID_ARGUMENT;
    return r;
}

} // namespace

murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<MoonshineSession *>(base);
    const auto & model = *static_cast<const MoonshineModel *>(session.model);
    if (model.selection.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The serial road also serves single inputs and dump runs. dump_init is evaluated only when
    // the two earlier tests are false; on the serial road run calls it itself.
    if (!uses_device_roads(model) || n == 1 || dump_init()) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    const HParams & hp = model.hparams;
    const int cap = hp.max_position_embeddings;

    Encoded e;
    if (const murmex_status status = encode_all(session, samples, n_samples, n, e);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // No utterance could be encoded, so there is nothing to decode: each input still gets its
    // result, and the call as a whole succeeds.
    if (e.t_max < 1) {
        for (int j = 0; j < n; ++j) {
            session.batch_results.push_back(invalid_result());
        }
        return MURMEX_STATUS_OK;
    }
    // Smallest power of two from 64 up that holds cap cells: 194 gives 256, 512 stays 512.
    int n_kv = 64;
    while (n_kv < cap) {
        n_kv *= 2;
    }
    murmex_status status = prepare_cache(session, model, n, e.t_max, n_kv);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    // The cross fill counts as decode time here, whereas run adds it to the encode time.
    const int64_t decode_start = ggml_time_us();
    if ((status = batch_fill_cross_kv(session, model, e, n)) != MURMEX_STATUS_OK) {
        return status;
    }

    // One row of t_max entries per utterance: zero for its real frames, minus infinity for the
    // padding. With t_max 5 and 3 frames the row is 0, 0, 0, -inf, -inf. A slot that is not valid
    // keeps one open frame, as a softmax over nothing but minus infinity gives NaN.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(e.t_max) * static_cast<size_t>(n),
                                        ggml_fp32_to_fp16(-INFINITY));
    for (int j = 0; j < n; ++j) {
        const auto slot = static_cast<size_t>(j);
        const int open = e.valid[slot] ? std::min(e.t_max, e.frames[slot]) : 1;
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(slot * static_cast<size_t>(e.t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
    }

    // Handed to the greedy decoder as its way to get a graph for a given window. Each call resets
    // the compute context, so tensors from an earlier call must not be used after it. It captures
    // locals by reference and is good only while run_batch is running.
    const StepFunction step = [&](int window, EncDecStepIO & io) -> murmex_status {
        if (!reset_compute_context(session, batch_step_context_bytes)) {
            log(MURMEX_LOG_ERROR,
                "moonshine run_batch: compute context allocation failed (step) — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        const BatchedStepGraph g = build_step_graph_batched(session.compute_ctx, model.weights, hp,
                                                            session.kv, window, e.t_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            log(MURMEX_LOG_ERROR, "moonshine run_batch: step graph allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        // A new graph has new input memory, so the cross mask has to be uploaded again for each
        // one; the other inputs are passed on through io.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = {g.tokens, g.positions, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return MURMEX_STATUS_OK;
    };
    const int32_t prompt[] = {hp.decoder_start_token_id};
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    status = batched_greedy_decode(session, session.sched, step, prompt, n_kv, cap, n_kv, hp.eos_token_id, n,
                                   e.valid, tokens, nullptr, &reasons);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    // One decode serves the whole batch up to the cap; each utterance keeps what its own audio allows.
    for (int j = 0; j < n; ++j) {
        const auto slot = static_cast<size_t>(j);
        const auto budget = static_cast<size_t>(generation_budget(hp, n_samples[j]));
        // For example, 80 tokens against a budget of 50 are cut to 50, and the shortened list goes
        // through the repetition check for budget stops. An ending already put down to repetition
        // keeps that reason instead of becoming a budget stop.
        if (e.valid[slot] && tokens[slot].size() > budget) {
            tokens[slot].resize(budget);
            trim_repetition_at_budget(tokens[slot], "moonshine run_batch", MURMEX_LOG_WARN);
            if (reasons[slot] != end_by_repetition) {
                reasons[slot] = end_by_budget;
            }
        }
    }
    // Any nonzero reason counts as stopped, so the value 0 has to stay reserved for a normal end.
    const int n_stopped =
        static_cast<int>(std::count_if(reasons.begin(), reasons.end(), [](uint8_t r) { return r != 0; }));
    if (n_stopped > 0) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or "
            "began "
            "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
            "short "
            "utterances. See murmex_capabilities.max_audio_ms.",
            n_stopped, n, cap);
    }
    const int64_t decode_us = ggml_time_us() - decode_start;
    // Batch times are shared out equally among the valid utterances: 400 ms of encoding over 4 of
    // them reports 100 ms each.
    const int divisor = std::max(1, e.n_valid);
    for (int j = 0; j < n; ++j) {
        const auto slot = static_cast<size_t>(j);
        // Results are pushed in input order, one per input, so an unusable utterance still needs
        // its entry to keep later ones in step.
        if (!e.valid[slot]) {
            session.batch_results.push_back(invalid_result());
            continue;
        }
        UtteranceResult r;
        DecodedText decoded = decode_text(model, tokens[slot]);
        SegmentResult segment;
        segment.text = decoded.text;
        r.segments.push_back(std::move(segment));
        r.text = std::move(decoded.text);
        r.raw_text = std::move(decoded.raw);
        r.has_result = 1;
        r.status = reasons[slot] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                   : reasons[slot] == end_by_budget   ? MURMEX_STATUS_OUTPUT_TRUNCATED
                                                      : MURMEX_STATUS_OK;
        r.encode_us = e.encode_us / divisor;
        r.decode_us = decode_us / divisor;
        session.batch_results.push_back(std::move(r));
    }
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log(MURMEX_LOG_DEBUG,
            "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
            "(batched)",
            n, e.t_max, n_kv, static_cast<double>(e.encode_us) / 1000.0, n,
            static_cast<double>(decode_us) / 1000.0);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine
