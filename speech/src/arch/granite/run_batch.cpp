// The batched run: features in parallel, encoder and projector per utterance, then one batched prefill and
// the batched greedy decoder over per-utterance slices of one cache. Where that road cannot be taken the
// single run serves each utterance in turn.
#include "arch/granite/encode.h"
#include "arch/granite/graphs.h"
#include "arch/granite/log_fail.h"
#include "arch/granite/model.h"
#include "arch/granite/prompt.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <cmath>

namespace murmex::granite {
namespace {

// The three escaped bytes are an em dash in UTF-8. The space after them matters: a hex escape
// swallows every hex digit that follows it, so a digit or a letter from a to f set directly behind
// would change the character.
constexpr const char * batch_oom = " \xE2\x80\x94 out of memory.";

// One input's state through the stages. t stays 0 for null or empty samples, and ok turns true
// only after the encoding succeeded and the prompt was found to fit. An entry keeps its index for
// the whole run, so a failed one still holds its place in the cache, the graphs and the results.
struct Utterance {
    std::vector<float> features;
    int t = 0;
    bool ok = false;
    murmex_status status = MURMEX_STATUS_OK;
    int32_t n_audio = 0;
    // Holds n_audio rows of hidden_size floats, which upload_prefill copies row by row.
    std::vector<float> audio;
    // The prompt as token rows: the shared prefix, n_audio zeros as placeholders, then the shared
    // suffix.
    std::vector<int32_t> ids;
};

// Polled before each encoding. A nonzero answer is also recorded in the session, and without a
// callback the answer is false.
bool abort_requested(GraniteSession & session) {
    if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
        session.aborted = 1;
        return true;
    }
    return false;
}

// Reuse needs an exact match of batch size and row count: a cache made for 3 utterances of 1024
// rows is rebuilt for 2 utterances, even though it would be large enough.
murmex_status prepare_batched_cache(GraniteSession & session, const GraniteModel & model, int n,
                                    int32_t size) {
    causal_lm::KvCache & kv = session.batched_cache;
    if (kv.k != nullptr && session.batched_n == n && session.batched_ctx == size) {
        // A reused cache still holds the keys and values of the batch before, so it is zeroed
        // first.
        ggml_backend_buffer_clear(kv.buffer, 0);
        return MURMEX_STATUS_OK;
    }
    causal_lm::kv_free(kv);
    // The recorded shape is dropped along with the cache and set again only after a successful
    // allocation, so a failure leaves no shape that describes a freed cache.
    session.batched_n = 0;
    session.batched_ctx = 0;
    const DecoderHParams & d = model.hparams.decoder;
    // The setting and the allocator's argument run in opposite directions: 1 becomes 0, and any
    // other setting becomes 1.
    const int type = session.kv_type == 1 ? 0 : 1;
    if (!causal_lm::kv_init_batched(kv, model.backends.primary, size, d.n_kv_heads, d.head_dim, d.n_layers, n,
                                    type)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d)%s", size,
                        n, batch_oom);
    }
    session.batched_n = n;
    session.batched_ctx = size;
    return MURMEX_STATUS_OK;
}

int64_t batch_duration_ms(const GraniteModel & model, int n_samples) {
    const int32_t rate = model.frontend->config.sample_rate;
    // Widened before the multiplication, because a 32-bit product would overflow beyond 2,147,483
    // samples, about 134 seconds at 16 kHz. At that rate 30000 samples give 1875 ms. A rate of 0
    // yields 0 rather than a division by zero.
    return rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
}

// The prefill's inputs: each ok utterance's prompt and audio rows in its own column.
void upload_prefill(const BatchedPrefillGraph & g, const std::vector<Utterance> & u, int32_t t_max,
                    int32_t prefix, int64_t hd) {
    const size_t n = u.size();
    // Utterance b owns the rows from b * t_max up to (b + 1) * t_max. Prompts start at the first
    // of these rows and are padded at the end, so t_max must be at least the longest ids of an ok
    // utterance.
    const size_t rows = static_cast<size_t>(t_max) * n;
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> audio(rows * static_cast<size_t>(hd), 0.0f);
    // 1 keeps the token's own row, 0 marks a row that the audio fills. Padding and failed
    // utterances stay at 1 with token 0.
    std::vector<float> keep(rows, 1.0f);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(n, 0);
    for (size_t b = 0; b < n; ++b) {
        const size_t base = b * static_cast<size_t>(t_max);
        for (int32_t j = 0; j < t_max; ++j) {
            // Cache rows count from 0 within each utterance's own slice, so the same numbers
            // repeat for every b. They are set for failed utterances too, since the graph covers
            // all n columns.
            kv_idx[base + static_cast<size_t>(j)] = j;
        }
        if (!u[b].ok) {
            continue;
        }
        std::copy(u[b].ids.begin(), u[b].ids.end(), ids.begin() + static_cast<ptrdiff_t>(base));
        for (int32_t a = 0; a < u[b].n_audio; ++a) {
            // Audio begins right after the prefix. With t_max 100 and a prefix of 10, audio row 2
            // of utterance 1 lands in row 100 + 10 + 2 = 112.
            const size_t row = base + static_cast<size_t>(prefix + a);
            keep[row] = 0.0f;
            std::copy_n(u[b].audio.begin() + static_cast<ptrdiff_t>(a) * hd, hd,
                        audio.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(hd)));
        }
        // Index of the last real token, not of the last padded row: 80 ids in a t_max of 100 give
        // 79. A failed utterance keeps 0, which is a valid row, and its result is ignored later.
        last[b] = static_cast<int32_t>(u[b].ids.size()) - 1;
    }
    std::vector<int32_t> positions(rows);
    for (size_t r = 0; r < rows; ++r) {
        positions[r] = static_cast<int32_t>(r % static_cast<size_t>(t_max));
    }
    // One causal mask serves the whole batch. Row q opens columns 0 to q and closes the rest, and
    // since the padding comes after the prompt, no real token can attend to it. With 3 ids in a
    // t_max of 4, rows 0 to 2 never see column 3.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_max) * t_max, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t q = 0; q < t_max; ++q) {
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(q) * t_max, q + 1, ggml_fp32_to_fp16(0.0f));
    }
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last, last.data(), 0, last.size() * sizeof(int32_t));
}

} // namespace

// Hands each utterance to the single run with the same params. base is dereferenced here, so the
// caller must have checked it for null.
murmex_status run_batch_serial(murmex_session * base, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*base, samples, n_samples, n, [base, &params](const float * s, int count) {
        return run(base, s, count, params);
    });
}

murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<GraniteSession *>(base);
    const auto & model = *static_cast<const GraniteModel *>(session.model);
    // The features come from the frontend and the graphs run on the backends, so a model without
    // either is refused before any work.
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Read the dump switch first, so a batch run before any single run sees it too.
    dump_init();
    // The batched graphs are built for flash attention only, and a batch of one gains nothing from
    // padding to a common length.
    if (!session.flash_decoder || n < 2 || dump_enabled()) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    const HParams & hp = model.hparams;
    const int32_t n_ctx = decoder_context(session, model);
    std::vector<int32_t> prefix;
    std::vector<int32_t> suffix;
    int32_t keyword_tokens = 0;
    // Prefix and suffix are built once and shared by the batch, before any audio length is known.
    // Whether the keywords still fit beside the audio is therefore checked again after each
    // encoding.
    if (build_task_prompt(model, &params, n_ctx - prompt_reserve, prefix, suffix, &keyword_tokens) !=
        MURMEX_STATUS_OK) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_start = ggml_time_us();
    const int threads = session.n_threads >= 1 ? session.n_threads : resolve_thread_count(8);
    (void)parallel_for(n, threads, [&](int i) {
        Utterance & x = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || n_samples[i] < 1) {
            x.status = MURMEX_STATUS_INVALID_ARGUMENT;
            return true;
        }
        x.status = stack_features(*model.frontend, samples[i], n_samples[i], 1, x.features, x.t);
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;

    int64_t encode_us = 0;
    for (int i = 0; i < n; ++i) {
        Utterance & x = u[static_cast<size_t>(i)];
        // An abort here ends the call before anything was added to batch_results, so no partial
        // batch is reported.
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // No frames means the features failed. The status set by the parallel stage stays as it is
        // and is reported at the end.
        if (x.t < 1) {
            continue;
        }
        EncodeTimes times;
        x.status = encode_and_project(session, model, x.features, x.t, x.audio, x.n_audio, times,
                                      "granite encode_one");
        encode_us += times.encoder_us + times.projector_us;
        if (x.status != MURMEX_STATUS_OK) {
            // A graph that cannot be built is a resource fault of this utterance, not a success.
            if (x.status == MURMEX_STATUS_GGUF_LOAD_ERROR) {
                x.status = MURMEX_STATUS_OUT_OF_MEMORY;
            }
            continue;
        }
        // The shared prompt cannot drop keywords for one utterance alone, so a single misfit moves
        // the whole batch to the single run. If 900 positions remain after the reserve, 300 audio
        // tokens leave 600, too few for 700 keyword tokens. No result has been stored yet, so the
        // serial run can start over from the samples.
        if (std::max(n_ctx - prompt_reserve - x.n_audio, 0) < keyword_tokens) {
            return run_batch_serial(base, samples, n_samples, n, params);
        }
        x.ids = prefix;
        x.ids.insert(x.ids.end(), static_cast<size_t>(x.n_audio), 0);
        x.ids.insert(x.ids.end(), suffix.begin(), suffix.end());
        const int64_t t_u = static_cast<int64_t>(x.ids.size());
        // A prompt must leave at least output_room positions free. This check also guarantees that
        // the budget below, capped at n_ctx - t_max, does not fall under output_room.
        if (n_ctx < t_u + output_room) {
            log(MURMEX_LOG_ERROR,
                "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                "leave no room "
                "for output within the %d-token context (need %lld). Shorten the audio (see "
                "murmex_capabilities.max_audio_ms) or split it.",
                i, x.n_audio, static_cast<int>(t_u - x.n_audio), n_ctx,
                static_cast<long long>(t_u + output_room));
            x.status = MURMEX_STATUS_INPUT_TOO_LONG;
            continue;
        }
        x.ok = true;
    }

    const auto empty_result = [&](const Utterance & x) {
        UtteranceResult r;
        r.status = x.status;
        session.batch_results.push_back(std::move(r));
    };
    int32_t t_max = 0;
    int32_t a_max = 0;
    int valid = 0;
    // Only utterances that will decode shape the batch, so one that was refused as too long cannot
    // stretch the padding or the cache.
    for (const Utterance & x : u) {
        if (x.ok) {
            t_max = std::max(t_max, static_cast<int32_t>(x.ids.size()));
            a_max = std::max(a_max, x.n_audio);
            ++valid;
        }
    }
    // Without a decodable utterance there is nothing to prefill, and valid would be a zero divisor
    // for the timings. The call still returns OK, because the failures are told per utterance.
    if (valid == 0) {
        for (const Utterance & x : u) {
            empty_result(x);
        }
        return MURMEX_STATUS_OK;
    }
    // One budget for all, taken from the longest audio. With 300 audio tokens, a generation budget
    // of 360 and a t_max of 360 in a context of 4096 it stays 360, and the cache is sized for 720
    // rows, which becomes 1024.
    const int64_t budget = std::max<int64_t>(
        std::min<int64_t>(
            std::max<int64_t>(generation_budget(model, &params, std::max(a_max, 1)), output_room),
            int64_t{n_ctx} - t_max),
        0);
    const int32_t size = batched_cache_size(t_max + budget, n_ctx);
    // The cache gets n slices, not valid slices, so index b means the same utterance in every
    // tensor.
    if (const murmex_status s = prepare_batched_cache(session, model, n, size); s != MURMEX_STATUS_OK) {
        return s;
    }

    const int64_t prefill_start = ggml_time_us();
    if (reset_compute_ctx(session, 64) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run_batch: prefill compute context allocation failed%s", batch_oom);
    }
    const BatchedPrefillGraph pg = build_prefill_graph_batched(session.compute_ctx, model.tensors, hp,
                                                               session.batched_cache, t_max, a_max, n, true);
    if (pg.graph == nullptr || pg.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (!ensure_scheduler(session, model)) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "granite run_batch: ggml_backend_sched_new failed");
    }
    // The scheduler must let go of the previous graph before it can allocate another.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, pg.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run_batch: batched prefill graph allocation failed%s", batch_oom);
    }
    // The input tensors have no memory until the allocation above, so the upload has to come after
    // it.
    upload_prefill(pg, u, t_max, static_cast<int32_t>(prefix.size()), hp.decoder.hidden_size);
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    std::vector<int32_t> first(static_cast<size_t>(n), 0);
    // Copied out now, because the step graph reuses the compute context and the scheduler that
    // hold this tensor.
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    const int64_t prefill_us = ggml_time_us() - prefill_start;

    causal_lm::PrefillState state;
    state.active.assign(static_cast<size_t>(n), 0);
    state.first_token = first;
    state.position.assign(static_cast<size_t>(n), 0);
    // Each utterance goes on from the end of its own prompt, not from t_max. Failed ones are
    // marked inactive.
    for (size_t b = 0; b < u.size(); ++b) {
        state.active[b] = u[b].ok ? 1 : 0;
        state.position[b] = u[b].ok ? static_cast<int32_t>(u[b].ids.size()) : 0;
    }
    if (reset_compute_ctx(session, 32) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run_batch: step compute context allocation failed%s", batch_oom);
    }
    const BatchedStepGraph sg = build_step_graph_batched(session.compute_ctx, model.tensors, hp,
                                                         session.batched_cache, size, n, true);
    if (sg.graph == nullptr || sg.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, sg.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run_batch: batched step graph allocation failed%s", batch_oom);
    }
    EncDecStepIO io;
    io.tokens = sg.token_ids;
    io.positions = sg.positions;
    io.kv_rows = sg.kv_idx;
    io.kv_mask = sg.mask;
    io.next_tokens = sg.argmax;
    io.graph = sg.graph;
    std::vector<std::vector<int32_t>> outputs;
    std::vector<uint8_t> reasons;
    causal_lm::DecodeStats stats;
    if (const murmex_status s =
            // The prefill's token counts toward the budget, as in the single run.
        causal_lm::batched_greedy_decode(session, session.sched, io, n, size, hp.eos_id,
                                         static_cast<int>(std::max<int64_t>(budget - 1, 1)), state, outputs,
                                         &stats, &reasons);
        s != MURMEX_STATUS_OK) {
        return s;
    }

    if (env_flag("MURMEX_PERF_DEBUG")) {
        size_t longest = 0;
        for (const auto & o : outputs) {
            longest = std::max(longest, o.size());
        }
        const double step_ms = static_cast<double>(stats.elapsed_us) / 1000.0;
        log(MURMEX_LOG_DEBUG,
            "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
            "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
            n, size, static_cast<int>(longest), t_max, a_max, static_cast<double>(mel_us) / 1000.0,
            static_cast<double>(encode_us) / 1000.0, n, static_cast<double>(prefill_us) / 1000.0, step_ms,
            stats.steps > 0 ? step_ms / static_cast<double>(stats.steps) : 0.0);
    }

    for (size_t b = 0; b < u.size(); ++b) {
        const Utterance & x = u[b];
        if (!x.ok) {
            empty_result(x);
            continue;
        }
        // The prefill's arg-max opens the output; the decoder lists only the tokens after it.
        std::vector<int32_t> tokens;
        // An end token straight from the prefill means empty text, whatever the decoder listed for
        // this slot.
        if (first[b] != hp.eos_id) {
            tokens.push_back(first[b]);
            if (b < outputs.size()) {
                tokens.insert(tokens.end(), outputs[b].begin(), outputs[b].end());
            }
        }
        // The end token is a stop mark and must not reach the text.
        if (!tokens.empty() && tokens.back() == hp.eos_id) {
            tokens.pop_back();
        }
        UtteranceResult r;
        const std::string text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        finalize_utterance(model, &params, text, batch_duration_ms(model, n_samples[b]), r);
        const uint8_t reason = b < reasons.size() ? reasons[b] : 0;
        // Any ending other than the end token counts as cut short. The text is kept and the status
        // tells why, while truncated is set on the session, so one such utterance marks the whole
        // batch.
        if (reason != end_by_eos) {
            session.truncated = 1;
            r.status = reason == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                   : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        // Stages are timed for the batch as a whole, so each decoded utterance gets an equal
        // share: 900 us over 3 is 300 us each. Prefill time is not part of decode_us.
        r.mel_us = mel_us / valid;
        r.encode_us = encode_us / valid;
        r.decode_us = stats.elapsed_us / valid;
        session.batch_results.push_back(std::move(r));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::granite
