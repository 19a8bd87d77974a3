// The single-utterance run: features, encoder and adaptor, the chat prompt with the audio spliced over its
// placeholders, one prefill pass and greedy decoding one token at a time over a fixed step graph.
#include "arch/funasr_nano/audio_graphs.h"
#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_common.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace murmex::funasr_nano {
namespace {

constexpr const char * guard_label = "funasr_nano run";
constexpr size_t prefill_context_mib = 16;
constexpr size_t step_context_mib = 8;

// Has to be called after the graph was computed, since the tensors hold no results before that. A
// stage whose tensor is null is skipped.
void dump_prefill(const PrefillGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    const std::pair<ggml_tensor *, const char *> stages[] = {
        {g.token_emb, "dec.token_emb"},
        {g.audio_injected, "dec.audio_injected"},
        {g.block0_out, "dec.block.0"},
        {g.block_last_out, "dec.block.last"},
        {g.out_before_head, "dec.out_before_head"},
        {g.logits, "decoder.logits.prefill"},
    };
    for (const auto & [t, stage] : stages) {
        if (t != nullptr) {
            dump_tensor(ggml_get_name(t), t, stage);
        }
    }
}

// A cleared single cache of at least `cap` positions.
murmex_status prepare_cache(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t cap) {
    return causal_lm::prepare_cache(s.kv, m.primary_backend, cap, kv_geometry(m, s.kv_type), family_name);
}

// Runs the whole prompt through the decoder at once, filling cache positions 0 to n - 1, and
// appends the first generated token. The cache must have been prepared for at least n positions,
// which run() does just before.
murmex_status prefill(FunAsrNanoSession & s, const FunAsrNanoModel & m, const std::vector<int32_t> & prompt,
                      int32_t prefix_len, int32_t n_audio, std::vector<int32_t> & tokens) {
    const HParams & hp = m.hparams;
    const auto n = static_cast<int32_t>(prompt.size());
    const bool dumping = dump_enabled();
    // A failed context leaves none: the builder refuses it with its own message.
    reset_compute_ctx(s, prefill_context_mib);
    // The last count is the suffix length. A prompt of 86 tokens with a prefix of 30 and 50 audio
    // tokens gives 86 - 30 - 50 = 6, so the three parts add up to n.
    const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, n, n_audio, prefix_len,
                                               n - prefix_len - n_audio, {s.flash_decoder, !dumping});
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler is shared by the graphs of a session, so the previous allocation has to be
    // dropped before a different graph is allocated. Inputs can be written only after the
    // allocation, because their tensors have no memory before it.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(
            MURMEX_STATUS_OUT_OF_MEMORY,
            "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. "
            "Lower murmex_session_params.n_ctx or shorten the audio.",
            n);
    }
    std::vector<int32_t> positions(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    if (g.audio_in != nullptr) {
        // The byte count comes from the tensor, not from the vector, so audio_embeds must hold at
        // least that much data.
        ggml_backend_tensor_set(g.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(g.audio_in));
    }
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(n);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(s.sched, s.n_threads);
    if (const ggml_status cs = compute_graph(s.sched, g.graph, "funasr_nano.prefill");
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "funasr_nano run: prefill graph compute failed (%d)",
                        static_cast<int>(cs));
    }
    // The counters move only after a successful compute, so a failed prefill does not mark
    // positions as used.
    s.kv.used = s.kv.second_counter = n;
    dump_prefill(g);
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    // One row of vocab_size values is read from the start of the tensor, and the choice is made
    // here on the host. The step graph differs: it delivers its argmax directly.
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    // max_element keeps the first of equal values: the lowest id wins a tie.
    tokens.push_back(static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
    return MURMEX_STATUS_OK;
}

// If both flags are still false after a successful decode, the loop ran out of budget or cache
// positions. run() reports that case as truncated output.
struct StopState {
    bool on_eos = false;
    bool on_guard = false;
};

// Expects tokens to hold the prefill's token already. That token counts towards the budget, so a
// budget of 200 allows at most 199 steps here.
murmex_status decode_steps(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t n_prompt, int32_t budget,
                           std::vector<int32_t> & tokens, StopState & stop) {
    const HParams & hp = m.hparams;
    const int32_t eos = hp.eos_id;
    // The prefill can choose end-of-stream straight away; then no step graph is needed.
    if (tokens.back() == eos) {
        stop.on_eos = true;
        return MURMEX_STATUS_OK;
    }
    // The graph is built for a fixed window of n_kv positions. It is therefore allocated once and
    // reused for every token, with only the input tensors rewritten between steps.
    const int32_t n_kv = kv_window(int64_t{n_prompt} + budget, s.kv.capacity);
    if (reset_compute_ctx(s, step_context_mib) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, n_kv, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                        "murmex_session_params.n_ctx or shorten the audio.");
    }
    set_backend_threads(s.sched, s.n_threads);
    // Every position starts closed. The loop opens those that hold valid cache entries, so
    // attention never reaches a row that was not written yet.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    int32_t p = n_prompt;
    for (int32_t i = 0; static_cast<int32_t>(tokens.size()) < budget; ++i, ++p) {
        // Step i writes row n_prompt + i, which must stay below n_kv. With 100 prompt tokens and a
        // window of 128, steps 0 to 27 are allowed and the last one writes row 127.
        if (i >= n_kv - n_prompt) {
            break; // no free KV position
        }
        // The first step opens the prompt and its own row; later steps add just one. With 100
        // prompt tokens, step 0 opens rows 0 to 100 and step 1 opens row 101. The minimum keeps
        // the fill inside the mask.
        if (i == 0) {
            std::fill_n(mask.begin(), std::min(n_prompt + 1, n_kv), open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        const int32_t token = tokens.back();
        // The same number is sent twice in different widths: the position as 32 bits and the cache
        // row as 64 bits. The separate variable supplies the wider value.
        const int64_t row = p;
        ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "funasr_nano run: step graph compute failed (%d)",
                            static_cast<int>(cs));
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        tokens.push_back(next);
        // i is 7 on the eighth step. Its token lands at index 8, because the prefill already
        // placed one at index 0.
        if (i == 7 && dump_enabled()) {
            dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        }
        if (next == eos) {
            stop.on_eos = true;
            return MURMEX_STATUS_OK;
        }
        // Checked after each new token, so a loop in the output ends early instead of using up the
        // budget. The guard may shorten tokens, which would no longer match the cache rows, so
        // decoding must not continue after it fires.
        if (trim_repetition(tokens, guard_label, MURMEX_LOG_WARN)) {
            stop.on_guard = true;
            return MURMEX_STATUS_OK;
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace

murmex_status run(murmex_session * session, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const FunAsrNanoModel &>(*s.model);
    if (m.primary_backend == nullptr || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const HParams & hp = m.hparams;
    // The abort poll comes before clear_results, so a call cancelled here leaves the session's
    // earlier results in place.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    s.clear_results();

    int64_t start = ggml_time_us();
    const int32_t n_frames = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), s.features);
    s.mel_us += ggml_time_us() - start;
    if (n_frames <= 0) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    }
    if (dump_enabled()) {
        const int64_t shape[2] = {hp.enc_d_input, n_frames};
        dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), s.features.size(), shape, 2,
                      "frontend.lfr.cmvn");
    }
    int64_t encode_us = 0;
    if (const murmex_status st = encode_audio(s, m, s.features, n_frames, s.audio_embeds, false, encode_us);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    s.encode_us += encode_us;
    // This count sets the number of placeholders, so it has to agree with the number of embedding
    // rows the encoder produced for the same frames.
    const int32_t n_audio = audio_token_count(n_frames, hp.use_low_frame_rate);

    const int32_t context = run_context(s.n_ctx, hp.dec_max_positions);
    const char * language = params.language;
    // Only the value 2 turns normalisation on. Any other value makes the prompt builder add the
    // no-normalisation clause.
    const bool itn_on = params.itn == 2;
    FittedPrompt hot_words;
    // The hot words get what is left of the context after the audio and the reserved positions.
    // That is why encoding, which gives n_audio, comes first.
    if (const murmex_status st = build_vocabulary_prompt(
            m.vocab, &params, context - n_audio - reserved_positions, "funasr_nano run", hot_words);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    std::vector<int32_t> prompt;
    int32_t prefix_len = 0;
    if (const murmex_status st = build_prompt_tokens(m.vocab, m.chat_ids, hot_words.vocabulary_text, language,
                                                     itn_on, n_audio, prompt, prefix_len);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const auto n_prompt = static_cast<int32_t>(prompt.size());
    // A prompt that leaves exactly min_output_tokens free is accepted; one token more is refused.
    // The sum is made in 64 bits so that it cannot overflow.
    if (int64_t{n_prompt} + min_output_tokens > context) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for "
            "output within the %d-token context (need %d). Shorten the audio (see "
            "murmex_capabilities.max_audio_ms) or split it into segments.",
            n_audio, n_prompt - n_audio, context, n_prompt + min_output_tokens);
    }
    // The budget limits the generated tokens, and the cache is sized for prompt and output
    // together: 300 prompt tokens with a budget of 200 ask kv_window for 500 positions, with the
    // context as its second argument.
    const int32_t budget = generation_budget(m.lm.ms_per_audio_token, n_audio, context, n_prompt);
    const int32_t cap = kv_window(int64_t{n_prompt} + budget, context);
    if (const murmex_status st = prepare_cache(s, m, cap); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t decode_start = ggml_time_us();
    std::vector<int32_t> tokens;
    if (const murmex_status st = prefill(s, m, prompt, prefix_len, n_audio, tokens); st != MURMEX_STATUS_OK) {
        return st;
    }
    StopState stop;
    if (const murmex_status st = decode_steps(s, m, n_prompt, budget, tokens, stop); st != MURMEX_STATUS_OK) {
        return st;
    }
    // A guard stop sets both flags, and the return at the end tests repetition first, so it is
    // reported as repetition and not as plain truncation.
    if (stop.on_guard) {
        s.truncated = 1;
        s.repetition = 1;
    } else if (!stop.on_eos) {
        s.truncated = 1;
        log(MURMEX_LOG_WARN,
            "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
            "budget before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(tokens.size()));
        // Called after the message, so the logged count is the number of tokens before this last
        // trimming.
        trim_repetition_at_budget(tokens, guard_label, MURMEX_LOG_WARN);
    }
    const std::string text = transcript_text(m, tokens);
    s.decode_us += ggml_time_us() - decode_start;
    // Text and segment are stored for truncated and repetitive output too. Callers can read a
    // partial transcript even though the returned status is not OK.
    s.text = text;
    s.raw_text = text;
    s.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
    s.has_result = 1;
    SegmentResult segment;
    segment.text = text;
    segment.t0_ms = 0;
    const int32_t rate = m.capabilities.native_sample_rate;
    // Multiplying before dividing keeps the milliseconds: 24000 samples at 16000 Hz give 24000000
    // / 16000 = 1500. The 64-bit type is needed because 3 million samples times 1000 no longer fit
    // in 32 bits.
    segment.t1_ms = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;
    s.segments.assign(1, segment);
    return s.repetition  ? MURMEX_STATUS_OUTPUT_REPETITION
           : s.truncated ? MURMEX_STATUS_OUTPUT_TRUNCATED
                         : MURMEX_STATUS_OK;
}

} // namespace murmex::funasr_nano
