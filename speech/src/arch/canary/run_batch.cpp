// The batch run: on GPU devices features in parallel, one encoding per utterance and one batched greedy
// decode over a shared prompt; everywhere else the single run once per utterance.
#include "arch/canary/model.h"
#include "arch/canary/prompt.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "decode/batched_greedy.h"
#include "decode/encdec_batch.h"

#include <algorithm>

namespace murmex::canary {
namespace {

// Sizes of the compute context, 8 MiB for the one cross-KV graph and 16 MiB for each step graph;
// reset_compute_context gets them before the graph is built in that context.
constexpr size_t cross_context_bytes = 8388608;
constexpr size_t step_context_bytes = 16777216;
// The three escaped bytes are an em dash in UTF-8. The text fills the last %s of the allocation
// messages below, so it brings its own leading space and full stop.
constexpr const char * batch_out_of_memory = " \xE2\x80\x94 out of memory.";

using Utterance = EncDecUtterance;

// A single utterance takes the serial road even on a GPU, and so does any run with dumps enabled.
// One failing condition sends the whole call to run_batch_serial; a batch is never split between
// the two roads.
bool batch_path(const CanarySession & session, const CanaryModel & model, int n) {
    return n != 1 && uses_device_roads(model) && session.decoder_flash && !dump_enabled();
}

// The shared prompt; empty (with the status) when the batch cannot run at all.
murmex_status batch_prompt(const CanaryModel & model, const murmex_run_params & params,
                           std::vector<int32_t> & prompt) {
    // One pair of languages is resolved from the run parameters and holds for the entire batch,
    // which is what lets all utterances share one prompt.
    const HParams & hp = model.hparams;
    const RunLanguages r = resolve_languages(&params);
    const int32_t source = lang_token_id(hp, r.source.c_str());
    const int32_t target = lang_token_id(hp, r.target.c_str());
    // A negative id means the model has no token for that language. The pair list is consulted
    // only when translating, so a plain transcription is not refused because its language pair is
    // missing from the list.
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
    // An empty prompt becomes an error here, so after OK the caller can count on at least one
    // prompt token.
    return prompt.empty() ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_OK;
}

// Gives the session a self and cross KV cache of exactly this batch size, encoder length and
// context. The old cache is kept only when all three match: after a batch of 4, a batch of 3
// allocates anew even though it would fit. Either way the cross part still has to be filled by
// batch_fill_cross_kv.
murmex_status prepare_batched_cache(CanarySession & session, const CanaryModel & model, int n, int t_max,
                                    int kv_cap) {
    KvCache & kv = session.kv;
    if (kv.ctx != nullptr && kv.batch == n && kv.n_cross == t_max && kv.n_ctx == kv_cap) {
        // A reused cache still holds the last batch's keys and values, so the buffer is zeroed and
        // the positions go back to 0. Clearing cross_ready marks the cross part as stale until the
        // new encodings are in.
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_copy = 0;
        kv.cross_ready = false;
        return MURMEX_STATUS_OK;
    }
    // The old cache goes before the new one is allocated, so device memory never has to hold both.
    moonshine::kv_cache_free(kv);
    const HParams & hp = model.hparams;
    const ggml_type type = session.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!kv_cache_init_batched(kv, model.backends.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers,
                               type, n)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
            "layers x %d batch)%s",
            kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n, batch_out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

// Computes the decoder's cross-attention keys and values for the whole batch in one graph and
// leaves them in session.kv, where every later step reads them. It needs the cache made by
// prepare_batched_cache with the same t_max and batch size.
murmex_status batch_fill_cross_kv(CanarySession & session, const CanaryModel & model,
                            const std::vector<Utterance> & u, int t_max) {
    const int n = static_cast<int>(u.size());
    if (!reset_compute_context(session, cross_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary run_batch: cross-KV compute context allocation failed%s", batch_out_of_memory);
    }
    const CrossKvGraph g =
        build_cross_kv_graph_batched(session.compute_ctx, model.tensors, model.hparams, session.kv, t_max, n);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler must drop its previous graph before it can allocate this one, and the input
    // tensor has no memory to write to until that allocation has succeeded. Hence reset, allocate,
    // set, compute.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "canary run_batch: cross-KV graph allocation failed%s",
                        batch_out_of_memory);
    }
    // Each utterance owns a block of t_max frames of dec_d_model floats. With t_max 5 and a width
    // of 16 a block is 80 floats, and utterance 2 starts at float 160.
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(model.hparams.dec_d_model);
    // Starting from zeros pads the frames after the end of a shorter utterance.
    std::vector<float> host(block * u.size(), 0.0f);
    for (size_t j = 0; j < u.size(); ++j) {
        // An inactive utterance keeps its zero block instead of being squeezed out, so the batch
        // row stays equal to the utterance index.
        if (u[j].active != 0) {
            // The smaller of the two sizes bounds the copy: a short encoding is not read past its
            // end, and a long one cannot spill into the next utterance's block.
            std::copy_n(u[j].encoded.begin(), std::min(block, u[j].encoded.size()),
                        host.begin() + static_cast<ptrdiff_t>(j * block));
        }
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Set only once the compute has succeeded; on each earlier return the flag is left as it was.
    session.kv.cross_ready = true;
    return MURMEX_STATUS_OK;
}

} // namespace

// Besides being callable directly, this is where run_batch turns when batching does not apply or
// the shared prompt does not fit. Each utterance goes through run with the same parameters.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

// Control passes from the shared prompt to features, encodings, cache, cross KV and the step loop,
// and ends with one result per utterance. Results are pushed here only after the decode has
// succeeded, or when no utterance is active.
murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The downcasts come after the null checks above, and the model's own parts are checked before
    // either road is chosen.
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
    // The prompt is built before any audio is touched, so an unsupported language fails the call
    // without the cost of features or encoding.
    if (const murmex_status s = batch_prompt(model, params, prompt); s != MURMEX_STATUS_OK) {
        return s;
    }
    const int64_t limit = decoder_context_limit(session.n_ctx, hp.max_position);
    const auto p = static_cast<int64_t>(prompt.size());
    // A prompt longer than the decoder's context cannot be batched; the single run then decides
    // for each utterance.
    if (p > limit) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_us = compute_batch_features(*model.frontend, samples, n_samples, session.n_threads, u);

    const BatchEncoding encoding = {
        "canary",
        hp.pos_emb_max_len,
        model.capabilities.max_audio_ms,
        [&](int32_t mel_frames) { return encoder_frames(mel_frames, hp.subsampling_factor); },
        [&](Utterance & one, int64_t & encode_us) {
            // Encodes one utterance and brings the output back to host memory, filling its
            // `encoded` and `t`. The copies are gathered into one padded tensor later, in
            // batch_fill_cross_kv.
            return encode_one_to_host(session, model, one.mel, one.frames, one.encoded, one.t, encode_us,
                                      "canary encode_one_to_host");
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

    // One token budget serves the whole batch, derived from t_max rather than from each
    // utterance's own length. Clamping at 0 keeps a negative budget out of the cache size and the
    // decode.
    const int64_t budget = std::max<int64_t>(generation_budget(model.frame_ms, t_max, limit, p), 0);
    // The cache length is the first doubling of 1024 that holds prompt and budget, capped by the
    // context limit. A prompt of 10 with a budget of 1500 needs 1510 and gets 2048, or 1024 if
    // that is the limit. Rounding this way lets batches of slightly different length ask for the
    // same kv_cap, which prepare_batched_cache needs to reuse its buffer.
    int64_t span = 1024;
    while (span < p + budget) {
        span *= 2;
    }
    const int kv_cap = static_cast<int>(std::min(span, limit));
    if (const murmex_status s = prepare_batched_cache(session, model, n, t_max, kv_cap);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The clock starts after the cache is ready, so the decode time covers the cross-KV pass and
    // the steps but not the allocation.
    const int64_t decode_start = ggml_time_us();
    if (const murmex_status s = batch_fill_cross_kv(session, model, u, t_max); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<uint8_t> active;
    // One call yields both the mask that hides padded encoder frames and the `active` flags that
    // the greedy decode takes.
    const std::vector<ggml_fp16_t> cross_mask = cross_attention_mask(u, t_max, active);
    const int window = first_window(kv_cap);

    // Builds and allocates the graph for a step that sees n_kv cache positions;
    // batched_greedy_decode calls it and runs what it gets back through `io`. The captures are
    // references to locals, which is sound because the decode finishes inside this function.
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
        // The mask is the same for every step, but each new graph has its own tensor, so it must
        // be uploaded again after each allocation.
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

    // Taken before the results are pushed, so turning tokens into text is not counted as decode
    // time.
    const BatchTimes times = {mel_us, encode_us, ggml_time_us() - decode_start};
    push_batch_results(session, u, tokens, reasons, times,
                       [&](const std::vector<int32_t> & ids, UtteranceResult & r) {
                           std::vector<int32_t> kept;
                           // Special tokens are left out of `text` unless the caller asked to keep
                           // them; `raw_text` below is decoded from the full list.
                           for (const int32_t id : ids) {
                               if (params.keep_special_tags != 0 || !model.vocab.is_special(id)) {
                                   kept.push_back(id);
                               }
                           }
                           r.text = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
                           // At most one leading space is removed, so text that begins with two
                           // keeps the second. `raw_text` is not trimmed.
                           if (!r.text.empty() && r.text.front() == ' ') {
                               r.text.erase(0, 1);
                           }
                           // The whole text forms a single segment, which is added even when the
                           // text is empty.
                           SegmentResult segment;
                           segment.text = r.text;
                           r.segments.push_back(std::move(segment));
                           r.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
                       });
    log_batch_times("canary", n, t_max, kv_cap, static_cast<int>(p), times);
    return MURMEX_STATUS_OK;
}

} // namespace murmex::canary
