// The batch run: every utterance encoded on its own, every prompt through one batched prefill, and batched
// greedy steps; the single run once per utterance when batching could not reproduce it. Also the family's
// operations table.
#include "arch/moss/log_fail.h"
#include "arch/moss/model.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <cmath>

namespace murmex::moss {
namespace {

// Decides whether a batch can share one decoder pass and then runs it together or one by one.
// run_batch works out prompt lengths from sample counts alone, so falling back costs no encoding.
// run_batch_together encodes the inputs, pads their prompts to one length, fills a batched cache
// through batched_prefill and hands its state to the shared greedy loop. An input that fails keeps
// its row in the batch as an inactive one, so results line up with the inputs.
constexpr size_t batch_prefill_context_mib = 32;
constexpr size_t batch_step_context_mib = 16;

// One input's way through the batch. ok turns 1 only once the audio is encoded and the prompt fits
// the context; otherwise status holds the reason. A prompt that was too long is still stored here,
// so readers have to test ok and not whether the prompt is empty.
struct Utterance {
    std::vector<float> audio;
    int32_t t_enc = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> positions;
    uint8_t ok = 0;
    int32_t status = MURMEX_STATUS_OK;
};

// Runs the ordinary single run on each input through the shared serial driver, so chunked prefill
// and tensor dumps work as they do there.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

// Does for one utterance what the end of run does for the session. The tokens are taken by value
// because the end token is removed. The status is set to OK, so the caller has to apply a
// truncation or repetition status afterwards.
void build_utterance_result(UtteranceResult & r, const MossModel & model, const murmex_run_params & params,
                            std::vector<int32_t> tokens, int n_samples) {
    r = UtteranceResult{};
    if (!tokens.empty() && tokens.back() == model.eos_id) {
        tokens.pop_back();
    }
    const std::string text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    const int32_t rate = model.hparams.sample_rate;
    const int64_t duration = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
    store_transcript(r, &params, text, duration);
    r.has_result = 1;
    r.status = MURMEX_STATUS_OK;
}

// Stands in for an input that has no transcript, so the result list keeps one entry per input.
UtteranceResult status_only(int32_t status) {
    UtteranceResult r;
    r.status = status;
    return r;
}

// Unlike the single run's cache, this one is reused only when batch size and window both match
// exactly, because the batched graphs are built for those dimensions. A bigger cache does not
// serve a smaller batch.
murmex_status prepare_batched_cache(MossSession & session, const MossModel & model, int batch, int n_kv) {
    if (session.batch_kv.k != nullptr && session.batch_kv_size == batch && session.batch_kv_capacity == n_kv) {
        ggml_backend_buffer_clear(session.batch_kv.buffer, 0);
        return MURMEX_STATUS_OK;
    }
    causal_lm::kv_free(session.batch_kv);
    // Zeroed before the allocation, so after a failure the recorded size cannot match a later
    // request.
    session.batch_kv_size = 0;
    session.batch_kv_capacity = 0;
    const MossHParams & hp = model.hparams;
    if (!causal_lm::kv_init_batched(session.batch_kv, model.backends.primary, n_kv, hp.n_kv_heads, hp.head_dim,
                                    hp.dec_n_layers, batch, kv_element_type(session))) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "moss run_batch: batched KV allocation failed");
    }
    session.batch_kv_size = batch;
    session.batch_kv_capacity = n_kv;
    return MURMEX_STATUS_OK;
}

// Runs all prompts through one graph as rows of t tokens, where t is the longest prompt, and fills
// state with each utterance's first token and next position. Shorter prompts are padded at the end
// and failed inputs are padding throughout. It resets the shared compute context, so it must be
// done before the step graph is built.
murmex_status batched_prefill(MossSession & session, const MossModel & model, const std::vector<Utterance> & u,
                              int t, causal_lm::PrefillState & state) {
    const MossHParams & hp = model.hparams;
    const int batch = static_cast<int>(u.size());
    if (const murmex_status s = reset_compute_context(session, batch_prefill_context_mib); s != MURMEX_STATUS_OK) {
        return s;
    }
    const BatchedPrefillGraph g = build_batched_prefill_graph(session.compute_ctx, model.weights, hp, session.batch_kv,
                                                              t, batch, session.decoder_use_flash != 0);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status s = ensure_scheduler(session, model); s != MURMEX_STATUS_OK) {
        return s;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t hidden = static_cast<size_t>(hp.hidden_size);
    const size_t rows = static_cast<size_t>(t) * static_cast<size_t>(batch);
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> audio(rows * hidden, 0.0f);
    // 1 leaves a token's own embedding in place and 0 gives the slot to the audio row. Padding
    // keeps 1 and a zero audio row.
    std::vector<float> keep(rows, 1.0f);
    std::vector<int32_t> positions(rows);
    std::vector<int64_t> kv_idx(rows);
    // Failed inputs keep index 0, which is still a valid row for the graph to read; their token is
    // discarded below.
    std::vector<int32_t> last(static_cast<size_t>(batch), 0);
    for (size_t b = 0; b < u.size(); ++b) {
        const size_t base = b * static_cast<size_t>(t);
        // Filled before the ok test because the graph also writes cache rows for failed inputs and
        // needs valid indices for them.
        for (size_t i = 0; i < static_cast<size_t>(t); ++i) {
            kv_idx[base + i] = static_cast<int64_t>(i);
            positions[base + i] = static_cast<int32_t>(i);
        }
        const Utterance & one = u[b];
        if (one.ok == 0) {
            continue;
        }
        std::copy(one.prompt.begin(), one.prompt.end(), ids.begin() + static_cast<ptrdiff_t>(base));
        for (size_t k = 0; k < one.positions.size(); ++k) {
            // Positions count within one prompt, so the row's base is added: with t = 300,
            // position 10 of utterance 2 lands at 610. The k-th embedding belongs to the k-th
            // position.
            const size_t at = base + static_cast<size_t>(one.positions[k]);
            keep[at] = 0.0f;
            std::copy_n(one.audio.begin() + static_cast<ptrdiff_t>(k * hidden), hidden,
                        audio.begin() + static_cast<ptrdiff_t>(at * hidden));
        }
        // Points at the utterance's last real token. Reading at t - 1 would take the prediction
        // from padding in the shorter prompts.
        last[b] = static_cast<int32_t>(one.prompt.size()) - 1;
    }
    // One causal mask does for the whole batch: padding comes after the real tokens, and no token
    // looks ahead, so real tokens never see it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    std::vector<int32_t> first(static_cast<size_t>(batch));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    state.active.assign(static_cast<size_t>(batch), 0);
    state.first_token.assign(static_cast<size_t>(batch), 0);
    state.position.assign(static_cast<size_t>(batch), 0);
    for (size_t b = 0; b < u.size(); ++b) {
        if (u[b].ok != 0) {
            state.active[b] = 1;
            state.first_token[b] = first[b];
            // Each utterance continues right after its own prompt and not at t, so its positions
            // run on without a gap and new rows replace the padding.
            state.position[b] = static_cast<int32_t>(u[b].prompt.size());
        }
    }
    return MURMEX_STATUS_OK;
}

// Expects the suffix that run_batch fitted for the whole batch. Trouble with one input goes into
// that input's status and the others continue; a failure in a shared graph ends the call with an
// error. Results are appended only at the end, so an abort or error during encoding or decoding
// adds none.
murmex_status run_batch_together(MossSession & session, const MossModel & model, const float * const * samples,
                                 const int * n_samples, int n, const murmex_run_params & params,
                                 const std::vector<int32_t> & suffix) {
    const MossHParams & hp = model.hparams;
    const int32_t n_ctx = context_length(session, model);
    dump_init();
    std::vector<Utterance> u(static_cast<size_t>(n));
    int t = 0;
    int max_t_enc = 0;
    for (int i = 0; i < n; ++i) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        Utterance & one = u[static_cast<size_t>(i)];
        // As the serial driver answers them: an input without samples is a bad argument, not a success.
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            one.status = MURMEX_STATUS_INVALID_ARGUMENT;
            continue;
        }
        // Each utterance gets its own embedding buffer, since all of them are needed together in
        // the prefill. The single run writes to the session's buffer instead.
        if (const murmex_status s = encode(session, model, samples[i], n_samples[i], false, one.audio, one.t_enc,
                                           session.mel_us, session.encode_us);
            s != MURMEX_STATUS_OK) {
            one.status = s;
            continue;
        }
        build_prompt(hp, one.t_enc, one.prompt, one.positions, &suffix);
        if (static_cast<int64_t>(one.prompt.size()) + generation_reserve > n_ctx) {
            log(MURMEX_LOG_ERROR, "moss run_batch: utterance %d input too long \xE2\x80\x94 %zu prompt + %d generation "
                "exceed the %d-token context.", i, one.prompt.size(), generation_reserve, n_ctx);
            one.status = MURMEX_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // Only inputs that made it this far count toward the shared prompt length and budget.
        one.ok = 1;
        t = std::max(t, static_cast<int>(one.prompt.size()));
        max_t_enc = std::max(max_t_enc, one.t_enc);
    }
    // No input can be decoded, so the graphs are skipped. The call itself succeeds and each result
    // carries its own reason.
    if (t == 0) {
        for (const Utterance & one : u) {
            session.batch_results.push_back(status_only(one.status));
        }
        return MURMEX_STATUS_OK;
    }
    // One budget for the whole batch, by the single run's formula but from the longest audio and
    // the longest prompt. With max_t_enc 200 it is 400 + 128 = 528, so an utterance with shorter
    // audio may get more room than it would alone.
    const int budget = static_cast<int>(
        std::max<int64_t>(0, std::min<int64_t>(std::max<int64_t>(int64_t{2} * max_t_enc, 128) + 128, n_ctx - t)));
    int64_t n_kv = 1024;
    // Doubles until the longest prompt and the budget fit: 260 + 528 = 788 stays at 1024, while
    // 1500 would take 2048. The context length caps it.
    while (n_kv < int64_t{t} + budget && n_kv < n_ctx) {
        n_kv *= 2;
    }
    n_kv = std::min<int64_t>(n_kv, n_ctx);
    if (const murmex_status s = prepare_batched_cache(session, model, n, static_cast<int>(n_kv));
        s != MURMEX_STATUS_OK) {
        return s;
    }
    causal_lm::PrefillState state;
    if (const murmex_status s = batched_prefill(session, model, u, t, state); s != MURMEX_STATUS_OK) {
        return s;
    }
    // The prefill graph is no longer needed, since batched_prefill has already copied its tokens
    // into state.
    if (const murmex_status s = reset_compute_context(session, batch_step_context_mib); s != MURMEX_STATUS_OK) {
        return s;
    }
    const StepGraph g = build_batched_step_graph(session.compute_ctx, model.weights, hp, session.batch_kv,
                                                 static_cast<int>(n_kv), n, session.decoder_use_flash != 0);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    set_backend_threads(session.sched, session.n_threads);
    const EncDecStepIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    // Every list starts with the prefill's token, which counts toward the budget as in the single run.
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    // Lists of failed inputs stay empty, in line with their inactive flag.
    for (size_t b = 0; b < tokens.size(); ++b) {
        if (state.active[b] != 0) {
            tokens[b] = {state.first_token[b]};
        }
    }
    std::vector<uint8_t> reasons;
    if (const murmex_status s =
            causal_lm::batched_greedy_decode(session, session.sched, io, n, static_cast<int>(n_kv), model.eos_id,
                                             budget, state, tokens, nullptr, &reasons);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Walks the inputs in order, so result i always belongs to samples[i].
    for (size_t i = 0; i < u.size(); ++i) {
        const Utterance & one = u[i];
        if (one.ok == 0) {
            session.batch_results.push_back(status_only(one.status));
            continue;
        }
        UtteranceResult r;
        build_utterance_result(r, model, params, tokens[i], n_samples[i]);
        // Both endings keep the transcript and mark the session as truncated; the status of each
        // result tells them apart.
        if (reasons[i] == end_by_budget || reasons[i] == end_by_repetition) {
            session.truncated = 1;
            r.status = reasons[i] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        session.batch_results.push_back(std::move(r));
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Checks everything that would make a shared pass differ from single runs before any audio is
// encoded, and at the first obstacle hands the whole batch to the serial path. The batch is never
// split between the two.
murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<MossSession *>(base);
    const auto & model = *static_cast<const MossModel *>(session.model);
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    // A batch of one has nothing to share, and batched_prefill writes no tensor dumps, so dumping
    // needs the single run.
    if (session.decoder_use_flash == 0 || n == 1 || dump_enabled()) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    const MossHParams & hp = model.hparams;
    const int32_t n_ctx = context_length(session, model);
    // The prompt's length without any audio. Fitting the hot words against it gives the largest
    // room an utterance could have, and the loop below checks that each one really has enough.
    const auto fixed = static_cast<int64_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
    std::vector<int32_t> suffix;
    int32_t used = 0;
    if (build_vocabulary_suffix(model, &params, static_cast<int32_t>(n_ctx - fixed - generation_reserve), suffix,
                                used) != MURMEX_STATUS_OK) {
        // The serial path fits the terms again for each utterance, so a failure here does not
        // decide the outcome for the batch.
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    const int chunk = causal_lm::prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        // Inputs without samples do not stand in the way of batching; run_batch_together gives
        // them their own error status.
        if (samples[i] == nullptr || n_samples[i] <= 0) {
            continue;
        }
        const int64_t t_enc = audio_tokens_for_samples(hp, n_samples[i]);
        // Has to come before the count is narrowed to int for build_prompt.
        if (t_enc > count_limit) {
            return run_batch_serial(base, samples, n_samples, n, params);
        }
        std::vector<int32_t> plain;
        std::vector<int32_t> positions;
        build_prompt(hp, static_cast<int>(t_enc), plain, positions, nullptr);
        // The single run fits the hot words into what its own prompt leaves: a smaller room there would
        // keep fewer terms than this batch-wide fit.
        const int64_t own_budget =
            std::max<int64_t>(0, int64_t{n_ctx} - generation_reserve - static_cast<int64_t>(plain.size()));
        std::vector<int32_t> prompt;
        build_prompt(hp, static_cast<int>(t_enc), prompt, positions, &suffix);
        // If the terms took 40 tokens batch-wide, an utterance with room for 30 sends the batch to
        // the serial path, while one with exactly 40 does not.
        if (own_budget < used) {
            return run_batch_serial(base, samples, n_samples, n, params);
        }
        // batched_prefill takes the whole prompt in one pass. A prompt of exactly one chunk is
        // still accepted, the same limit at which run changes over to chunks.
        if (static_cast<int64_t>(prompt.size()) > chunk) {
            log(MURMEX_LOG_DEBUG,
                "moss run_batch: utterance %d needs %zu prompt tokens (> %d) \xE2\x80\x94 running the batch serially "
                "so prefill can chunk",
                i, prompt.size(), chunk);
            return run_batch_serial(base, samples, n_samples, n, params);
        }
    }
    return run_batch_together(session, model, samples, n_samples, n, params, suffix);
}

// The slots are filled by position, so every entry has to keep its place in the order ArchOps
// declares. Null marks an operation this family does not provide.
const ArchOps ops = {
    "moss",  load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr, nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

} // namespace murmex::moss
