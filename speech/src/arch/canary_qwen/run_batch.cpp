// The batch run: features of every utterance in parallel, the encoder one utterance at a time, then one
// batched prefill and the shared batched greedy decoder over a batched KV cache. Without flash attention,
// while dumping or for one utterance, the single run goes once per utterance instead.
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/log_fail.h"
#include "arch/canary_qwen/model.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace murmex::canary_qwen {
namespace {

// Working state with one entry per utterance, at the caller's index, in every vector but
// `reasons`, which stays empty until the decoder fills it. `status` starts as invalid argument, so
// an utterance that drops out without a more exact reason reports that. `fits` marks those whose
// prompt and encoder output may be used.
struct Batch {
    explicit Batch(size_t n)
        : fits(n, 0), status(n, MURMEX_STATUS_INVALID_ARGUMENT), encoder_out(n), t_audio(n, 0), prompt(n),
          features(n), n_frames(n, 0), next_position(n, 0), last_token(n, 0), tokens(n) {}
    std::vector<uint8_t> fits;
    std::vector<int32_t> status;
    std::vector<std::vector<float>> encoder_out;
    std::vector<int32_t> t_audio;
    std::vector<std::vector<int32_t>> prompt;
    std::vector<std::vector<float>> features;
    std::vector<int32_t> n_frames;
    std::vector<int32_t> next_position;
    std::vector<int32_t> last_token;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
};

// Used when no utterance can be decoded: the caller still gets one record per input, in input
// order.
void append_status_only(CanaryQwenSession & s, const Batch & b) {
    for (int32_t status : b.status) {
        UtteranceResult record;
        record.status = status;
        s.batch_results.push_back(std::move(record));
    }
}

murmex_status prepare_batched_cache(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t batch, int32_t n_kv) {
    return causal_lm::prepare_batched_cache(s.batch_kv, s.batch_kv_batch, s.batch_kv_n_ctx, m.primary_backend,
                                            batch, n_kv, kv_geometry(m, s.kv_type), "canary_qwen");
}

// Runs all prompts in one graph, padded at the end to `t_max` rows. Utterances that do not fit
// keep their slot, so the batch index stays the caller's index from here to the results. For the
// others it sets the first token and the position where decoding goes on.
murmex_status prefill_batched(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t n, int32_t t_max,
                              int32_t a_max, Batch & b) {
    if (reset_compute_context(s, 32) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const HParams & hp = m.hparams;
    const BatchedPrefillGraph g =
        build_prefill_graph_batched(s.compute_ctx, m.tensors, hp, s.batch_kv, t_max, a_max, n, s.decoder_flash);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const auto rows = static_cast<size_t>(t_max);
    const auto hidden = static_cast<size_t>(hp.hidden_size);
    const auto un = static_cast<size_t>(n);
    const auto prefix = m.prompt_prefix.size();
    // Each utterance owns `t_max` consecutive rows, so row r of utterance i is at i * rows + r:
    // with 5 rows, row 2 of utterance 1 is entry 7. Padding keeps id 0, zero audio and a text mask
    // of 1.
    std::vector<int32_t> ids(rows * un, 0);
    std::vector<float> audio(hidden * rows * un, 0.0f);
    std::vector<float> text_mask(rows * un, 1.0f);
    std::vector<int32_t> positions(rows * un);
    std::vector<int64_t> kv_idx(rows * un);
    std::vector<int32_t> last(un, 0);
    for (size_t i = 0; i < un; ++i) {
        for (size_t r = 0; r < rows; ++r) {
            positions[i * rows + r] = static_cast<int32_t>(r);
            kv_idx[i * rows + r] = static_cast<int64_t>(r);
        }
        // Positions and cache rows are filled in before this test because the graph reads them for
        // every slot. A skipped slot computes on zero ids, and its token is ignored below.
        if (!b.fits[i]) {
            continue;
        }
        std::copy(b.prompt[i].begin(), b.prompt[i].end(), ids.begin() + static_cast<std::ptrdiff_t>(i * rows));
        // The frames replace the rows right after the prompt prefix. With a prefix of 4 and 3
        // frames, rows 4 to 6 get mask 0 and frames 0 to 2. `encoder_out` must hold t_audio *
        // hidden values.
        for (size_t k = 0; k < static_cast<size_t>(b.t_audio[i]); ++k) {
            const size_t row = i * rows + prefix + k;
            text_mask[row] = 0.0f;
            std::copy_n(b.encoder_out[i].begin() + static_cast<std::ptrdiff_t>(k * hidden), hidden,
                        audio.begin() + static_cast<std::ptrdiff_t>(row * hidden));
        }
        // The next token is read at the last real row, not at the end of the padding: a prompt of
        // 5 in 8 rows gives 4.
        last[i] = static_cast<int32_t>(b.prompt[i].size()) - 1;
    }
    // One mask serves all utterances. Padding comes after the last real row, and a causal mask
    // lets no row see later ones, so padding cannot affect the chosen token.
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(t_max);
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.text_mask, text_mask.data(), 0, text_mask.size() * sizeof(float));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    std::vector<int32_t> first(un, 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < un; ++i) {
        if (b.fits[i]) {
            // The position is the utterance's own prompt length, not `t_max`, so each one
            // continues directly after its last real token.
            b.next_position[i] = static_cast<int32_t>(b.prompt[i].size());
            b.last_token[i] = first[i];
            b.tokens[i] = {first[i]};
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The wrapper gives every utterance the full single run, with its own cache preparation, prefill
// and step graph. The model pointer is not tested here because run() does that itself.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                               const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const std::function<murmex_status(const float *, int)> one = [&](const float * x, int count) {
        return run(session, x, count, params);
    };
    return run_batch_serially(*session, samples, n_samples, n, one);
}

murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const auto & m = static_cast<const CanaryQwenModel &>(*s.model);
    if (m.backends.backends.empty() || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (!s.decoder_flash || dump_enabled() || n < 2) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    dump_init();
    const HParams & hp = m.hparams;
    const int32_t cap = context_cap(s.n_ctx, hp.max_position_embeddings);
    const auto un = static_cast<size_t>(n);
    Batch b(un);

    // A thread count below 1 on the session means that none was chosen.
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8);
    int64_t start = ggml_time_us();
    // Each worker writes only the entries of its own index, so no lock is needed, and the frontend
    // gets one thread because the parallelism is across utterances. A null, empty or failed input
    // keeps 0 frames and is passed over by the encoder loop.
    parallel_for(n, threads, [&](int i) {
        const auto u = static_cast<size_t>(i);
        int32_t mels = 0;
        int32_t frames = 0;
        if (samples[i] != nullptr && n_samples[i] > 0 &&
            m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), b.features[u], &mels, &frames, 1,
                                0) == MURMEX_STATUS_OK) {
            b.n_frames[u] = frames;
        }
        return true;
    });
    // Elapsed time of the whole parallel stage, not the sum over workers.
    b.mel_us = ggml_time_us() - start;

    for (size_t i = 0; i < un; ++i) {
        // Polled before each encoder pass. An abort here returns without adding any batch record,
        // even for utterances already encoded.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
            s.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        if (b.n_frames[i] < 1) {
            continue;
        }
        // A failed encoding drops only this utterance, which keeps its initial status; the others
        // go on.
        if (encode_features(s, m, b.features[i], b.n_frames[i], b.encoder_out[i], b.t_audio[i], b.encode_us,
                            false) != MURMEX_STATUS_OK) {
            b.t_audio[i] = 0;
            continue;
        }
        b.prompt[i] = build_prompt(m, b.t_audio[i]);
        const auto length = static_cast<int64_t>(b.prompt[i].size());
        // The same limit as in the single run, but an overlong utterance is only marked and left
        // out, so it cannot fail the batch.
        if (cap < length + min_output_tokens) {
            log(MURMEX_LOG_ERROR,
                "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave "
                "no room for output within the %d-token context (need %lld). Shorten the audio (see "
                "murmex_capabilities.max_audio_ms) or split it.",
                static_cast<int>(i), b.t_audio[i], static_cast<int>(length - b.t_audio[i]), cap,
                static_cast<long long>(length + min_output_tokens));
            b.status[i] = MURMEX_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // The only place where an utterance is admitted. Later code reads its prompt, encoder
        // output and tokens on the strength of this mark.
        b.fits[i] = 1;
    }
    int32_t t_max = 0;
    int32_t a_max = 0;
    for (size_t i = 0; i < un; ++i) {
        // Only admitted utterances count, so one that was too long does not widen the batch for
        // the rest.
        if (b.fits[i]) {
            t_max = std::max(t_max, static_cast<int32_t>(b.prompt[i].size()));
            a_max = std::max(a_max, b.t_audio[i]);
        }
    }
    // Nothing was admitted. The call itself succeeds and the reasons are in the records; leaving
    // here also keeps the divisions by `fitting` below away from zero.
    if (t_max == 0) {
        append_status_only(s, b);
        return MURMEX_STATUS_OK;
    }
    // One set of limits holds for the whole batch and is derived from the longest prompt: with
    // prompts of 40 and 100 tokens, both are planned as if they had 100. The frame count is raised
    // to at least 1 here and for the prefill graph.
    const RunLimits l = run_limits(m, s.n_ctx, t_max, std::max(a_max, 1));
    if (const murmex_status st = prepare_batched_cache(s, m, n, l.n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = prefill_batched(s, m, n, t_max, std::max(a_max, 1), b); st != MURMEX_STATUS_OK) {
        return st;
    }
    // This drops the prefill graph, whose results prefill_batched() has already copied into `b`.
    // The step graph built next lives in the same context, so there must be no further reset until
    // decoding has returned.
    if (reset_compute_context(s, 16) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const BatchedStepGraph step =
        build_step_graph_batched(s.compute_ctx, m.tensors, hp, s.batch_kv, l.n_kv, n, s.decoder_flash);
    if (step.graph == nullptr || step.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, step.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    EncDecStepIO io;
    io.tokens = step.ids;
    io.positions = step.positions;
    io.kv_rows = step.kv_idx;
    io.kv_mask = step.mask;
    io.next_tokens = step.argmax;
    io.graph = step.graph;
    // What the shared decoder needs to take over from prefill: which slots are live, the token
    // each one feeds next and its position. `b.tokens` already holds that first token.
    const causal_lm::PrefillState state{b.fits, b.last_token, b.next_position};
    causal_lm::DecodeStats stats;
    if (const murmex_status st = causal_lm::batched_greedy_decode(s, s.sched, io, n, l.n_kv, hp.end_id, l.budget,
                                                                  state, b.tokens, &stats, &b.reasons);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const auto fitting = static_cast<int64_t>(std::count(b.fits.begin(), b.fits.end(), uint8_t{1}));
    for (size_t i = 0; i < un; ++i) {
        UtteranceResult record;
        record.status = b.status[i];
        if (b.fits[i]) {
            const std::string text = transcript(m, b.tokens[i]);
            record.text = text;
            record.raw_text = text;
            record.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
            record.has_result = 1;
            SegmentResult segment;
            segment.text = text;
            segment.t1_ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
            record.segments.assign(1, segment);
            // An utterance for which the decoder recorded no reason counts as having ended
            // normally.
            const uint8_t reason = i < b.reasons.size() ? b.reasons[i] : end_by_eos;
            record.status = reason == end_by_budget       ? MURMEX_STATUS_OUTPUT_TRUNCATED
                            : reason == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                          : MURMEX_STATUS_OK;
            // The session flag covers the whole batch: a single utterance cut by budget or
            // repetition sets it, and the record's status tells which one it was.
            if (reason != end_by_eos) {
                s.truncated = 1;
            }
            // Stage times are split evenly and not measured per utterance: 900 us over 3 admitted
            // ones gives 300 each. The feature time includes work on utterances that were later
            // left out, whose own records get no share.
            record.mel_us = b.mel_us / fitting;
            record.encode_us = b.encode_us / fitting;
            record.decode_us = stats.elapsed_us / fitting;
        }
        // Records are added for every index, admitted or not, so their order matches the input.
        s.batch_results.push_back(std::move(record));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary_qwen
