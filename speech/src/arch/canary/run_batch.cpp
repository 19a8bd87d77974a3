// The batch run: on GPU devices features in parallel, one encoding per utterance and one batched greedy
// decode over a shared prompt; everywhere else the single run once per utterance.
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/batched_greedy.h"

#include <algorithm>
#include <cmath>

namespace murmex::canary {
namespace {

constexpr size_t cross_context_bytes = 8388608;
constexpr size_t step_context_bytes = 16777216;
constexpr const char * out_of_memory = " \xE2\x80\x94 out of memory.";

struct Utterance {
    uint8_t active = 0;
    std::vector<float> mel;
    int32_t frames = 0;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
    std::vector<float> encoded;
    int32_t t = 0;
};

bool batch_path(const CanarySession & session, const CanaryModel & model, int n) {
    return n != 1 && uses_device_roads(model) && session.decoder_flash && !dump_enabled();
}

// The shared prompt; empty (with the status) when the batch cannot run at all.
murmex_status batch_prompt(const CanaryModel & model, const murmex_run_params & params,
                           std::vector<int32_t> & prompt) {
    const HParams & hp = model.hparams;
    const RunLanguages r = resolve_languages(&params);
    const int32_t source = lang_token_id(hp, r.source.c_str());
    const int32_t target = lang_token_id(hp, r.target.c_str());
    if (source < 0 || target < 0 ||
        (r.translate && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str()))) {
        return MURMEX_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (hp.prompt_format == "canary2") {
        prompt = build_prompt_canary2(model.vocab, hp, source, target, r.pnc, {});
    } else if (hp.prompt_format == "canary") {
        prompt = build_prompt_canary(hp, source, target, r.task_word(), r.pnc);
    } else {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    return prompt.empty() ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_OK;
}

murmex_status prepare_batched_cache(CanarySession & session, const CanaryModel & model, int n, int t_max,
                                    int kv_cap) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == kv_cap) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    moonshine::kv_cache_free(kv);
    const HParams & hp = model.hparams;
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!kv_cache_init_batched(kv, model.backends.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers,
                               type, n)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
            "layers x %d batch)%s",
            kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n, out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

murmex_status fill_cross_kv(CanarySession & session, const CanaryModel & model,
                            const std::vector<Utterance> & u, int t_max) {
    const int n = static_cast<int>(u.size());
    if (!reset_compute_context(session, cross_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary run_batch: cross-KV compute context allocation failed%s", out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph_batched(session.compute_ctx, model.tensors, model.hparams, session.kv, t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "canary run_batch: cross-KV graph allocation failed%s",
                        out_of_memory);
    }
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(model.hparams.dec_d_model);
    std::vector<float> host(block * u.size(), 0.0f);
    for (size_t j = 0; j < u.size(); ++j) {
        if (u[j].active != 0) {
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
    auto & session = *static_cast<CanarySession *>(base);
    const auto & model = *static_cast<const CanaryModel *>(session.model);
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (!batch_path(session, model, n)) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    dump_init();
    const HParams & hp = model.hparams;
    std::vector<int32_t> prompt;
    if (const murmex_status s = batch_prompt(model, params, prompt); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int64_t limit = decoder_context_limit(session.n_ctx, hp.max_position);
    const auto p = static_cast<int64_t>(prompt.size());
    if (p > limit) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int threads = session.n_threads >= 1 ? session.n_threads : std::min(8, hardware_threads());
    const int64_t mel_start = ggml_time_us();
    parallel_for(n, threads, [&](int j) {
        Utterance & one = u[static_cast<size_t>(j)];
        int32_t mels = 0;
        int32_t frames = 0;
        if (samples[j] != nullptr && n_samples[j] > 0 &&
            model.frontend->compute(samples[j], static_cast<uint64_t>(n_samples[j]), one.mel, &mels, &frames,
                                    1, 0) == MURMEX_STATUS_OK &&
            frames >= 1) {
            one.frames = frames;
            one.active = 1;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - mel_start;

    int64_t encode_us = 0;
    int t_max = 0;
    for (int j = 0; j < n; ++j) {
        Utterance & one = u[static_cast<size_t>(j)];
        if (session.abort_callback != nullptr && session.abort_callback(session.abort_user_data) != 0) {
            session.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        if (one.active == 0) {
            continue;
        }
        const int64_t frames = encoder_frames(one.frames, hp.subsampling_factor);
        if (hp.pos_emb_max_len > 0 && frames > hp.pos_emb_max_len) {
            log(MURMEX_LOG_ERROR,
                "canary run_batch: utterance %d too long \xE2\x80\x94 %lld encoder frames exceed the %d the "
                "model "
                "supports (~%.0f s max). See murmex_capabilities.max_audio_ms.",
                j, static_cast<long long>(frames), hp.pos_emb_max_len,
                static_cast<double>(model.capabilities.max_audio_ms) / 1000.0);
            one.status = MURMEX_STATUS_INPUT_TOO_LONG;
            one.active = 0;
            continue;
        }
        if (encode_one_to_host(session, model, one.mel, one.frames, one.encoded, one.t, encode_us,
                               "canary encode_one_to_host") != MURMEX_STATUS_OK ||
            one.t == 0) {
            one.active = 0;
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

    const int64_t budget = std::max<int64_t>(generation_budget(model.frame_ms, t_max, limit, p), 0);
    int64_t span = 1024;
    while (span < p + budget) {
        span *= 2;
    }
    const int kv_cap = static_cast<int>(std::min(span, limit));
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
    std::vector<uint8_t> active(static_cast<size_t>(n));
    for (size_t j = 0; j < u.size(); ++j) {
        const int open = u[j].active != 0 ? std::min(t_max, u[j].t) : 1;
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(j * static_cast<size_t>(t_max)), open,
                    ggml_fp32_to_fp16(0.0f));
        active[j] = u[j].active;
    }
    int window = 0;
    for (int w = 64; w >= 1; w /= 2) {
        if (w <= kv_cap) {
            window = w;
            break;
        }
    }

    const StepFunction step = [&](int n_kv, EncDecStepIO & io) -> murmex_status {
        if (!reset_compute_context(session, step_context_bytes)) {
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
        const BatchedStepGraph g = build_step_graph_batched(
            session.compute_ctx, model.tensors, hp, session.kv, n_kv, t_max, n, session.decoder_flash);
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
    std::vector<uint8_t> reasons;
    if (const murmex_status s =
            batched_greedy_decode(session, session.sched, step, prompt, window, static_cast<int>(budget),
                                  kv_cap, hp.eos_id, n, active, tokens, nullptr, &reasons);
        s != MURMEX_STATUS_OK) {
        return s;
    }

    const int64_t decode_us = ggml_time_us() - decode_start;
    const auto n_active = std::max<int64_t>(1, std::count(active.begin(), active.end(), uint8_t{1}));
    for (size_t j = 0; j < u.size(); ++j) {
        if (u[j].active == 0) {
            session.batch_results.push_back(status_only(u[j].status));
            continue;
        }
        const std::vector<int32_t> & ids = tokens[j];
        std::vector<int32_t> kept;
        for (const int32_t id : ids) {
            if (params.keep_special_tags != 0 || !model.vocab.is_special(id)) {
                kept.push_back(id);
            }
        }
        UtteranceResult r;
        r.text = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
        if (!r.text.empty() && r.text.front() == ' ') {
            r.text.erase(0, 1);
        }
        SegmentResult segment;
        segment.text = r.text;
        r.segments.push_back(std::move(segment));
        r.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
        r.has_result = 1;
        r.status = MURMEX_STATUS_OK;
        if (reasons[j] != end_by_eos) {
            session.truncated = 1;
            r.status = reasons[j] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                       : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        r.mel_us = mel_us / n_active;
        r.encode_us = encode_us / n_active;
        r.decode_us = decode_us / n_active;
        session.batch_results.push_back(std::move(r));
    }
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log(MURMEX_LOG_DEBUG,
            "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
            "(serial "
            "x%d)  decode=%.1fms (batched)",
            n, t_max, kv_cap, static_cast<int>(p), static_cast<double>(mel_us) / 1000.0,
            static_cast<double>(encode_us) / 1000.0, n, static_cast<double>(decode_us) / 1000.0);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary
