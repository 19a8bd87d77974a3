// The batch run: on GPU devices features in parallel, one encoding per utterance and one batched greedy
// decode over the shared prompt; everywhere else the single run once per utterance.
#include "arch/cohere/geometry.h"
#include "arch/cohere/model.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "decode/batched_greedy.h"
#include "decode/encdec_batch.h"

#include <algorithm>

namespace murmex::cohere {
namespace {

// Turns a batch of clips into one result per clip, by a serial loop or by a shared batched decode.
// On the batched road the context room and the prompt are checked before any audio work; then come
// features, encodings, a KV cache sized by the longest encoding, one fill of its cross-attention
// part, and the decode steps. These stages share the session's compute context, scheduler and
// cache, so the cache must be prepared before the cross fill, and the fill must end before the
// first step. A stage that fails returns its status at once.
constexpr size_t cross_context_bytes = 8388608;
// Size handed to reset_compute_context for a step graph: 16 MiB, against 8 MiB for the cross
// graph.
constexpr size_t batch_step_context_bytes = 16777216;
constexpr const char * batch_out_of_memory = " \xE2\x80\x94 out of memory.";

using Utterance = EncDecUtterance;

// All four conditions must hold, or the serial run takes the batch. The step graph is built with
// session.flash_decoder, which is therefore true whenever the batched road reaches it.
bool batch_path(const CohereSession & session, const CohereModel & model, int n) {
    return n != 1 && uses_device_roads(model) && session.flash_decoder && !dump_enabled();
}

// Leaves session.kv with n rows, t_max cross positions and kv_cap self positions. The buffer is
// reused when these three numbers match exactly: 4 utterances after 3 reallocate even at equal
// lengths.
murmex_status prepare_batched_cache(CohereSession & session, const CohereModel & model, int n, int t_max,
                                    int kv_cap) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == kv_cap) {
        // A reused buffer still holds the last batch, so it is zeroed and its counters start
        // again. cross_ready goes back to false because the cross part belongs to the old audio
        // until batch_fill_cross_kv has run.
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    // The old cache goes first, so the two need not fit in device memory together. If the
    // allocation then fails, the old cache is gone as well.
    cohere::kv_cache_free(kv);
    const DecoderHParams & d = model.hparams.decoder;
    // A kv_type of 1 selects F32; any other value gives F16.
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!cohere::kv_cache_init_batched(kv, model.backends.primary, kv_cap, t_max, d.hidden_size, d.n_layers,
                                       n, type)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: batched KV cache allocation failed%s",
                        batch_out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

// Computes the cross-attention keys and values of the whole batch in one graph that is built on
// session.kv. The cache must already have been prepared for the same t_max and the same number of
// utterances.
murmex_status batch_fill_cross_kv(CohereSession & session, const CohereModel & model,
                            const std::vector<Utterance> & u, int t_max) {
    const int n = static_cast<int>(u.size());
    if (!reset_compute_context(session, cross_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: ggml_init for cross_kv failed%s",
                        batch_out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph_batched(session.compute_ctx, model.tensors, model.hparams, session.kv, t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler has to drop the previous graph before it allocates this one. The encoder input
    // has no storage until then, which is why it is set after the allocation.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "cohere run_batch: cross_kv graph allocation failed%s",
                        batch_out_of_memory);
    }
    // Floats per utterance. With t_max 125 and hidden size 16 a block is 2000 floats, so utterance
    // 1 starts at 2000; if it holds 1600 floats, the last 400 of its block stay zero.
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(model.hparams.decoder.hidden_size);
    std::vector<float> host(block * u.size(), 0.0f);
    for (size_t j = 0; j < u.size(); ++j) {
        // An inactive utterance keeps its block of zeros, so the row in the cache stays equal to
        // the index in u.
        if (u[j].active != 0) {
            // The smaller of the two sizes keeps a short encoding from being read past its end and
            // a long one from running into the next block.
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

} // namespace

murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

// Needs n entries in both samples and n_samples. The casts below are unchecked, so the session and
// its model must be Cohere ones.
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
    // At least one new token must fit after the prompt: an n_ctx equal to prompt_length is
    // refused, one more is accepted.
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

    // The index in u is the caller's order and also the row in the cache, the masks and the token
    // lists, so entries must not be removed or moved.
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_us = compute_batch_features(*model.frontend, samples, n_samples, session.n_threads, u);
    // What encode_batch needs to know of this model: its limits, the frame count before encoding
    // (1001 mel frames at factor 8 give 126) and the encoder call itself. The lambdas hold
    // references to locals, so encoding must not outlive this call.
    const BatchEncoding encoding = {
        "cohere",
        hp.encoder.pos_emb_max_len,
        model.capabilities.max_audio_ms,
        [&](int32_t mel_frames) { return encoder_frames(mel_frames, hp.encoder.subsampling_factor); },
        [&](Utterance & one, int64_t & encode_us) {
            return encode_one_to_host(session, model, one.mel, one.frames, one.encoded, one.t, encode_us,
                                      "cohere encode_one_to_host");
        },
    };
    int64_t encode_us = 0;
    int t_max = 0;
    if (const murmex_status s = encode_batch(session, u, encoding, t_max, encode_us); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (t_max < 1) {
        // None is active: each result is its status.
        push_batch_results(session, u, {}, {}, {}, nullptr);
        return MURMEX_STATUS_OK;
    }

    // One budget serves the whole batch and follows the longest encoding. The room after the
    // prompt is at least 1 by the check above, so the floor of 0 acts on the budget alone.
    const int64_t max_new =
        std::max<int64_t>(0, std::min(generation_budget(model.frame_ms, t_max), n_ctx - prompt_length));
    const int kv_cap = static_cast<int>(window_for(max_new + prompt_length, n_ctx));
    if (const murmex_status s = prepare_batched_cache(session, model, n, t_max, kv_cap);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The clock starts after the cache is ready, so the decode time includes the cross fill but
    // not the cache allocation.
    const int64_t decode_start = ggml_time_us();
    if (const murmex_status s = batch_fill_cross_kv(session, model, u, t_max); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<uint8_t> ok;
    // Built once on the host, since the encodings no longer change; step uploads it again for each
    // graph it builds. The call also fills ok, which the decode takes.
    const std::vector<ggml_fp16_t> cross_mask = cross_attention_mask(u, t_max, ok);
    const int window = first_window(kv_cap);

    // Builds and allocates a step graph for a window of n_kv positions and hands its tensors out
    // through io. They live in the compute context that the next call resets, so handles from an
    // earlier call must not be kept.
    const StepFunction step = [&](int n_kv, EncDecStepIO & io) -> murmex_status {
        if (!reset_compute_context(session, batch_step_context_bytes)) {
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
        // The cross mask is not part of io, so it has to be set here, after the allocation has
        // given it storage.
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

    const BatchTimes times = {mel_us, encode_us, ggml_time_us() - decode_start};
    push_batch_results(session, u, tokens, ends, times,
                       [&](const std::vector<int32_t> & ids, UtteranceResult & r) {
                           // raw_text keeps the decoded pieces as they are, text is derived from
                           // it, and a single segment repeats the whole text.
                           r.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
                           r.text = result_text(r.raw_text);
                           SegmentResult segment;
                           segment.text = r.text;
                           r.segments.push_back(std::move(segment));
                           r.returned_timestamp_kind = 0;
                       });
    log_batch_times("cohere", n, t_max, kv_cap, prompt_length, times);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::cohere
