// The batch run: on GPU devices features in parallel, one encoding per utterance and one batched greedy
// decode over the shared prompt; everywhere else the single run once per utterance.
#include "arch/cohere/geometry.h"
#include "arch/cohere/model.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/batched_greedy.h"

#include <algorithm>
#include <cmath>

namespace murmex::cohere {
namespace {

constexpr size_t cross_context_bytes = 8388608;
constexpr size_t step_context_bytes = 16777216;
constexpr const char * out_of_memory = " \xE2\x80\x94 out of memory.";

struct Utterance {
    uint8_t ok = 0;
    std::vector<float> mel;
    int32_t frames = 0;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    std::vector<float> encoded;
    int32_t t = 0;
};

bool batch_path(const CohereSession & session, const CohereModel & model, int n) {
    return n != 1 && uses_device_roads(model) && session.flash_decoder && !dump_enabled();
}

murmex_status prepare_batched_cache(CohereSession & session, const CohereModel & model, int n, int t_max,
                                    int kv_cap) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    cohere::kv_cache_free(kv);
    const DecoderHParams & d = model.hparams.decoder;
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!cohere::kv_cache_init_batched(kv, model.backends.primary, kv_cap, t_max, d.hidden_size, d.n_layers,
                                       n, type)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: batched KV cache allocation failed%s",
                        out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

murmex_status fill_cross_kv(CohereSession & session, const CohereModel & model,
                            const std::vector<Utterance> & u, int t_max) {
    const int n = static_cast<int>(u.size());
    if (!reset_compute_context(session, cross_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: ggml_init for cross_kv failed%s",
                        out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph_batched(session.compute_ctx, model.tensors, model.hparams, session.kv, t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: cross_kv graph allocation failed%s",
                        out_of_memory);
    }
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(model.hparams.decoder.hidden_size);
    std::vector<float> host(block * u.size(), 0.0f);
    for (size_t j = 0; j < u.size(); ++j) {
        if (u[j].ok != 0) {
            std::copy_n(u[j].encoded.begin(), std::min(block, u[j].encoded.size()),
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

UtteranceResult status_only(murmex_status status) {
    UtteranceResult r;
    r.status = status;
    return r;
}

// Features of every utterance, one single-threaded frontend call per task.
int64_t compute_features(const CohereSession & session, const CohereModel & model,
                         const float * const * samples, const int * counts, std::vector<Utterance> & u) {
    const int n = static_cast<int>(u.size());
    const int workers = session.n_threads > 0 ? session.n_threads : resolve_thread_count(8);
    const int64_t start = ggml_time_us();
    parallel_for(n, workers, [&](int j) {
        Utterance & one = u[static_cast<size_t>(j)];
        int32_t mels = 0;
        int32_t frames = 0;
        if (samples[j] != nullptr && counts[j] > 0 &&
            model.frontend->compute(samples[j], static_cast<uint64_t>(counts[j]), one.mel, &mels, &frames, 1,
                                    0) == MURMEX_STATUS_OK &&
            frames >= 1) {
            one.frames = frames;
            one.ok = 1;
        }
        return true;
    });
    return ggml_time_us() - start;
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
    auto & session = *static_cast<CohereSession *>(base);
    const auto & model = *static_cast<const CohereModel *>(session.model);
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (!batch_path(session, model, n)) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    dump_init();
    const HParams & hp = model.hparams;
    const int64_t n_ctx = context_capacity(session.n_ctx, hp.decoder.max_seq_len);
    if (n_ctx < prompt_length + 1) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "cohere run_batch: n_ctx %lld leaves no room after the %d-token prompt (at least %d)",
                        static_cast<long long>(n_ctx), prompt_length, prompt_length + 1);
    }
    std::vector<int32_t> prompt;
    std::string missing;
    if (!prompt_ids(model.vocab, params.language, prompt, missing)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_us = compute_features(session, model, samples, n_samples, u);
    int64_t encode_us = 0;
    int t_max = 0;
    for (int j = 0; j < n; ++j) {
        Utterance & one = u[static_cast<size_t>(j)];
        if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
            session.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        if (one.ok == 0) {
            continue;
        }
        const int32_t frames = encoder_frames(one.frames, hp.encoder.subsampling_factor);
        if (hp.encoder.pos_emb_max_len >= 1 && frames > hp.encoder.pos_emb_max_len) {
            log(MURMEX_LOG_ERROR,
                "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the "
                "model "
                "supports (~%.0f s max). See murmex_capabilities.max_audio_ms.",
                j, frames, hp.encoder.pos_emb_max_len,
                static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
            one.status = MURMEX_STATUS_INPUT_TOO_LONG;
            one.ok = 0;
            continue;
        }
        if (encode_one_to_host(session, model, one.mel, one.frames, one.encoded, one.t, encode_us,
                               "cohere encode_one_to_host") != MURMEX_STATUS_OK ||
            one.t == 0) {
            one.ok = 0;
            continue;
        }
        t_max = std::max(t_max, one.t);
    }
    if (t_max < 1) {
        for (const Utterance & one : u) {
            session.batch_results.push_back(status_only(one.status));
        }
        return MURMEX_STATUS_OK;
    }

    const int64_t max_new =
        std::max<int64_t>(0, std::min(generation_budget(model.frame_ms, t_max), n_ctx - prompt_length));
    const int kv_cap = static_cast<int>(window_for(max_new + prompt_length, n_ctx));
    if (const murmex_status s = prepare_batched_cache(session, model, n, t_max, kv_cap);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const int64_t decode_start = ggml_time_us();
    if (const murmex_status s = fill_cross_kv(session, model, u, t_max); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * static_cast<size_t>(t_max),
                                        ggml_fp32_to_fp16(-INFINITY));
    std::vector<uint8_t> ok(static_cast<size_t>(n));
    for (size_t j = 0; j < u.size(); ++j) {
        const int open = u[j].ok != 0 ? std::min(t_max, u[j].t) : 1;
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(j * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
        ok[j] = u[j].ok;
    }
    int window = kv_cap < 1 ? kv_cap : 1;
    while (window * 2 <= kv_cap && window < 64) {
        window *= 2;
    }

    const StepFunction step = [&](int n_kv, EncDecStepIO & io) -> murmex_status {
        if (!reset_compute_context(session, step_context_bytes)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        const BatchedStepGraph g = build_step_graph_batched(
            session.compute_ctx, model.tensors, hp, session.kv, n_kv, t_max, n, session.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return MURMEX_STATUS_OK;
    };
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> ends;
    if (const murmex_status s =
            batched_greedy_decode(session, session.sched, step, prompt, window, static_cast<int>(max_new),
                                  kv_cap, hp.eos_id, n, ok, tokens, nullptr, &ends);
        s != MURMEX_STATUS_OK) {
        return s;
    }

    const int64_t decode_us = ggml_time_us() - decode_start;
    const auto in_play = std::max<int64_t>(1, std::count(ok.begin(), ok.end(), uint8_t{1}));
    for (size_t j = 0; j < u.size(); ++j) {
        if (u[j].ok == 0) {
            session.batch_results.push_back(status_only(u[j].status));
            continue;
        }
        const std::vector<int32_t> & ids = tokens[j];
        UtteranceResult r;
        r.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
        r.text = result_text(r.raw_text);
        SegmentResult segment;
        segment.text = r.text;
        r.segments.push_back(std::move(segment));
        r.returned_timestamp_kind = 0;
        r.has_result = 1;
        r.status = MURMEX_STATUS_OK;
        if (ends[j] != end_by_eos) {
            session.truncated = 1;
            r.status = ends[j] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                    : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        r.mel_us = mel_us / in_play;
        r.encode_us = encode_us / in_play;
        r.decode_us = decode_us / in_play;
        session.batch_results.push_back(std::move(r));
    }
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log(MURMEX_LOG_DEBUG,
            "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
            "(serial "
            "x%d)  decode=%.1fms (batched)",
            n, t_max, kv_cap, prompt_length, static_cast<double>(mel_us) / 1000.0,
            static_cast<double>(encode_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::cohere
