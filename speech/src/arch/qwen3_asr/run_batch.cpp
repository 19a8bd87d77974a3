// The batched run: features of every utterance in parallel, one batched encoder graph, one batched prefill
// and the shared batched greedy decoder; the serial path runs the single-utterance run once per utterance.
#include "arch/qwen3_asr/log_fail.h"
#include "arch/qwen3_asr/model.h"

#include "core/backend_teardown.h"
#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace murmex::qwen3_asr {
namespace {

// What a prompt takes up in the window besides the hint, the context tokens and the audio.
constexpr int32_t prompt_overhead = fixed_prompt_tokens + reserved_output_tokens;

// State of one run_batch call. The vectors sized by the constructor have one entry per utterance,
// in the caller's order. A dropped utterance keeps its slot with valid at 0, so an index means the
// same thing in these vectors, in the graphs' batch dimension and in the results. status starts as
// invalid argument, which is what an utterance reports when it is dropped without a more specific
// cause.
struct Batch {
    explicit Batch(int n)
        : valid(n, 0), status(n, MURMEX_STATUS_INVALID_ARGUMENT), mel(n), n_frames(n, 0), n_audio(n, 0),
          encoder_out(n), prompts(n), first(n, 0), start(n, 0), tokens(n) {}
    // Bytes and not vector<bool>: the parallel feature pass writes neighbouring elements from
    // different threads, and packed bits would make those writes collide.
    std::vector<uint8_t> valid;
    std::vector<int32_t> status;
    std::vector<std::vector<float>> mel;
    std::vector<int32_t> n_frames;
    std::vector<int32_t> n_audio;
    std::vector<std::vector<float>> encoder_out;
    std::vector<std::vector<int32_t>> prompts;
    // The token that prefill picked for each utterance; start below is the cache row where its
    // decoding begins.
    std::vector<int32_t> first;
    std::vector<int32_t> start;
    std::vector<std::vector<int32_t>> tokens;
    // Not sized by the constructor. The decoder receives it as an output, and the result loop
    // checks its size before reading.
    std::vector<uint8_t> reasons;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    // Wall time from the geometry to the end of the readback; encode_us is the graph compute
    // within it.
    int64_t encode_phase_us = 0;
    int64_t prefill_phase_us = 0;
    int64_t loop_us = 0;
    int64_t steps = 0;
};

// Follows the type of the tensor, so the caller can prepare the mask in single precision for
// either attention variant. The number of elements written comes from the vector, which must
// therefore match the tensor.
void upload_mask(ggml_tensor * t, const std::vector<float> & values) {
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
}

// Used when no utterance is left to decode: the caller still gets one record per utterance, in
// order, each with the status under which it was dropped.
void append_empty(QwenAsrSession & s, const Batch & b) {
    for (int32_t status : b.status) {
        UtteranceResult record;
        record.status = status;
        s.batch_results.push_back(std::move(record));
    }
}

// Fills the features, n_audio and encoder_out of each usable utterance. One that cannot be encoded
// is merely marked invalid, while an error return means that the shared graph failed and ends the
// whole batch.
murmex_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * samples,
                                 const int * counts, int n, Batch & b) {
    const QwenAsrHParams & hp = m.hparams;
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8);
    int64_t start = ggml_time_us();
    // The threads are spent across utterances, so each frontend call gets just one. A callback
    // writes only to slot i, but the frontend is shared and has to tolerate concurrent calls. The
    // callback returns true after a failure as well; the failure shows in valid staying 0.
    parallel_for(n, threads, [&](int i) {
        int32_t mels = 0;
        if (samples[i] != nullptr && counts[i] > 0 &&
            m.frontend->compute(samples[i], static_cast<uint64_t>(counts[i]), b.mel[static_cast<size_t>(i)],
                                &mels, &b.n_frames[static_cast<size_t>(i)], 1, 0) == MURMEX_STATUS_OK) {
            b.valid[static_cast<size_t>(i)] = 1;
        }
        return true;
    });
    b.mel_us += ggml_time_us() - start;
    const int64_t phase_start = ggml_time_us();
    std::vector<EncoderGeometry> geometry(static_cast<size_t>(n));
    int32_t max_chunks = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (!b.valid[i]) {
            continue;
        }
        geometry[i] = encoder_geometry(b.n_frames[i], hp);
        // An utterance dropped here keeps its initial status, and its geometry does not count
        // towards max_chunks.
        if (geometry[i].n_chunks < 1) {
            b.valid[i] = 0;
            continue;
        }
        b.n_audio[i] = geometry[i].valid_tokens;
        max_chunks = std::max(max_chunks, geometry[i].n_chunks);
    }
    // Nothing is usable. Returning OK lets run_batch go on to hand out the statuses of the
    // individual utterances.
    if (max_chunks == 0) {
        return MURMEX_STATUS_OK;
    }
    if (reset_compute_ctx(s, 16) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const ggml_type mask_type = s.flash_encoder ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The graph has n slots of max_chunks chunks, invalid utterances included. Lengths of 2, 5 and
    // 3 chunks are all padded to 5, so one long recording raises the cost of the whole batch.
    const EncoderGraph g =
        build_encoder_graph_batched(s.compute_ctx, m.weights, hp, max_chunks, n, mask_type);
    if (g.graph == nullptr || g.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = ensure_scheduler(s, m, "qwen3_asr run_batch"); st != MURMEX_STATUS_OK) {
        return st;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t chunk_frames = static_cast<size_t>(2 * hp.enc_n_window);
    const size_t chunk_floats = chunk_frames * static_cast<size_t>(hp.enc_num_mel_bins);
    const size_t per_utterance = chunk_floats * static_cast<size_t>(max_chunks);
    // Slot i begins at i * per_utterance. The chunks beyond an utterance's own, and the whole slot
    // of an invalid one, keep the zeros written here.
    std::vector<float> chunks(per_utterance * static_cast<size_t>(n), 0.0f);
    const auto length = static_cast<size_t>(g.tokens_per_utterance);
    // One square mask per slot, blocked until fill_window_row opens parts of it. Three slots of
    // 200 tokens take 120000 floats, and row 3 of slot 1 begins at (200 + 3) * 200 = 40600.
    std::vector<float> mask(length * length * static_cast<size_t>(n), -INFINITY);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (b.valid[i]) {
            pack_mel_chunks(b.mel[i].data(), hp.num_mels, b.n_frames[i], geometry[i],
                            chunks.data() + i * per_utterance);
        }
        // An invalid slot gets one open token instead of none, because a softmax over a fully
        // blocked row gives NaN. For a valid one the limit is its own n_audio, not the padded
        // length.
        const int32_t open = b.valid[i] ? b.n_audio[i] : 1;
        const int32_t window = b.valid[i] ? attention_window_tokens(geometry[i], hp) : 1;
        for (size_t r = 0; r < length; ++r) {
            fill_window_row(mask.data() + (i * length + r) * length, static_cast<int32_t>(length), open,
                            static_cast<int32_t>(r), window);
        }
    }
    ggml_backend_tensor_set(g.mel_in, chunks.data(), 0, ggml_nbytes(g.mel_in));
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.per_chunk_tokens, 10000.0);
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, ggml_nbytes(g.pos_in));
    upload_mask(g.mask_in, mask);
    set_backend_threads(s.sched, s.n_threads);
    start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    b.encode_us += ggml_time_us() - start;
    const size_t width = static_cast<size_t>(hp.enc_output_dim);
    std::vector<float> out(width * length * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
    // The readback contains the padding too. Each slot starts at i * width * length, and only its
    // first n_audio rows are kept, so encoder_out has the same layout as after a single run.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (b.valid[i]) {
            const float * first = out.data() + i * width * length;
            b.encoder_out[i].assign(first, first + width * static_cast<size_t>(b.n_audio[i]));
        }
    }
    b.encode_phase_us += ggml_time_us() - phase_start;
    return MURMEX_STATUS_OK;
}

// Writes the prompts into the batched cache from row 0 and leaves the first output token of each
// utterance in b.first. It needs prompts and encoder_out filled and a cache of at least t_max
// rows. A single placeholder_start serves all utterances, so the audio has to begin at the same
// index in every prompt.
murmex_status prefill_batched(QwenAsrSession & s, const QwenAsrModel & m, int n, int32_t placeholder_start,
                              Batch & b) {
    const QwenAsrHParams & hp = m.hparams;
    int32_t t_max = 0;
    int32_t a_max = 1;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (b.valid[i]) {
            t_max = std::max(t_max, static_cast<int32_t>(b.prompts[i].size()));
            a_max = std::max(a_max, b.n_audio[i]);
        }
    }
    if (t_max == 0) {
        return MURMEX_STATUS_OK;
    }
    if (reset_compute_ctx(s, 32) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const BatchedPrefillGraph g = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.batch_kv, t_max,
                                                              a_max, n, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t rows = static_cast<size_t>(t_max);
    const size_t hidden = static_cast<size_t>(hp.dec_hidden);
    // Prompts are padded on the right with id 0 up to t_max, so each begins at row 0 of its slot.
    std::vector<int32_t> ids(rows * static_cast<size_t>(n), 0);
    std::vector<float> dense(hidden * rows * static_cast<size_t>(n), 0.0f);
    // keep and dense complement each other: a text row has keep 1 and a zero vector, an audio row
    // has keep 0 and the encoder's vector. This lets audio of different lengths share one graph.
    // With 300 rows per slot and the audio at 9, the first audio row of slot 1 is 309.
    std::vector<float> keep(rows * static_cast<size_t>(n), 1.0f);
    std::vector<int32_t> positions(rows * static_cast<size_t>(n));
    std::vector<int64_t> kv_idx(rows * static_cast<size_t>(n));
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        // Done before the valid check, because the graph covers invalid slots too and needs row
        // indices in range for them.
        for (size_t r = 0; r < rows; ++r) {
            positions[i * rows + r] = static_cast<int32_t>(r);
            kv_idx[i * rows + r] = static_cast<int64_t>(r);
        }
        if (!b.valid[i]) {
            continue;
        }
        std::copy(b.prompts[i].begin(), b.prompts[i].end(),
                  ids.begin() + static_cast<std::ptrdiff_t>(i * rows));
        const size_t p = static_cast<size_t>(placeholder_start);
        for (size_t a = 0; a < static_cast<size_t>(b.n_audio[i]); ++a) {
            keep[i * rows + p + a] = 0.0f;
            // Source and target both advance by dec_hidden, although encoder_out was stored in
            // rows of enc_output_dim; the copy relies on the two being equal.
            std::copy_n(b.encoder_out[i].begin() + static_cast<std::ptrdiff_t>(a * hidden), hidden,
                        dense.begin() + static_cast<std::ptrdiff_t>((i * rows + p + a) * hidden));
        }
        // Points to the last real prompt token, not the last padded row. Prompts of 280 and 300
        // tokens give 279 and 299; row 299 for both would predict the shorter one's first token
        // from padding.
        last[i] = static_cast<int32_t>(b.prompts[i].size()) - 1;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // One causal mask serves all slots. Padding follows the prompt and a causal row cannot see
    // later rows, so padding does not affect the row that last_idx selects.
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(t_max);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Invalid slots receive a value as well; run_batch ignores it by checking valid.
    ggml_backend_tensor_get(g.argmax, b.first.data(), 0, b.first.size() * sizeof(int32_t));
    return MURMEX_STATUS_OK;
}

} // namespace

// Sends each utterance through run(), which works out context tokens, prompt and cache size for
// that audio alone. The callback captures by reference, which is fine because it is used only
// within this call.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const std::function<murmex_status(const float *, int)> one = [&](const float * x, int count) {
        return run(session, x, count, params);
    };
    return run_batch_serially(*session, samples, n_samples, n, one);
}

// A bad utterance ends up as the status of its own record, whereas a failed graph, cache or
// language lookup ends the call before the batched path has appended a record. Where the shared
// shape does not suit the input, the work goes to the serial path.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 ||
        session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<QwenAsrSession &>(*session);
    const auto & m = static_cast<const QwenAsrModel &>(*s.model);
    if (m.primary_backend == nullptr || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Tensors are dumped only in the single-utterance code, so dumping needs the serial path, and
    // a single utterance has nothing to share a graph with. The batched path also requires flash
    // attention in the decoder.
    if (!s.flash_decoder || n == 1 || dump_enabled()) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    dump_init();
    const QwenAsrHParams & hp = m.hparams;
    std::vector<int32_t> hint;
    const bool hinted = params.language != nullptr && params.language[0] != '\0';
    // The hint belongs to the whole batch, so an unusable language fails the call and not single
    // utterances, and does so before any features are computed.
    if (hinted && language_hint_tokens(m.vocab, params.language, hint) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const auto n_hint = static_cast<int32_t>(hint.size());
    const int32_t context = run_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> context_tokens;
    // The audio lengths are not known yet, so this budget is only an upper bound, which the loop
    // below tightens by each utterance's n_audio. On failure the serial path lets run() decide
    // with its own budget per utterance.
    if (context_prompt_tokens(m.vocab, &params, std::max(context - prompt_overhead - n_hint, 0),
                              context_tokens) != MURMEX_STATUS_OK) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    Batch b(n);
    if (const murmex_status st = encode_all_batched(s, m, samples, n_samples, n, b); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t prefill_start = ggml_time_us();
    int32_t t_max = 0;
    int32_t a_max = 0;
    int32_t placeholder_start = 0;
    const auto n_context = static_cast<int32_t>(context_tokens.size());
    for (int i = 0; i < n; ++i) {
        const auto u = static_cast<size_t>(i);
        if (!b.valid[u]) {
            continue;
        }
        // All prompts share the context tokens, so a single utterance without room for them moves
        // the whole batch to the serial path and the batched encoder output goes unused. If a
        // window of 2048 leaves 1748 after overhead and hint, 1700 audio tokens leave 48, and 60
        // context tokens do not fit.
        if (std::max(context - prompt_overhead - n_hint - b.n_audio[u], 0) < n_context) {
            // The scheduler planned for the batched encoder graph crashes the single encoder's allocation
            // in ggml's graph allocator; the serial runs start from a fresh one.
            free_scheduler(s.sched, s.compute_ctx);
            return run_batch_serial(session, samples, n_samples, n, params);
        }
        std::vector<int64_t> placeholders;
        build_prompt(hp, m.chat_ids, b.n_audio[u], context_tokens, hinted ? &hint : nullptr, b.prompts[u],
                     placeholders);
        // Later passes are expected to store the same value again: chat ids, context and hint are
        // common to the batch, and prefill_batched uses this one index for every slot.
        placeholder_start = placeholders.empty() ? 0 : static_cast<int32_t>(placeholders.front());
        const auto t_i = static_cast<int32_t>(b.prompts[u].size());
        if (int64_t{t_i} + reserved_output_tokens > context) {
            log(MURMEX_LOG_ERROR,
                "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                "exceed "
                "the %d-token context. See murmex_capabilities.max_audio_ms.",
                i, b.n_audio[u], t_i - b.n_audio[u], context);
            // Only this utterance is dropped. The continue skips the maxima below, so its length
            // widens neither the budget nor the cache of the others.
            b.valid[u] = 0;
            b.status[u] = MURMEX_STATUS_INPUT_TOO_LONG;
            continue;
        }
        t_max = std::max(t_max, t_i);
        a_max = std::max(a_max, b.n_audio[u]);
    }
    // Reached when features, geometry or length ruled out every utterance. The call still returns
    // OK, and the causes are in the records.
    if (std::none_of(b.valid.begin(), b.valid.end(), [](uint8_t v) { return v != 0; })) {
        append_empty(s, b);
        return MURMEX_STATUS_OK;
    }
    // One budget and one cache width serve all slots, so both are taken from the longest audio and
    // prompt. With t_max at 300 and max_new at 200, every slot asks for 500 rows, a short
    // utterance included.
    const int32_t max_new = generation_budget(m.ms_per_audio_token, a_max, context, t_max);
    const int32_t n_kv = kv_window(int64_t{t_max} + max_new, context);
    if (const murmex_status st =
            causal_lm::prepare_batched_cache(s.batch_kv, s.batch_kv_n, s.batch_kv_window, m.primary_backend,
                                             n, n_kv, kv_geometry(m, s.kv_type), "qwen3_asr");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = prefill_batched(s, m, n, placeholder_start, b); st != MURMEX_STATUS_OK) {
        return st;
    }
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (b.valid[i]) {
            // Decoding begins at the utterance's own prompt length and not at t_max. With a prompt
            // of 280 padded to 300, the first generated token belongs in row 280, which prefill
            // had filled with padding.
            b.start[i] = static_cast<int32_t>(b.prompts[i].size());
            b.tokens[i] = {b.first[i]};
        }
    }
    b.prefill_phase_us = ggml_time_us() - prefill_start;
    // Ends the life of the prefill graph's tensors; the first tokens were copied to the host
    // before this.
    if (reset_compute_ctx(s, 16) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph step =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.batch_kv, n_kv, n, s.flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, step.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Connects the inputs and the argmax of this step graph to the decoder, which knows them only
    // through these handles.
    EncDecStepIO io;
    io.tokens = step.token_id;
    io.positions = step.position;
    io.kv_rows = step.kv_idx;
    io.kv_mask = step.mask;
    io.next_tokens = step.argmax;
    io.graph = step.graph;
    const causal_lm::PrefillState state{b.valid, b.first, b.start};
    causal_lm::DecodeStats stats;
    if (const murmex_status st = causal_lm::batched_greedy_decode(s, s.sched, io, n, n_kv, m.eos_id, max_new,
                                                                  state, b.tokens, &stats, &b.reasons);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    b.loop_us = stats.elapsed_us;
    b.steps = stats.steps;
    // Number of valid utterances, kept at one or more because the times below are divided by it.
    const auto v = static_cast<int64_t>(std::max<size_t>(
        static_cast<size_t>(std::count_if(b.valid.begin(), b.valid.end(), [](uint8_t x) { return x != 0; })),
        1));
    // One record per slot in input order; an invalid utterance gets its status and no text.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        UtteranceResult record;
        record.status = b.status[i];
        if (b.valid[i]) {
            finalize_utterance(record, m, b.tokens[i], hinted ? &hint : nullptr, n_samples[i]);
            // A missing entry counts as a normal end of stream.
            const uint8_t reason = i < b.reasons.size() ? b.reasons[i] : end_by_eos;
            record.status = reason == end_by_budget       ? MURMEX_STATUS_OUTPUT_TRUNCATED
                            : reason == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                          : MURMEX_STATUS_OK;
            // The session flag speaks for the batch as a whole: a single utterance stopped by
            // budget or repetition sets it.
            if (reason != end_by_eos) {
                s.truncated = 1;
            }
            // Work done for the batch together cannot be timed per utterance, so each valid one is
            // given an equal part: 900 us over 3 utterances is 300 each, however long they are.
            record.mel_us = b.mel_us / v;
            record.encode_us = b.encode_us / v;
            record.decode_us = b.loop_us / v;
        }
        s.batch_results.push_back(std::move(record));
    }
    if (env_flag("MURMEX_PERF_DEBUG")) {
        // enc_pass also contains the graph build, the uploads and the readback, so it can exceed
        // the sum of the two figures in its parentheses.
        log(MURMEX_LOG_DEBUG,
            "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n"
            "  enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n"
            "  prefill_pass=%.1fms (1 batched graph: build/sched/compute/readback)\n"
            "  step_loop=%.1fms (%.2fms/step)",
            n, static_cast<int>(v), n_kv, static_cast<int>(b.steps), static_cast<int>(v),
            (b.mel_us + b.encode_phase_us) / 1000.0, b.mel_us / 1000.0, b.encode_us / 1000.0,
            b.prefill_phase_us / 1000.0, b.loop_us / 1000.0,
            b.steps > 0 ? b.loop_us / 1000.0 / b.steps : 0.0);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::qwen3_asr
