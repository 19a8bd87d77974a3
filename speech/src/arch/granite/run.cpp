// The single run: features, encoder and projector, the prompt with one placeholder per audio token, the
// prefill and greedy steps on a cache sized to the need, and the transcript parsed into results.
#include "arch/granite/encode.h"
#include "arch/granite/graphs.h"
#include "arch/granite/log_fail.h"
#include "arch/granite/model.h"
#include "arch/granite/prompt.h"

#include "core/dump.h"
#include "core/log.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace murmex::granite {
namespace {

// Transcribes one recording. run makes the features, encodes and projects them into
// session.audio_features, builds the prompt and plans the cache size; prefill then evaluates the
// whole prompt at once and yields the first token, and steps adds one token at a time until a stop
// reason. The two decoder phases share session.single_cache, so prefill must finish before steps
// starts. Each replaces the session's compute context, so tensors of an earlier graph must not be
// used afterwards.
constexpr const char * run_tag = "granite run";
constexpr const char * run_oom = " \xE2\x80\x94 out of memory.";
constexpr size_t prefill_mib = 64;
constexpr size_t step_mib = 32;

struct Prompt {
    std::vector<int32_t> prefix;
    std::vector<int32_t> suffix;
    std::vector<int32_t> ids; // prefix, one 0 per audio token, suffix
};

// Builds a t by t mask in which row q opens columns 0 to q and the rest stay at minus infinity.
// For t = 3 the rows have 1, 2 and 3 open cells. The size grows with the square of the prompt:
// 4096 tokens take 32 MiB at two bytes a cell.
std::vector<ggml_fp16_t> causal_mask(int32_t t) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t, ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t q = 0; q < t; ++q) {
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(q) * t, q + 1, open);
    }
    return mask;
}

// Keeps the existing cache when it is large enough, so its capacity may exceed the requested size.
// Old entries need no clearing, because prefill restarts at position 0 and the step mask hides
// cells not yet written.
murmex_status prepare_cache(GraniteSession & session, const GraniteModel & model, int32_t size) {
    causal_lm::KvCache & kv = session.single_cache;
    if (kv.k != nullptr && kv.capacity >= size) {
        return MURMEX_STATUS_OK;
    }
    // The old cache goes first, so the two never take up memory together.
    causal_lm::kv_free(kv);
    const DecoderHParams & d = model.hparams.decoder;
    const int type = session.kv_type == 1 ? 0 : 1;
    if (!causal_lm::kv_init(kv, model.backends.primary, size, d.n_kv_heads, d.head_dim, d.n_layers, type)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers)%s "
            "Lower murmex_session_params.n_ctx or shorten the audio.",
            size, d.n_kv_heads, d.head_dim, d.n_layers, run_oom);
    }
    return MURMEX_STATUS_OK;
}

// Needs a scheduler in the session and a cache with room for the whole prompt. The token returned
// in first is predicted but not yet in the cache; steps feeds it in at position t.
murmex_status prefill(GraniteSession & session, const GraniteModel & model, const Prompt & prompt,
                      int32_t & first) {
    if (reset_compute_ctx(session, prefill_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "granite run: decoder compute context allocation failed%s", run_oom);
    }
    const int32_t t = static_cast<int32_t>(prompt.ids.size());
    const PrefillGraph g =
        build_prefill_graph(session.compute_ctx, model.tensors, model.hparams, session.single_cache, t,
                            session.n_audio, static_cast<int32_t>(prompt.prefix.size()),
                            static_cast<int32_t>(prompt.suffix.size()), session.flash_decoder);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler still holds the assignments of its last graph, so it is reset before a new
    // graph is allocated. The inputs can be written only after that allocation, which gives them
    // their buffers.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "granite run: decoder prefill graph allocation failed%s",
                        run_oom);
    }
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    const std::vector<ggml_fp16_t> mask = causal_mask(t);
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    // The byte count comes from the graph tensor, so session.audio_features must hold at least
    // that much: n_audio rows of the decoder's width.
    ggml_backend_tensor_set(g.audio_features, session.audio_features.data(), 0,
                            ggml_nbytes(g.audio_features));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "granite run: decoder prefill compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Times the compute call alone; building the mask and uploading the inputs are left out.
    session.decode_us = ggml_time_us() - start;
    session.single_cache.used = t;
    if (dump_enabled()) {
        for (const auto & [name, tensor] : g.dumps) {
            dump_tensor(name.c_str(), tensor, "decoder");
        }
    }
    // The index of the largest value is used as the token id, so g.logits must hold the scores of
    // a single position. On a tie the lowest id wins.
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    first = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    return MURMEX_STATUS_OK;
}

// budget is the starting value in steps and remains when no other reason ends the loop. run treats
// it as a cut-off transcript, while repetition has already set its session flags.
enum class Stop { eos, repetition, budget };

// Greedy steps from position T; the output gets every token before end-of-stream.
murmex_status steps(GraniteSession & session, const GraniteModel & model, int32_t t, int64_t budget,
                    int32_t first, std::vector<int32_t> & out, Stop & stop) {
    stop = Stop::budget;
    if (reset_compute_ctx(session, step_mib) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Uses the real capacity and not the planned size, because a reused cache may be larger and
    // the mask must span all of its cells.
    const int32_t n_kv = session.single_cache.capacity;
    // One graph serves all steps: it is built and allocated once, and only its input values change
    // between computes.
    const StepGraph g = build_step_graph(session.compute_ctx, model.tensors, model.hparams,
                                         session.single_cache, n_kv, session.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "granite run: decode step graph allocation failed%s",
                        run_oom);
    }
    // The output is held to both the budget and the free cells. With a capacity of 500, a prompt
    // of 450 and a budget of 200, max_new is 50.
    const int64_t max_new = std::min<int64_t>(budget, int64_t{n_kv} - t);
    const int32_t eos = model.hparams.eos_id;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    // Opens the prompt's cells, which prefill has written; later cells are opened one by one as
    // tokens are added.
    std::fill_n(mask.begin(), t, ggml_fp32_to_fp16(0.0f));
    int32_t token = first;
    int32_t p = t;
    // max_new doesn't change inside the loop, so this test only guards the entry; the loop ends
    // through its breaks or an error return.
    while (max_new >= 1) {
        // Tested before the token is stored, so end-of-stream never reaches the output or the
        // text.
        if (token == eos) {
            stop = Stop::eos;
            break;
        }
        out.push_back(token);
        if (trim_repetition(out, run_tag, MURMEX_LOG_WARN)) {
            session.truncated = 1;
            session.repetition = 1;
            stop = Stop::repetition;
            break;
        }
        // Leaves before computing another token that could not be stored. For max_new = 3 there
        // are three tokens but two computes, since the first came from prefill.
        if (static_cast<int64_t>(out.size()) >= max_new) {
            break;
        }
        const int64_t row = p;
        // The token's own cell must be open before the compute so that it can attend to itself.
        // Earlier cells stay open, so the visible range grows by one per step.
        mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "granite run: step compute failed (%d)",
                            static_cast<int>(cs));
        }
        // The graph picks the best token itself, so one id is read back and not a whole row of
        // logits.
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof(int32_t));
        session.single_cache.used = p + 1;
        ++p;
    }
    // If there was no room for output the loop never ran, so an end-of-stream as the first token
    // is recognised here and not reported as a truncation.
    if (max_new < 1 && token == eos) {
        stop = Stop::eos;
    }
    return MURMEX_STATUS_OK;
}

// Multiplies in 64 bits, since 3,000,000 samples times 1000 already exceeds 32 bits. At 16,000 Hz,
// 48,000 samples give 3000 ms; without a known rate the result is 0.
int64_t duration_ms(const GraniteModel & model, int n_samples) {
    const int32_t rate = model.frontend != nullptr ? model.frontend->config.sample_rate : 0;
    return rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
}

} // namespace

murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    auto & session = *static_cast<GraniteSession *>(base);
    const auto & model = *static_cast<const GraniteModel *>(session.model);
    if (!model.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    }
    const HParams & hp = model.hparams;

    const int64_t mel_start = ggml_time_us();
    int t_enc = 0;
    if (const murmex_status s =
            stack_features(*model.frontend, samples, n_samples, session.n_threads, session.features, t_enc);
        s != MURMEX_STATUS_OK) {
        return log_fail(s, "granite run: mel/stack failed (%s)", murmex_status_string(s));
    }
    session.mel_us = ggml_time_us() - mel_start;
    if (dump_enabled()) {
        const int64_t shape[2] = {t_enc, hp.encoder.input_dim};
        dump_host_f32("enc.mel.in", session.features.data(), session.features.size(), shape, 2, "encoder");
    }
    EncodeTimes times;
    // Must run before the prompt is built: n_audio sets both the keyword budget and the number of
    // placeholders.
    if (const murmex_status s = encode_and_project(session, model, session.features, t_enc,
                                                   session.audio_features, session.n_audio, times, run_tag);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    session.encode_us = times.encoder_us;

    const int32_t n_ctx = decoder_context(session, model);
    Prompt prompt;
    // Keywords may use what the context has left after the audio and a reserve for the rest of the
    // prompt.
    if (const murmex_status s = build_task_prompt(model, &params, n_ctx - session.n_audio - prompt_reserve,
                                                  prompt.prefix, prompt.suffix, nullptr);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The order must match the lengths handed to build_prefill_graph. With 10 prefix, 30 audio and
    // 12 suffix tokens, t is 52 and the audio takes positions 10 to 39.
    prompt.ids = prompt.prefix;
    prompt.ids.insert(prompt.ids.end(), static_cast<size_t>(session.n_audio), 0);
    prompt.ids.insert(prompt.ids.end(), prompt.suffix.begin(), prompt.suffix.end());
    const int64_t t = static_cast<int64_t>(prompt.ids.size());
    // Planned before the cache is touched, so input that is too long is refused without allocating
    // decoder memory.
    const SinglePlan plan = plan_single(n_ctx, t, generation_budget(model, &params, session.n_audio));
    if (!plan.fits) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
            "within the %d-token context (need %lld). Shorten the audio (see "
            "murmex_capabilities.max_audio_ms), split it into segments, or shorten the transcript prefix.",
            session.n_audio, static_cast<int>(t - session.n_audio), n_ctx,
            static_cast<long long>(t + output_room));
    }
    const int64_t budget = plan.budget;
    const int32_t size = plan.cache_size;
    if (const murmex_status s = prepare_cache(session, model, size); s != MURMEX_STATUS_OK) {
        return s;
    }
    int32_t first = 0;
    if (const murmex_status s = prefill(session, model, prompt, first); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<int32_t> tokens;
    Stop stop = Stop::budget;
    if (const murmex_status s = steps(session, model, static_cast<int32_t>(t), budget, first, tokens, stop);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    if (stop == Stop::budget) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN,
            "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
            "before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(tokens.size()));
        // Runs after the warning, so the logged count is the one before trimming, while
        // n_generated below is taken afterwards.
        trim_repetition_at_budget(tokens, run_tag, MURMEX_LOG_WARN);
    }
    session.n_generated = static_cast<int32_t>(tokens.size());
    const bool continues = params.prefix != nullptr && params.prefix[0] != '\0';
    std::string text = model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    if (continues) {
        // Drops the leading spaces of a continuation; text made of spaces alone becomes empty.
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                       : text.find_first_not_of(' '));
    }
    session.has_result = 1;
    finalize_result(model, &params, text, duration_ms(model, n_samples), session);
    // Decodes again to keep the leading space dropped above: prefix "Hello" and output " world"
    // give "Hello world". It follows finalize_result, which is handed the same session, so this
    // value is the one that stays.
    if (continues) {
        session.raw_text =
            params.prefix + model.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    }
    // Tested first because a repetition also sets truncated and would otherwise be reported as a
    // plain truncation. With either status the session still holds a result.
    if (session.repetition != 0) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated != 0 ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::granite
