/*
 * Transcribes several utterances in one call: each is encoded and adapted alone, then all are
 * decoded together as rows of one KV cache. run_batch chooses between this road and a serial loop.
 * The batched road must encode first, because the cache is sized from the longest encoding, and
 * must fill the cross keys and values before the greedy decode reads them. Encoded carries the
 * rows between the stages, and an utterance without data keeps its row, so row i stays utterance i
 * up to session.batch_results. A failure in a stage shared by the rows ends the whole call with
 * its status.
 */
#include "arch/moonshine_streaming/batch.h"

#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/encoder.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/batched_greedy.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmex::moonshine_streaming {
namespace {

// 8 MiB for the context the cross graph is built in; the scheduler allocates the graph afterwards
// as a separate step that can fail on its own.
constexpr size_t batch_cross_context_bytes = size_t{8} << 20;
constexpr size_t batch_step_context_bytes = size_t{16} << 20;
// Upper limit on decoder positions, whatever the model offers: with max_position_embeddings of
// 4096 a row still stops at 2048.
constexpr int position_cap = 2048;

// Vectors are indexed by utterance. Where has_data is 0, adapted is empty and frames is 0; t_max
// is the longest row with data and stays 0 when there is none.
struct Encoded {
    std::vector<uint8_t> has_data;
    std::vector<std::vector<float>> adapted;
    std::vector<int32_t> frames;
    int32_t t_max = 0;
    int n_with_data = 0;
};

// Every utterance through the encoder and the adapter on its own; a failing one is left without data.
murmex_status encode_all(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                         const float * const * samples, const int * counts, int n, Encoded & e) {
    const size_t nb = static_cast<size_t>(n);
    e.has_data.assign(nb, 0);
    e.adapted.assign(nb, {});
    e.frames.assign(nb, 0);
    const int64_t frame_len = model.hparams.frame_len;
    for (size_t i = 0; i < nb; ++i) {
        // Abort is looked at between utterances, before anything has been added to batch_results.
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // The frame_len test also keeps the division below from dividing by zero.
        if (samples[i] == nullptr || counts[i] < 1 || frame_len < 1) {
            continue;
        }
        // Rounds up to whole frames, the tail being silence: with frame_len 80, 1000 samples
        // become 13 * 80 = 1040. The sum is 64-bit so that a count near the int limit cannot
        // overflow.
        const int64_t padded = (int64_t{counts[i]} + frame_len - 1) / frame_len * frame_len;
        std::vector<float> pcm(static_cast<size_t>(padded), 0.0f);
        std::copy(samples[i], samples[i] + counts[i], pcm.begin());
        std::vector<float> frames;
        int32_t t = 0;
        // The tests short-circuit, so the adapter runs only on a successful encoding whose frame
        // count fits the position table; its positions start at 0.
        if (encode_window(session, model, pcm.data(), static_cast<int>(padded), false, frames, t) !=
                MURMEX_STATUS_OK ||
            t < 1 || t > model.hparams.max_position_embeddings ||
            run_adapter(session, model, frames.data(), t, 0, false, e.adapted[i]) != MURMEX_STATUS_OK) {
            // A failed adapter may have left values behind. batch_fill_cross_kv copies every row
            // without looking at has_data, so this one has to be empty.
            e.adapted[i].clear();
            continue;
        }
        // Recorded only after both steps succeed, so a failed utterance cannot widen t_max for the
        // others.
        e.has_data[i] = 1;
        e.frames[i] = t;
        e.t_max = std::max(e.t_max, t);
        ++e.n_with_data;
    }
    return MURMEX_STATUS_OK;
}

// Leaves session.kv empty and shaped for n rows of t_max cross frames and n_ctx decoder positions,
// reusing the present buffer when those three sizes match.
murmex_status prepare_cache(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int n,
                            int t_max, int n_ctx) {
    KvCache & kv = session.kv;
    if (kv.buffer != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == n_ctx) {
        // The buffer still holds the previous batch's keys and values. Clearing cross_ready as
        // well marks the cross part as not yet filled.
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    // The old cache goes before the new one is allocated, so the two never need memory at the same
    // time.
    kv_cache_free(kv);
    const HParams & hp = model.hparams;
    // Only kv_type 2 selects half precision; every other value gives 32-bit floats.
    const int type = session.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!kv_cache_init_batched(kv, model.primary_backend, n_ctx, t_max, hp.dec_d_model, hp.dec_n_layers, type,
                               n)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    return MURMEX_STATUS_OK;
}

// Projects the adapted frames of all rows into the cross part of session.kv with one graph. Needs
// prepare_cache to have run with the same n and e.t_max.
murmex_status batch_fill_cross_kv(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const Encoded & e, int n) {
    if (!reset_compute_context(session, batch_cross_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const BatchedCrossKvGraph g = build_cross_kv_graph_batched(session.compute_ctx, model.weights,
                                                               model.hparams, session.kv, e.t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler has to drop its previous graph before it can allocate this one, and the input
    // can be uploaded only once the allocation has given it memory.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Each row takes t_max * dec_d_model floats, however short its audio: with t_max 50 and width
    // 320, row 2 starts at float 32000. The unused tail stays zero and is closed off by the cross
    // mask.
    const size_t block = static_cast<size_t>(e.t_max) * static_cast<size_t>(model.hparams.dec_d_model);
    std::vector<float> packed(block * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        std::copy(e.adapted[i].begin(), e.adapted[i].end(),
                  packed.begin() + static_cast<ptrdiff_t>(i * block));
    }
    ggml_backend_tensor_set(g.adapted, packed.data(), 0, packed.size() * sizeof(float));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming run_batch: cross_kv compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Set only after the compute succeeded, so a failed fill is not taken for a usable one.
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

// Row b attends its own frames (one frame for a row without data).
std::vector<ggml_fp16_t> cross_mask_of(const Encoded & e, int n) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(e.t_max) * static_cast<size_t>(n),
                                  ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        // A row without data keeps one open frame, since softmax over nothing but minus infinity
        // gives NaN.
        const int open = e.has_data[i] ? std::min(e.t_max, e.frames[i]) : 1;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(e.t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

// Placeholder result that keeps batch_results aligned with the input utterances.
UtteranceResult without_data() {
    UtteranceResult r;
    r.status = MURMEX_STATUS_INVALID_ARGUMENT;
    return r;
}

} // namespace

// True for any device kind other than unknown, cpu and accel; gpu_roads_on_cpu() lets those three
// batch too.
bool batches_on_device(const MoonshineStreamingModel & model) {
    const DeviceKind kind = model.selection.primary_kind;
    const bool host = kind == DeviceKind::unknown || kind == DeviceKind::cpu || kind == DeviceKind::accel;
    return !host || gpu_roads_on_cpu();
}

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
    auto & session = *static_cast<MoonshineStreamingSession *>(base);
    const auto & model = *static_cast<const MoonshineStreamingModel *>(session.model);
    if (model.selection.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // A single utterance has nothing to share a batch with, and dumping also takes the serial
    // road.
    if (!batches_on_device(model) || n == 1 || dump_enabled()) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    dump_init();
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    const HParams & hp = model.hparams;
    const int cap = std::min(hp.max_position_embeddings, position_cap);
    const int64_t start = ggml_time_us();
    Encoded e;
    if (const murmex_status status = encode_all(session, model, samples, n_samples, n, e);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    const int64_t encoded = ggml_time_us();
    // Nothing could be encoded, so there is no frame count to size a cache with. The call itself
    // succeeds and each utterance carries its own error status.
    if (e.t_max < 1) {
        for (int i = 0; i < n; ++i) {
            session.batch_results.push_back(without_data());
        }
        return MURMEX_STATUS_OK;
    }
    murmex_status status = prepare_cache(session, model, n, e.t_max, cap);
    if (status != MURMEX_STATUS_OK) {
        return status;
    }
    const int64_t decode_start = ggml_time_us();
    if ((status = batch_fill_cross_kv(session, model, e, n)) != MURMEX_STATUS_OK) {
        return status;
    }
    const std::vector<ggml_fp16_t> cross_mask = cross_mask_of(e, n);
    // The first self-attention window is 64, halved until it fits the cap: a cap of 50 gives 32.
    int window = 64;
    while (window > cap) {
        window /= 2;
    }
    int last_window = window;
    // Builds and allocates the step graph for window w and hands its input and output tensors to
    // the decode loop through io. The captured references are valid only while run_batch is
    // running.
    const StepFunction step = [&](int w, EncDecStepIO & io) -> murmex_status {
        if (!reset_compute_context(session, batch_step_context_bytes)) {
            log(MURMEX_LOG_ERROR,
                "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        const BatchedStepGraph g =
            build_step_graph_batched(session.compute_ctx, model.weights, hp, session.kv, w, e.t_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            log(MURMEX_LOG_ERROR,
                "moonshine_streaming run_batch: step graph allocation failed — out of memory.");
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        // Each build makes a new mask tensor, so the unchanged mask has to be uploaded again.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        set_backend_threads(session.sched, session.n_threads);
        io = {g.tokens, g.positions, g.kv_idx, g.self_mask, g.argmax, g.graph};
        last_window = w;
        return MURMEX_STATUS_OK;
    };
    const int32_t prompt[] = {hp.decoder_start_token_id};
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    if ((status = batched_greedy_decode(session, session.sched, step, prompt, window, cap, cap,
                                        hp.eos_token_id, n, e.has_data, tokens, nullptr, &reasons)) !=
        MURMEX_STATUS_OK) {
        return status;
    }
    const int64_t decoded = ggml_time_us();
    // Both endings mark the session truncated, but only rows that ran out of budget are counted in
    // the warning.
    const int truncated = static_cast<int>(std::count(reasons.begin(), reasons.end(), end_by_budget));
    if (truncated > 0 || std::count(reasons.begin(), reasons.end(), end_by_repetition) > 0) {
        session.truncated = 1;
    }
    if (truncated > 0) {
        log(MURMEX_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) "
            "before "
            "end-of-stream; those transcripts may be incomplete. This model is intended for short "
            "utterances. "
            "See murmex_capabilities.max_audio_ms.",
            truncated, n, cap);
    }
    // Stage times are shared evenly among rows with data: 900 ms of encoding over 3 rows is
    // reported as 300 ms each. decode_us includes filling the cross cache, as its clock starts
    // before that.
    const int64_t with_data = std::max(1, e.n_with_data);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (!e.has_data[i]) {
            session.batch_results.push_back(without_data());
            continue;
        }
        UtteranceResult r;
        r.raw_text = model.vocab.decode(tokens[i].data(), static_cast<int32_t>(tokens[i].size()));
        r.text = r.raw_text;
        // Only one leading space is removed, and raw_text keeps it.
        if (!r.text.empty() && r.text.front() == ' ') {
            r.text.erase(0, 1);
        }
        SegmentResult segment;
        segment.text = r.text;
        r.segments.push_back(std::move(segment));
        r.has_result = 1;
        // Repetition and truncation still deliver the text with has_result set; the status tells
        // the caller that decoding did not end normally.
        r.status = reasons[i] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                   : reasons[i] == end_by_budget   ? MURMEX_STATUS_OUTPUT_TRUNCATED
                                                   : MURMEX_STATUS_OK;
        r.encode_us = (encoded - start) / with_data;
        r.decode_us = (decoded - decode_start) / with_data;
        session.batch_results.push_back(std::move(r));
    }
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log(MURMEX_LOG_DEBUG,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
            "(serial x%d)  decode=%.1fms (batched)",
            n, e.t_max, last_window, cap, static_cast<double>(encoded - start) / 1000.0, n,
            static_cast<double>(decoded - decode_start) / 1000.0);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
