// The single-utterance run: features, one encoder pass, the chat prompt with the audio frames in place of
// the placeholders, one prefill pass and greedy decoding over a step graph built once per run.
#include "arch/canary_qwen/graphs.h"
#include "arch/canary_qwen/log_fail.h"
#include "arch/canary_qwen/model.h"

#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::canary_qwen {
namespace {

constexpr const char * guard_label = "canary_qwen run";
// Counted in MiB for reset_compute_context(), while the step size below is in bytes and goes
// straight to ggml_init(): 16777216 is 16 MiB.
constexpr size_t prefill_context_mib = 32;
constexpr size_t step_context_bytes = 16777216;

// Times in microseconds, shared by prefill() and decode_steps(). The clocks run on every call;
// `on`, set in prefill(), decides only whether the graph and the totals are logged. `per_step_us`
// holds compute time alone, without input upload or token readback.
struct StepProfile {
    bool on = false;
    int64_t prefill_us = 0;
    int64_t input_set_us = 0;
    int64_t compute_us = 0;
    int64_t argmax_get_us = 0;
    std::vector<int64_t> per_step_us;
};

void dump_prefill(const PrefillGraph & g, const HParams & hp) {
    if (!dump_enabled()) {
        return;
    }
    const auto dump_if = [](const ggml_tensor * t, const char * name, const char * stage) {
        if (t != nullptr) {
            dump_tensor(name, t, stage);
        }
    };
    dump_if(g.audio_injected, "dec.audio_injected", "decoder.audio_injected");
    dump_if(g.block0_out, "dec.block.0.out", "decoder.block0");
    char name[48];
    // The names follow the layer count: 28 layers give dec.block.14.out here and dec.block.27.out
    // below.
    std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers / 2);
    dump_if(g.block_mid_out, name, "decoder.block_mid");
    std::snprintf(name, sizeof name, "dec.block.%d.out", hp.dec_n_layers - 1);
    dump_if(g.block_last_out, name, "decoder.block_last");
    dump_if(g.out_before_head, "dec.out_before_head", "decoder.out_before_head");
    dump_if(g.logits, "dec.logits_raw.gen0", "decoder.logits.gen0");
}

void log_graph_ops(const ggml_cgraph * graph) {
    // The ggml accessors take a non-const graph, hence the casts; the graph is only read.
    const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph *>(graph));
    log(MURMEX_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
    std::vector<int> counts(GGML_OP_COUNT, 0);
    for (int i = 0; i < n; ++i) {
        ++counts[static_cast<size_t>(ggml_graph_node(const_cast<ggml_cgraph *>(graph), i)->op)];
    }
    int shown = 0;
    // The limit of 12 cuts by the order of the op enum, not by frequency, so a frequent op with a
    // high number can be missing from the log.
    for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
        if (counts[static_cast<size_t>(op)] > 0) {
            log(MURMEX_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                counts[static_cast<size_t>(op)]);
            ++shown;
        }
    }
}

void log_profile(const StepProfile & p, int32_t t_prompt, int32_t max_n_kv, bool flash) {
    const auto steps = static_cast<int>(p.per_step_us.size());
    log(MURMEX_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, max_n_kv, steps,
        flash ? 1 : 0);
    log(MURMEX_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", p.prefill_us / 1000.0);
    log(MURMEX_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
        p.input_set_us / 1000.0, p.compute_us / 1000.0, p.argmax_get_us / 1000.0);
    // A run whose first token already ends the stream has no steps. Leaving here keeps the
    // divisions by `steps` and the front() and back() of an empty vector from being reached.
    if (steps < 1) {
        return;
    }
    std::vector<int64_t> sorted = p.per_step_us;
    std::sort(sorted.begin(), sorted.end());
    // The percentile is an actual sample, found by rounding the rank down. With 5 steps, q = 0.9
    // gives floor(3.6) = 3, the fourth smallest time, and q = 0.99 gives the same one.
    const auto at = [&](double q) {
        const auto i = std::min(static_cast<size_t>(std::floor(q * (steps - 1))), sorted.size() - 1);
        return sorted[i] / 1000.0;
    };
    log(MURMEX_LOG_DEBUG, "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
        p.compute_us / 1000.0 / steps, at(0.5), at(0.9), at(0.99), sorted.front() / 1000.0, sorted.back() / 1000.0);
    log(MURMEX_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", p.input_set_us / 1000.0 / steps);
    log(MURMEX_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", p.argmax_get_us / 1000.0 / steps);
}

// The single cache, cleared, holding at least `n_kv` positions.
murmex_status prepare_cache(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t n_kv) {
    return causal_lm::prepare_cache(s.kv, m.primary_backend, n_kv, kv_geometry(m, s.kv_type), "canary_qwen");
}

// Runs the whole prompt through the decoder once, which fills the cache rows 0 to t_prompt - 1,
// and leaves exactly one token in `tokens`. The cache must have been prepared for this run, and
// `encoder_out` must hold the frames of this audio.
murmex_status prefill(CanaryQwenSession & s, const CanaryQwenModel & m, const std::vector<int32_t> & prompt,
                      int32_t t_audio, std::vector<int32_t> & tokens, StepProfile & prof) {
    const HParams & hp = m.hparams;
    const auto t_prompt = static_cast<int32_t>(prompt.size());
    if (reset_compute_context(s, prefill_context_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    const auto prefix = static_cast<int32_t>(m.prompt_prefix.size());
    const auto suffix = static_cast<int32_t>(m.prompt_suffix.size());
    const uint32_t flags =
        (s.decoder_flash ? prefill_flag_flash : 0u) | (dump_enabled() ? 0u : prefill_flag_last_only);
    const PrefillGraph g =
        build_prefill_graph(s.compute_ctx, m.tensors, hp, s.kv, t_prompt, t_audio, prefix, suffix, flags);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler still carries the assignments of the graph it ran before, so it is reset
    // before a new one is allocated. Allocation must also come before any tensor_set, because the
    // inputs have no memory until then.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. "
                        "Lower murmex_session_params.n_ctx or shorten the audio.",
                        t_prompt);
    }
    std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
    for (int32_t i = 0; i < t_prompt; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    // A graph may come without an audio input. Where there is one, the graph tensor decides the
    // byte count, so `encoder_out` has to be at least that long.
    if (g.audio_in != nullptr) {
        ggml_backend_tensor_set(g.audio_in, s.encoder_out.data(), 0, ggml_nbytes(g.audio_in));
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(t_prompt);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    prof.on = env_flag("MURMEX_PERF_DEBUG");
    // The clock starts after the uploads, so this figure is compute time only.
    const int64_t start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph); cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "canary_qwen run: prefill compute failed (%d)",
                        static_cast<int>(cs));
    }
    prof.prefill_us = ggml_time_us() - start;
    // The cache counters move only after a successful compute. From here the next free row is
    // t_prompt, which is where decode_steps() writes first.
    s.kv.used = s.kv.second_counter = t_prompt;
    dump_prefill(g, hp);
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // max_element keeps the first of equal values: the lower index wins.
    tokens.assign(1, static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    return MURMEX_STATUS_OK;
}

// Why decoding ended: the end token, no room left in the cache or the token budget, or a detected
// repetition. run() turns the last two into session flags and a status other than OK.
enum class Stop { end, budget, repetition };

// Builds and allocates one graph and then repeats it, changing only four inputs a step: token,
// position, cache row and mask. It must follow a successful prefill(), which supplies the first
// token and the filled rows.
murmex_status decode_steps(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t t_prompt, const RunLimits & l,
                           std::vector<int32_t> & tokens, Stop & stop, StepProfile & prof) {
    const HParams & hp = m.hparams;
    // The cache may be larger than this run asked for, and the graph must not reach beyond either
    // limit, so the smaller one wins.
    const int32_t max_n_kv = std::min(l.n_kv, s.kv.capacity);
    ggml_init_params params{step_context_bytes, nullptr, true};
    // The prefill graph lives in the old context and is gone after this. That is fine because
    // prefill() has already copied the logits it needs to the host.
    if (s.compute_ctx != nullptr) {
        ggml_free(s.compute_ctx);
    }
    s.compute_ctx = ggml_init(params);
    if (s.compute_ctx == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    const StepGraph g = build_step_graph(s.compute_ctx, m.tensors, hp, s.kv, max_n_kv, s.decoder_flash);
    if (prof.on && g.graph != nullptr) {
        log_graph_ops(g.graph);
    }
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "murmex_session_params.n_ctx or shorten the audio.");
    }
    // Every row starts closed: minus infinity added to an attention score leaves no weight after
    // the softmax. Rows are opened as they are filled, so unwritten cache content has no
    // influence.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    stop = Stop::end;
    // One step fills one row. With 512 rows and a prompt of 500 there are 12 steps, writing rows
    // 500 to 511. The max() turns a prompt that fills or exceeds the window into zero steps
    // instead of a negative limit.
    const int32_t step_limit = std::max(max_n_kv, t_prompt) - t_prompt;
    int32_t pos = t_prompt;
    // If prefill already chose the end token, the body is skipped and `stop` keeps its value of
    // end.
    for (int32_t done = 0; tokens.back() != hp.end_id; ++done) {
        if (done == step_limit) {
            stop = Stop::budget;
            break;
        }
        int64_t start = ggml_time_us();
        const int64_t step_start = start;
        // The first step opens the prompt rows and its own; each later step adds just the row it
        // writes. For a prompt of 3, step 0 opens rows 0 to 3 and step 1 opens row 4.
        if (done == 0) {
            std::fill_n(mask.begin(), std::min(t_prompt + 1, max_n_kv), open);
        } else {
            mask[static_cast<size_t>(pos)] = open;
        }
        const int32_t token = tokens.back();
        // The row equals the position but is uploaded as 64 bits, so it needs a variable of its
        // own.
        const int64_t row = pos;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        start = ggml_time_us();
        prof.input_set_us += start - step_start;
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph); cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "canary_qwen run: step compute failed (%d)",
                            static_cast<int>(cs));
        }
        const int64_t computed = ggml_time_us();
        prof.compute_us += computed - start;
        prof.per_step_us.push_back(computed - start);
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        prof.argmax_get_us += ggml_time_us() - computed;
        tokens.push_back(next);
        // `pos` is the row just written, so the count of filled rows is one more.
        s.kv.used = s.kv.second_counter = pos + 1;
        // The prefill logits count as gen0, so the eighth step yields gen8.
        if (done + 1 == 8 && dump_enabled()) {
            dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        }
        // The end token has already been appended and stays in the list that transcript() gets.
        // Testing it first means that an end token falling on the last budgeted place counts as a
        // normal end, not as truncation.
        if (next == hp.end_id) {
            break;
        }
        if (trim_repetition(tokens, guard_label, MURMEX_LOG_WARN)) {
            stop = Stop::repetition;
            break;
        }
        ++pos;
        // The token from prefill counts towards the budget: a budget of 4 allows that token and
        // three steps.
        if (static_cast<int32_t>(tokens.size()) >= l.budget) {
            stop = Stop::budget;
            break;
        }
    }
    if (prof.on) {
        log_profile(prof, t_prompt, max_n_kv, s.decoder_flash);
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status run(murmex_session * session, const float * samples, int n_samples, const murmex_run_params & params) {
    (void)params;
    if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The casts are unchecked, so the caller must pass a session and model of this architecture.
    auto & s = static_cast<CanaryQwenSession &>(*session);
    const auto & m = static_cast<const CanaryQwenModel &>(*s.model);
    if (m.backends.backends.empty() || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Polled before clear_results(), so a run aborted here leaves the earlier results in place.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    s.clear_results();
    const HParams & hp = m.hparams;

    int64_t start = ggml_time_us();
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    if (const murmex_status st =
            m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel, &n_mels, &n_frames, s.n_threads, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "canary_qwen run: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    s.mel_us = ggml_time_us() - start;
    int32_t t_audio = 0;
    int64_t encode_us = 0;
    if (const murmex_status st = encode_features(s, m, s.mel, n_frames, s.encoder_out, t_audio, encode_us, true);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us = encode_us;

    // The number of encoder frames sets the prompt length, so the length check can only come after
    // encoding.
    const std::vector<int32_t> prompt = build_prompt(m, t_audio);
    const auto t_prompt = static_cast<int32_t>(prompt.size());
    const RunLimits l = run_limits(m, s.n_ctx, t_prompt, t_audio);
    // The sum is made in 64 bits. A prompt of exactly cap - min_output_tokens still runs; one
    // token more is refused, before any cache is prepared for it.
    const int64_t need = int64_t{t_prompt} + min_output_tokens;
    if (l.cap < need) {
        return log_fail(MURMEX_STATUS_INPUT_TOO_LONG,
                        "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
                        "output within the %d-token context (need %lld). Shorten the audio (see "
                        "murmex_capabilities.max_audio_ms) or split it into segments.",
                        t_audio, t_prompt - t_audio, l.cap, static_cast<long long>(need));
    }
    if (const murmex_status st = prepare_cache(s, m, l.n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The decode time covers prefill, all steps and the transcript, but not the cache preparation
    // above.
    const int64_t decode_start = ggml_time_us();
    std::vector<int32_t> tokens;
    StepProfile prof;
    if (const murmex_status st = prefill(s, m, prompt, t_audio, tokens, prof); st != MURMEX_STATUS_OK) {
        return st;
    }
    Stop stop = Stop::end;
    if (const murmex_status st = decode_steps(s, m, t_prompt, l, tokens, stop, prof); st != MURMEX_STATUS_OK) {
        return st;
    }
    // A repetition sets both flags, so callers that look only at `truncated` still see that the
    // text is incomplete.
    if (stop == Stop::repetition) {
        s.truncated = 1;
        s.repetition = 1;
    } else if (stop == Stop::budget) {
        s.truncated = 1;
        log(MURMEX_LOG_WARN,
            "canary_qwen run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(tokens.size()));
        // The cut can fall in the middle of a loop that the check after each step had not
        // reported, so the list is examined once more. The warning above gives the token count
        // before this.
        trim_repetition_at_budget(tokens, guard_label, MURMEX_LOG_WARN);
    }
    const std::string text = transcript(m, tokens);
    s.decode_us = ggml_time_us() - decode_start;
    // The results are filled in for truncated and repetitive output as well: a status other than
    // OK at the end does not mean that there is no text.
    s.text = text;
    s.raw_text = text;
    s.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    s.has_result = 1;
    SegmentResult segment;
    segment.text = text;
    // The segment ends with the audio: 40000 samples at 16000 Hz give 2500 ms. The product is
    // 64-bit because a 32-bit one would overflow beyond 2,147,483 samples.
    segment.t1_ms = int64_t{n_samples} * 1000 / hp.sample_rate;
    s.segments.assign(1, segment);
    // Repetition is tested first, since it also sets `truncated` and would otherwise be reported
    // as plain truncation.
    return s.repetition  ? MURMEX_STATUS_OUTPUT_REPETITION
           : s.truncated ? MURMEX_STATUS_OUTPUT_TRUNCATED
                         : MURMEX_STATUS_OK;
}

} // namespace murmex::canary_qwen
