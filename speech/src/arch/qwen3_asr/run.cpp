// The single-utterance run: features, one encoder pass, the chat prompt with the audio spliced in, one
// prefill pass and greedy decoding one token at a time over a fixed step graph.
#include "arch/qwen3_asr/log_fail.h"
#include "arch/qwen3_asr/model.h"

#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace murmex::qwen3_asr {
namespace {

constexpr const char * guard_label = "qwen3_asr run";
// Size handed to reset_compute_ctx before the encoder graph is built. The step graph processes a
// single token and makes do with the smaller size below.
constexpr size_t encoder_context_mib = 16;
constexpr size_t step_context_mib = 8;

// Durations in microseconds. The fields up to step_loop cover separate phases, while those from
// ctx_reset on are parts of step_loop, so adding them to a total would count that time twice.
// tensor_set, compute and tensor_get accumulate over the steps; ctx_reset, graph_build and
// sched_alloc are measured once, ahead of the loop.
struct Timings {
    int64_t mel = 0, enc_build = 0, enc_compute = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0,
            prefill_logits = 0, step_loop = 0, ctx_reset = 0, graph_build = 0, sched_alloc = 0,
            tensor_set = 0, compute = 0, tensor_get = 0;
};

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// Has to run after the encoder compute and before the scheduler is reset for the next graph, which
// hands the tensors' memory out again. last_layer counts from zero, so an 18-layer encoder writes
// enc.block.17.out.
void dump_encoder(const EncoderGraph & g, int last_layer) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("enc.subsample.out", g.subsample_out, "enc.subsample");
    dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
    dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%d.out", last_layer);
    dump_tensor(name, g.block_last_out, "enc.block.last");
    dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
    dump_tensor("enc.proj.out", g.output, "enc.proj");
}

// The decoder counterpart, with the same constraint: it belongs between the prefill compute and
// the scheduler reset in decode_steps.
void dump_prefill(const PrefillGraph & g, int last_layer) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
    char name[48];
    std::snprintf(name, sizeof name, "dec.block.%d.out", last_layer);
    dump_tensor(name, g.block_last_out, "dec.block.last");
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// generated includes the token that prefill yields, so there is one step less: 11 tokens mean 10
// steps and a factor of 0.1, and a graph_build of 20 ms prints as 2 ms/step although the graph is
// built once. With fewer than two tokens the factor is 0, which avoids a division by zero.
void log_perf(const Timings & t, int n_enc_floats, int prompt, int vocab, int generated) {
    const int steps = std::max(generated - 1, 0);
    const double per = generated >= 2 ? 1.0 / steps : 0.0;
    const int64_t sum = t.mel + t.enc_build + t.enc_compute + t.enc_d2h + t.prefill_build +
                        t.prefill_compute + t.prefill_logits + t.step_loop;
    log(MURMEX_LOG_DEBUG,
        "qwen3_asr perf breakdown:\n"
        "  mel              %8.2f ms\n"
        "  enc_build        %8.2f ms  (graph + sched + uploads)\n"
        "  enc_compute      %8.2f ms\n"
        "  enc_d2h          %8.2f ms  (%d floats)\n"
        "  prefill_build    %8.2f ms  (kv_init + prompt + graph + sched + uploads)\n"
        "  prefill_compute  %8.2f ms  (T_prompt=%d)\n"
        "  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n"
        "  step_loop        %8.2f ms  (%d steps, %.2f ms/step)\n"
        "    ctx_reset    %8.2f ms  (%.3f ms/step)\n"
        "    graph_build  %8.2f ms  (%.3f ms/step)\n"
        "    sched_alloc  %8.2f ms  (%.3f ms/step)\n"
        "    tensor_set   %8.2f ms  (%.3f ms/step)\n"
        "    compute      %8.2f ms  (%.3f ms/step)\n"
        "    tensor_get   %8.2f ms  (%.3f ms/step)\n"
        "  ---\n"
        "  sum              %8.2f ms",
        ms(t.mel), ms(t.enc_build), ms(t.enc_compute), ms(t.enc_d2h), n_enc_floats, ms(t.prefill_build),
        ms(t.prefill_compute), prompt, ms(t.prefill_logits), vocab, ms(t.step_loop), steps,
        ms(t.step_loop) * per, ms(t.ctx_reset), ms(t.ctx_reset) * per, ms(t.graph_build),
        ms(t.graph_build) * per, ms(t.sched_alloc), ms(t.sched_alloc) * per, ms(t.tensor_set),
        ms(t.tensor_set) * per, ms(t.compute), ms(t.compute) * per, ms(t.tensor_get), ms(t.tensor_get) * per,
        ms(sum));
}

// The mel features of the utterance through the encoder into session.encoder_out; n_audio is set.
murmex_status encode(QwenAsrSession & s, const QwenAsrModel & m, const float * samples, int n_samples,
                     int32_t & n_audio, Timings & t) {
    const QwenAsrHParams & hp = m.hparams;
    int64_t start = ggml_time_us();
    int32_t n_mels = 0;
    int32_t n_frames = 0;
    if (const murmex_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.mel,
                                                     &n_mels, &n_frames, s.n_threads, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "qwen3_asr run: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    t.mel = ggml_time_us() - start;
    s.mel_us = t.mel;
    if (dump_enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        dump_host_f32("enc.mel.in", s.mel.data(), s.mel.size(), shape, 2, "frontend.mel.norm");
    }
    const EncoderGeometry g = encoder_geometry(n_frames, hp);
    // Without a single chunk the input buffer would be empty, so the run ends here, before a graph
    // is built or memory is allocated for one.
    if (g.n_chunks < 1) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
    }
    start = ggml_time_us();
    // The graphs of a session share compute_ctx, so the reset ends the life of tensors built in it
    // earlier. No pointer to them may be kept past this call.
    if (reset_compute_ctx(s, encoder_context_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
    }
    // The element type of the mask goes with the attention variant, as ggml's flash attention
    // takes a half-precision mask. The upload further down has to follow the same choice, because
    // ggml_backend_tensor_set copies raw bytes and converts nothing.
    const ggml_type mask_type = s.flash_encoder ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.weights, hp, g, mask_type);
    if (eg.graph == nullptr || eg.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = ensure_scheduler(s, m, "qwen3_asr run"); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The order is fixed: the reset drops the previous graph's allocation, the allocation gives
    // this graph's tensors their memory, and only then can the inputs be written.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    // Sized in whole chunks, so a partly filled last chunk still has its full place: 3 chunks of
    // 100 frames with 128 mel bins take 38400 floats. The upload copies ggml_nbytes(mel_in) bytes,
    // which must therefore not exceed this vector.
    std::vector<float> chunks(static_cast<size_t>(g.chunk_frames) * n_mels * g.n_chunks);
    pack_mel_chunks(s.mel.data(), n_mels, n_frames, g, chunks.data());
    ggml_backend_tensor_set(eg.mel_in, chunks.data(), 0, ggml_nbytes(eg.mel_in));
    // The table spans the tokens of one chunk, not of the utterance, so it does not grow with the
    // number of chunks.
    const std::vector<float> pos = sinusoid_table(hp.enc_d_model, g.per_chunk_tokens, 10000.0);
    ggml_backend_tensor_set(eg.pos_in, pos.data(), 0, ggml_nbytes(eg.pos_in));
    const std::vector<float> mask = encoder_mask(g, attention_window_tokens(g, hp));
    // Minus infinity survives the conversion to half precision, so blocked pairs of tokens stay
    // blocked.
    if (mask_type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(mask.size());
        ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
        ggml_backend_tensor_set(eg.mask_in, half.data(), 0, ggml_nbytes(eg.mask_in));
    } else {
        ggml_backend_tensor_set(eg.mask_in, mask.data(), 0, ggml_nbytes(eg.mask_in));
    }
    set_backend_threads(s.sched, s.n_threads);
    t.enc_build = ggml_time_us() - start;
    start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, eg.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "qwen3_asr run: encoder graph compute failed (%d)",
                        static_cast<int>(cs));
    }
    t.enc_compute = ggml_time_us() - start;
    // The session reports the graph compute alone as encode time; graph building, uploads and
    // readback show up only in Timings.
    s.encode_us = t.enc_compute;
    dump_encoder(eg, hp.enc_n_layers - 1);
    start = ggml_time_us();
    // The readback starts at offset 0 and stops after n_audio rows, so the valid tokens have to
    // come first in the output. With 130 valid tokens and an output width of 1024 it fetches
    // 133120 floats. The host copy is needed because the decoder graphs take over the scheduler's
    // memory.
    n_audio = g.valid_tokens;
    s.encoder_out.resize(static_cast<size_t>(hp.enc_output_dim) * n_audio);
    ggml_backend_tensor_get(eg.output, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    t.enc_d2h = ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

// A single cache of at least `n_kv` positions, cleared.
murmex_status prepare_cache(QwenAsrSession & s, const QwenAsrModel & m, int32_t n_kv) {
    return causal_lm::prepare_cache(s.kv, m.primary_backend, n_kv, kv_geometry(m, s.kv_type), "qwen3_asr");
}

// prefill stores the first token and decode_steps appends the rest, so tokens is not empty when
// the step loop starts. If neither flag is set at the end, the generation budget or the cache
// window ran out.
struct Decode {
    std::vector<int32_t> tokens;
    bool on_eos = false;
    bool on_guard = false;
};

// Sends the whole prompt through the decoder at once, which fills cache rows 0 to n - 1, and picks
// the first output token. p is the index where the audio begins. The caller takes build_start
// before it prepares the cache, so prefill_build includes that work.
murmex_status prefill(QwenAsrSession & s, const QwenAsrModel & m, const std::vector<int32_t> & prompt,
                      int32_t p, int32_t n_audio, Decode & d, Timings & t, int64_t build_start) {
    const QwenAsrHParams & hp = m.hparams;
    const auto n = static_cast<int32_t>(prompt.size());
    const bool dumping = dump_enabled();
    // The prompt is described as prefix, audio and suffix: 120 tokens with the audio at p = 9 and
    // 100 audio tokens leave a suffix of 11. This holds only if the audio placeholders form one
    // unbroken run.
    const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n, n_audio, p,
                                               n - p - n_audio, s.flash_decoder, !dumping);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. "
            "Lower murmex_session_params.n_ctx or shorten the audio.",
            n);
    }
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    // The length comes from the tensor and not from the vector, so encoder_out must still be the
    // result of the encode call that returned this n_audio.
    ggml_backend_tensor_set(g.enc_out, s.encoder_out.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(n);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    t.prefill_build = ggml_time_us() - build_start;
    int64_t start = ggml_time_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "qwen3_asr run: prefill graph compute failed (%d)",
                        static_cast<int>(cs));
    }
    t.prefill_compute = ggml_time_us() - start;
    // The counters move only after the compute has succeeded; a failed prefill does not mark its
    // rows as filled.
    s.kv.used = s.kv.second_counter = n;
    dump_prefill(g, hp.dec_n_layers - 1);
    start = ggml_time_us();
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // Here the argmax is taken on the host over the whole vocabulary, whereas the step graph
    // computes it itself and returns one integer. max_element keeps the first of equal maxima, so
    // a tie goes to the lower token id.
    d.tokens.push_back(static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    t.prefill_logits = ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

// Extends d.tokens until end of stream, a detected repetition, max_new tokens or the end of the
// cache window. The graph is built and allocated once and each step replaces just its four inputs,
// which works because the window width n_step stays fixed for the whole loop. prefill must have
// filled the cache first.
murmex_status decode_steps(QwenAsrSession & s, const QwenAsrModel & m, int32_t n_prompt, int32_t max_new,
                           Decode & d, Timings & t) {
    const QwenAsrHParams & hp = m.hparams;
    const int32_t eos = m.eos_id;
    const int64_t loop_start = ggml_time_us();
    int64_t start = loop_start;
    // The same sum with which run() sized the cache, now limited by the capacity it really has. A
    // cache larger than requested does not widen the step graph beyond what this utterance needs.
    const int32_t n_step = kv_window(int64_t{n_prompt} + max_new, s.kv.capacity);
    if (reset_compute_ctx(s, step_context_mib) != MURMEX_STATUS_OK) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    t.ctx_reset = ggml_time_us() - start;
    start = ggml_time_us();
    const StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_step, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    t.graph_build = ggml_time_us() - start;
    start = ggml_time_us();
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "murmex_session_params.n_ctx or shorten the audio.");
    }
    t.sched_alloc = ggml_time_us() - start;
    // Everything starts blocked and rows are opened as they are filled, which keeps unwritten
    // cache rows out of attention.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_step), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // If the window is no longer than the prompt, end equals n_prompt and the loop does not run;
    // the i != end test could otherwise start beyond its limit and miss it.
    const int32_t end = std::max(n_step, n_prompt);
    // tokens already holds the prefill token, so a max_new of 50 allows at most 49 steps. If that
    // first token is the end-of-stream token, no step runs.
    for (int32_t i = n_prompt;
         static_cast<int32_t>(d.tokens.size()) < max_new && i != end && d.tokens.back() != eos; ++i) {
        start = ggml_time_us();
        // The row written in this step is opened as well, since the token also attends to itself.
        // With a prompt of 100 tokens the first step opens rows 0 to 100, the next one adds 101,
        // and the mask carries over from step to step.
        if (i == n_prompt) {
            std::fill(mask.begin(), mask.begin() + std::min(n_prompt + 1, n_step), open);
        } else {
            mask[static_cast<size_t>(i)] = open;
        }
        // The newest token is not in the cache yet: this step feeds it at position i and into
        // cache row i. Both are the same number, but the row index is uploaded as 64 bits and the
        // position as 32.
        const int32_t token = d.tokens.back();
        const int64_t row = i;
        ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &i, 0, sizeof i);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        t.tensor_set += ggml_time_us() - start;
        start = ggml_time_us();
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "qwen3_asr step: graph compute failed (%d)",
                            static_cast<int>(cs));
        }
        t.compute += ggml_time_us() - start;
        start = ggml_time_us();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        t.tensor_get += ggml_time_us() - start;
        d.tokens.push_back(next);
        s.kv.used = s.kv.second_counter = i + 2;
        // The end token stays in d.tokens, which is what on_eos is derived from after the loop,
        // and it is not passed to the repetition check.
        if (next == eos) {
            break;
        }
        // on_guard lets run() tell this stop from a spent budget.
        if (trim_repetition(d.tokens, guard_label, MURMEX_LOG_WARN)) {
            d.on_guard = true;
            break;
        }
    }
    d.on_eos = d.tokens.back() == eos;
    t.step_loop = ggml_time_us() - loop_start;
    return MURMEX_STATUS_OK;
}

} // namespace

// Runs encode, prefill and decode_steps in that order; each leaves what the next one needs, first
// encoder_out, then the filled cache. A truncated or repetitive transcript is still stored with
// has_result set, so a status other than OK does not always mean that there is no text.
murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
        session->model->primary_backend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // These downcasts are unchecked, so the caller must pass only sessions and models of this
    // architecture.
    auto & s = static_cast<QwenAsrSession &>(*session);
    const auto & m = static_cast<const QwenAsrModel &>(*s.model);
    const QwenAsrHParams & hp = m.hparams;
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    // Resolved ahead of the encoder, so that an unusable language costs no compute. A null and an
    // empty language both mean no hint, which build_prompt and finalize_utterance are told by a
    // null pointer rather than an empty vector.
    std::vector<int32_t> hint;
    const bool hinted = params.language != nullptr && params.language[0] != '\0';
    if (hinted) {
        if (const murmex_status st = language_hint_tokens(m.vocab, params.language, hint);
            st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    dump_init();
    if (m.frontend == nullptr) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
    }
    Timings t;
    int32_t n_audio = 0;
    if (const murmex_status st = encode(s, m, samples, n_samples, n_audio, t); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t decode_start = ggml_time_us();
    const int32_t context = run_context(s.n_ctx, hp.dec_max_positions);
    const auto n_hint = static_cast<int32_t>(hint.size());
    std::vector<int32_t> context_tokens;
    // The room for context tokens is what the window leaves after the hint, the audio and a fixed
    // reserve. It can only be worked out after encode, which supplies n_audio.
    if (const murmex_status st =
            context_prompt_tokens(m.vocab, &params, context - n_hint - n_audio - 271, context_tokens);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    std::vector<int32_t> prompt;
    std::vector<int64_t> placeholders;
    build_prompt(hp, m.chat_ids, n_audio, context_tokens, hinted ? &hint : nullptr, prompt, placeholders);
    const auto n_prompt = static_cast<int32_t>(prompt.size());
    // The first placeholder is enough, because prefill takes the audio as a start and a length.
    const auto p = placeholders.empty() ? 0 : static_cast<int32_t>(placeholders.front());
    // One operand is widened to 64 bits so that the sum cannot overflow. Checking here, before the
    // cache is prepared, keeps an oversized prompt from claiming decoder memory.
    if (int64_t{n_prompt} + reserved_output_tokens > context) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
            "output within the %d-token context (need %d). Shorten the audio (see "
            "murmex_capabilities.max_audio_ms) or split it into segments.",
            n_audio, n_prompt - n_audio, context, n_prompt + reserved_output_tokens);
    }
    const int32_t max_new = generation_budget(m.ms_per_audio_token, n_audio, context, n_prompt);
    // Prompt and output share one cache, so the budget has to be known before it is prepared: 300
    // prompt tokens and 200 new ones ask for 500 positions, with the context as the limit.
    const int32_t n_kv = kv_window(int64_t{n_prompt} + max_new, context);
    const int64_t build_start = ggml_time_us();
    if (const murmex_status st = prepare_cache(s, m, n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    Decode d;
    if (const murmex_status st = prefill(s, m, prompt, p, n_audio, d, t, build_start);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = decode_steps(s, m, n_prompt, max_new, d, t); st != MURMEX_STATUS_OK) {
        return st;
    }
    // A repetition stop counts as truncated too, but the return at the end tests repetition first
    // and so reports the more specific status.
    if (d.on_guard) {
        s.truncated = 1;
        s.repetition = 1;
    } else if (!d.on_eos) {
        s.truncated = 1;
        log(MURMEX_LOG_WARN,
            "qwen3_asr run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
            "before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(d.tokens.size()));
        // Comes after the warning, so the logged count is the number of tokens decoded. It does
        // not raise the repetition flag.
        trim_repetition_at_budget(d.tokens, guard_label, MURMEX_LOG_WARN);
    }
    UtteranceResult record;
    finalize_utterance(record, m, d.tokens, hinted ? &hint : nullptr, n_samples);
    s.raw_text = record.raw_text;
    s.text = record.text;
    s.language = record.language;
    s.segments = std::move(record.segments);
    s.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    s.has_result = 1;
    // Covers everything after encode: prompt, cache, prefill, steps and the conversion to text.
    s.decode_us = ggml_time_us() - decode_start;
    if (env_flag("MURMEX_PERF_DEBUG")) {
        log_perf(t, static_cast<int>(s.encoder_out.size()), n_prompt, hp.vocab_size,
                 static_cast<int>(d.tokens.size()));
    }
    return s.repetition  ? MURMEX_STATUS_OUTPUT_REPETITION
           : s.truncated ? MURMEX_STATUS_OUTPUT_TRUNCATED
                         : MURMEX_STATUS_OK;
}

} // namespace murmex::qwen3_asr
