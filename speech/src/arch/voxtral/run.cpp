// The single-utterance run: audio windows through the encoder, the prompt through the decoder in one pass
// or in chunks, then greedy steps over a window of the cache that doubles as the text grows.
#include "arch/voxtral/log_fail.h"
#include "arch/voxtral/model.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/repetition_guard.h"

#include <algorithm>
#include <cmath>

namespace murmex::voxtral {
namespace {

// Runs one utterance from samples to text. run encodes the audio into session.audio_embeddings,
// builds the prompt, sizes the cache, prefills it and then feeds back one token at a time until
// end-of-stream, the budget, the context limit or a repetition stops it. The prefill and step
// graphs are built in the session's one compute context and allocated by its one scheduler, so
// each new graph replaces the last, and results must be copied out before the next is built. The
// cache carries the state from prefill to steps.
constexpr size_t prefill_context_bytes = size_t{64} << 20;
constexpr size_t step_context_bytes = size_t{16} << 20;
constexpr const char * guard_label = "voxtral run";
constexpr const char * run_out_of_memory = " \xE2\x80\x94 out of memory.";

// Mask values are added to the attention scores before the softmax: 0 leaves a position visible,
// and minus infinity brings its weight to zero.
const ggml_fp16_t mask_open = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t mask_closed = ggml_fp32_to_fp16(-INFINITY);

// The smallest power of two from 1024 that holds `need`, at most `cap`.
int step_window(int64_t need, int cap) {
    int64_t w = 1024;
    // With cap 4096 a need of 1500 gives 2048. With cap 6000 a need of 5000 doubles up to 8192 and
    // is then cut to 6000. A cap below 1024 is returned as it is.
    while (w < need && w < cap) {
        w *= 2;
    }
    return static_cast<int>(std::min<int64_t>(w, cap));
}

int32_t first_max(const std::vector<float> & logits) {
    // On equal logits the lowest id wins, because max_element returns the first maximum.
    return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Meant for a graph built without prefill_no_intermediates and already computed. The block tensors
// are optional, hence the null tests.
void dump_prefill(const PrefillGraph & g) {
    dump_tensor("dec.token_emb", g.token_emb, "dec");
    dump_tensor("dec.audio_injected", g.audio_injected, "dec");
    if (g.block_first != nullptr) {
        dump_tensor(ggml_get_name(g.block_first), g.block_first, "dec.block.0");
    }
    if (g.block_mid != nullptr) {
        dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec.block.mid");
    }
    if (g.block_last != nullptr) {
        dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "dec");
    dump_tensor("dec.logits_raw", g.logits_raw, "dec");
}

murmex_status grow_cache_for(VoxtralSession & session, const VoxtralModel & model, int capacity) {
    if (session.kv.capacity >= capacity) {
        return MURMEX_STATUS_OK;
    }
    const HParams & hp = model.hparams;
    // The old cache is released before the new one is allocated, so the two never take memory
    // together, but its contents are lost. That suits the start of a run, which clears the cache
    // anyway; the decode loop uses kv_grow instead, where the rows already written are still
    // needed.
    causal_lm::kv_free(session.kv);
    if (!causal_lm::kv_init(session.kv, model.backends.primary, capacity, hp.n_kv_heads, hp.head_dim,
                            hp.dec_n_layers, kv_element_type(session))) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral run: KV cache allocation failed (grow to n_ctx=%d)%s Lower "
                        "murmex_session_params.n_ctx or shorten the audio.",
                        capacity, run_out_of_memory);
    }
    return MURMEX_STATUS_OK;
}

void set_fill(KvCache & kv, int n) {
    // Both counters are kept equal to the number of filled positions, so they are changed together
    // here.
    kv.used = n;
    kv.second_counter = n;
}

} // namespace

// Handles the whole prompt in one graph. It expects a scheduler, a cache with room for the prompt,
// and audio embeddings from the encoder.
murmex_status prefill_single(VoxtralSession & session, const VoxtralModel & model, const Prompt & prompt,
                             int n_audio, std::vector<float> & logits) {
    const int t = static_cast<int>(prompt.ids.size());
    if (!reset_compute_context(session, prefill_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed%s",
                        run_out_of_memory);
    }
    const bool dumping = dump_enabled();
    uint32_t flags = session.flash_decoder ? prefill_use_flash : 0;
    // Intermediate tensors are kept only when they will be dumped; otherwise the graph is built
    // without them.
    if (!dumping) {
        flags |= prefill_no_intermediates;
    }
    const PrefillGraph g = build_prefill_graph(session.compute_ctx, model.tensors, model.hparams, session.kv,
                                               t, n_audio, prompt.prefix, prompt.suffix, flags);
    if (g.graph == nullptr || g.logits == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Drops the previous graph's allocation. Inputs can be written only after the new allocation
    // below, when the tensors have memory.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral run: prefill graph allocation failed%s Lower murmex_session_params.n_ctx or "
                        "shorten the audio.",
                        run_out_of_memory);
    }
    std::vector<int32_t> positions(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    // One row and one column per prompt token, so the size grows with the square of the prompt:
    // 1000 tokens take a million half floats, about 2 MB. The chunked path avoids most of this.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    const size_t hidden = static_cast<size_t>(model.hparams.hidden_size);
    // The upload below copies as many bytes as the graph's tensor holds, so a short embedding
    // vector must be caught first or the copy would read past its end.
    if (session.audio_embeddings.size() < hidden * static_cast<size_t>(n_audio)) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_tensor_set(g.input_ids, prompt.ids.data(), 0, prompt.ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.enc_out, session.audio_embeddings.data(), 0, ggml_nbytes(g.enc_out));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    set_backend_threads(session.sched, session.n_threads);
    if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
        cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral run: prefill compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Set only after a successful compute, so the counters never claim rows that were not written.
    set_fill(session.kv, t);
    if (dumping) {
        dump_prefill(g);
    }
    logits.resize(static_cast<size_t>(model.hparams.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

murmex_status prefill(VoxtralSession & session, const VoxtralModel & model, const std::vector<int32_t> & ids,
                      int audio_start, int n_audio, int chunk, std::vector<float> & logits) {
    const int t = static_cast<int>(ids.size());
    // The sum is taken in 64 bits, so a large start plus a large count cannot wrap around and pass
    // the test.
    if (t < 1 || chunk < 1 || audio_start < 0 || n_audio < 0 || int64_t{audio_start} + n_audio > t) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Rounds up: 760 tokens in chunks of 512 give (760 + 511) / 512 = 2, one of 512 and one of
    // 248.
    const int n_chunks = (t + chunk - 1) / chunk;
    log(MURMEX_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", t, n_chunks, chunk);
    const size_t hidden = static_cast<size_t>(model.hparams.hidden_size);
    const int width = std::min(chunk, t);
    // Allocated once for the largest case, a full chunk that sees the whole prompt. Each chunk
    // fills and uploads only the part it needs.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(width));
    std::vector<int32_t> positions(static_cast<size_t>(width));
    std::vector<int64_t> rows(static_cast<size_t>(width));
    const int p = audio_start;
    for (int c = 0; c < n_chunks; ++c) {
        const int start = c * chunk;
        const int t_c = std::min(chunk, t - start);
        const int end = start + t_c;
        // The chunk's range is cut against the prefix and the audio span; the rest is suffix. With
        // prefix 3, 750 audio tokens, 760 ids and chunk 512, the first chunk has 3 prefix, 509
        // audio and 0 suffix tokens, and the second 0, 753 - 512 = 241 and 7.
        const int n_prefix = std::max(0, std::min(p, end) - start);
        const int n_audio_c = std::max(0, std::min(p + n_audio, end) - std::max(p, start));
        const int n_suffix = t_c - n_prefix - n_audio_c;
        // Only the last chunk has to produce logits, as they choose the first generated token.
        // Earlier chunks run just to fill the cache.
        const bool last = c == n_chunks - 1;
        if (!reset_compute_context(session, prefill_context_bytes)) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral prefill: ggml_init failed%s",
                            run_out_of_memory);
        }
        const ChunkGraph g =
            build_chunk_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, t_c, end,
                              n_prefix, n_audio_c, n_suffix, session.flash_decoder, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_sched_reset(session.sched);
        if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral prefill: chunk %d/%d graph alloc failed%s",
                            c + 1, n_chunks, run_out_of_memory);
        }
        // Ids and audio rows are uploaded only if the chunk's graph has an input for them. The ids
        // are the chunk's whole slice, audio placeholders included.
        if (g.input_ids != nullptr) {
            ggml_backend_tensor_set(g.input_ids, ids.data() + start, 0,
                                    static_cast<size_t>(t_c) * sizeof(int32_t));
        }
        if (g.enc_out != nullptr) {
            // Skips the audio rows used by earlier chunks: a chunk starting at 512 with prefix 3
            // begins at row 512 - 3 = 509.
            const size_t first = static_cast<size_t>(std::max(p, start) - p) * hidden;
            if (session.audio_embeddings.size() < first + hidden * static_cast<size_t>(n_audio_c)) {
                return MURMEX_STATUS_INVALID_ARGUMENT;
            }
            ggml_backend_tensor_set(g.enc_out, session.audio_embeddings.data() + first, 0,
                                    ggml_nbytes(g.enc_out));
        }
        for (int i = 0; i < t_c; ++i) {
            // Positions and cache rows are counted from the start of the prompt, not of the chunk,
            // so the second chunk continues at 512 and does not overwrite row 0.
            positions[static_cast<size_t>(i)] = start + i;
            rows[static_cast<size_t>(i)] = start + i;
        }
        // The mask has t_c rows but `end` columns, because the chunk's tokens also attend to
        // everything cached by earlier chunks.
        causal_lm::prefill_mask(mask.data(), end, t_c, start);
        ggml_backend_tensor_set(g.positions, positions.data(), 0, static_cast<size_t>(t_c) * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, static_cast<size_t>(t_c) * sizeof(int64_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, g.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral prefill: chunk %d/%d compute failed (%d)",
                            c + 1, n_chunks, static_cast<int>(cs));
        }
        set_fill(session.kv, end);
        if (last) {
            if (dump_enabled()) {
                dump_tensor("dec.logits_raw", g.logits, "dec");
            }
            logits.resize(static_cast<size_t>(model.hparams.vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return MURMEX_STATUS_OK;
}

// Builds the graph for one token over a fixed number of cache positions. It is reused for every
// step until the window has to grow, since only its inputs change between steps.
murmex_status prepare_step_graph(VoxtralSession & session, StepGraph & step, const VoxtralModel & model,
                                 int window) {
    if (!reset_compute_context(session, step_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run: ggml_init (step) failed%s", run_out_of_memory);
    }
    // Resetting the context above invalidates tensors of the previous graph, so `step` must be
    // refilled here before anything uses it again.
    step = build_step_graph(session.compute_ctx, model.tensors, model.hparams, session.kv, window,
                            session.flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, step.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral run: step graph allocation failed%s Lower murmex_session_params.n_ctx or "
                        "shorten the audio.",
                        run_out_of_memory);
    }
    set_backend_threads(session.sched, session.n_threads);
    return MURMEX_STATUS_OK;
}

// The session must be a VoxtralSession, as the cast does not check it. The truncated and
// repetition statuses still come with text and a segment, while the other error returns come
// before any result is stored.
murmex_status run(murmex_session * base, const float * samples, int n_samples,
                  const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples <= 0 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<VoxtralSession *>(base);
    const auto & model = *static_cast<const VoxtralModel *>(session.model);
    if (model.backends.backends.empty()) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    std::string instruction;
    const bool instruct = instruction_text(&params, instruction);
    if (!model.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
    }
    const HParams & hp = model.hparams;
    int64_t n_windows = 0;
    // Comes before the encoder because the prefill and step code use session.sched without testing
    // it.
    if (const murmex_status s = ensure_scheduler(session, model, "voxtral run"); s != MURMEX_STATUS_OK) {
        return s;
    }
    if (const murmex_status s = encode_audio(session, model, samples, n_samples, n_windows);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Counts whole windows, so short audio still takes a full window's tokens: at 375 per window,
    // two windows give 750.
    const int n_audio = static_cast<int>(n_windows * tokens_per_window(hp));
    Prompt prompt;
    const murmex_status ps = instruct ? build_instruct_prompt(model, instruction, n_audio, prompt)
                                      : build_transcription_prompt(model, params.language, n_audio, prompt);
    if (ps != MURMEX_STATUS_OK) {
        return ps;
    }
    const int32_t ctx = context_length(session, model);
    const int t = static_cast<int>(prompt.ids.size());
    // The prompt must leave the full reserve free: 755 prompt tokens need 755 + 448 = 1203
    // positions of context.
    const int64_t need = int64_t{t} + generation_reserve;
    if (ctx < need) {
        return log_fail(
            MURMEX_STATUS_INPUT_TOO_LONG,
            "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token "
            "context (need %lld incl. generation reserve). Shorten the audio (see "
            "murmex_capabilities.max_audio_ms) or split it into segments.",
            n_audio, t - n_audio, ctx, static_cast<long long>(need));
    }
    // The budget follows the audio length but not below the reserve: 750 audio tokens allow 750
    // output tokens, while 375 allow 448. The space left after the prompt caps it.
    const int base_budget = std::max(0, std::min(std::max(n_audio, generation_reserve), ctx - t));
    // An instruction may call for a long answer from short audio, so it gets all the remaining
    // context: 4096 - 755 = 3341. The cache is still sized from base_budget, and the loop enlarges
    // it if the answer goes that far.
    const int budget = params.task == MURMEX_TASK_INSTRUCT ? ctx - t : base_budget;
    if (const murmex_status s = grow_cache_for(session, model, causal_lm::kv_capacity(t + base_budget, ctx));
        s != MURMEX_STATUS_OK) {
        return s;
    }
    const int64_t decode_start = ggml_time_us();
    // Done after grow_cache_for, which may have replaced the buffer. Nothing from an earlier run
    // is left in it.
    ggml_backend_buffer_clear(session.kv.buffer, 0);
    set_fill(session.kv, 0);
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    const int chunk = causal_lm::prefill_chunk_size();
    if (t <= chunk) {
        if (const murmex_status s = prefill_single(session, model, prompt, n_audio, logits);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    } else {
        if (dump_enabled()) {
            log(MURMEX_LOG_WARN,
                "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only "
                "dec.logits_raw is "
                "dumped (per-chunk hidden states have no single-shot counterpart)",
                t, chunk);
        }
        // prefill does not set the thread count itself, unlike prefill_single, so it is set here.
        set_backend_threads(session.sched, session.n_threads);
        if (const murmex_status s =
                prefill(session, model, prompt.ids, prompt.prefix, n_audio, chunk, logits);
            s != MURMEX_STATUS_OK) {
            return s;
        }
    }

    const int32_t eos = model.control.eos;
    // The first token comes from the prefill logits and the later ones from the step graph's
    // argmax. If it is already end-of-stream, the loop body does not run and the text is empty.
    std::vector<int32_t> ids{first_max(logits)};
    // Starts with room for the prompt and the base budget: 755 + 750 = 1505 gives 2048. The graph
    // cannot span more rows than the cache has, hence the second limit.
    int window = std::min(step_window(int64_t{t} + base_budget, ctx), session.kv.capacity);
    StepGraph step;
    if (const murmex_status s = prepare_step_graph(session, step, model, window); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), mask_closed);
    bool repeated = false;
    // k is the cache row and position of the token being fed, the last in ids. Since the prefill
    // filled rows 0 to t - 1, the first generated token goes to row t, and k stays equal to t +
    // ids.size() - 1.
    for (int k = t; static_cast<int>(ids.size()) < budget && ids.back() != eos; ++k) {
        if (abort_requested(session)) {
            return MURMEX_STATUS_ABORTED;
        }
        // Row k lies outside the graph's window. At the context limit decoding stops and counts as
        // truncated; otherwise the window doubles, say from 2048 to 4096, and the cache grows only
        // if it is smaller than that.
        if (k >= window) {
            if (window >= ctx) {
                break;
            }
            window = std::min<int64_t>(ctx, int64_t{2} * window);
            if (session.kv.capacity < window) {
                const int grown = causal_lm::kv_capacity(window, ctx);
                if (!causal_lm::kv_grow(session.kv, model.backends.primary, grown, hp.n_kv_heads, hp.head_dim,
                                        hp.dec_n_layers)) {
                    return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                                    "voxtral run: KV cache growth to %d positions failed%s Lower "
                                    "murmex_session_params.n_ctx.",
                                    window, run_out_of_memory);
                }
            }
            // The step graph has the window size and the cache tensors built in, so it must be
            // rebuilt after either changes and before its inputs are set.
            if (const murmex_status s = prepare_step_graph(session, step, model, window);
                s != MURMEX_STATUS_OK) {
                return s;
            }
            // Keeps the positions already opened and adds the new ones closed.
            mask.resize(static_cast<size_t>(window), mask_closed);
        }
        const int32_t token = ids.back();
        const int64_t row = k;
        ggml_backend_tensor_set(step.token_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(step.position, &k, 0, sizeof k);
        ggml_backend_tensor_set(step.kv_idx, &row, 0, sizeof row);
        // The first step opens the whole prompt and its own row, t + 1 entries in all. Each later
        // step adds just its own row, so entries 0 to k are open at step k and unwritten rows stay
        // hidden.
        if (k == t) {
            std::fill_n(mask.begin(), t + 1, mask_open);
        } else {
            mask[static_cast<size_t>(k)] = mask_open;
        }
        ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (const ggml_status cs = ggml_backend_sched_graph_compute(session.sched, step.graph);
            cs != GGML_STATUS_SUCCESS) {
            return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral run: step compute failed (%d)",
                            static_cast<int>(cs));
        }
        // This step feeds the eighth generated token, the first having been fed at k == t.
        if (k == t + 7 && dump_enabled()) {
            dump_tensor("dec.logits_raw.gen8", step.logits, "dec.step");
        }
        int32_t next = 0;
        ggml_backend_tensor_get(step.argmax, &next, 0, sizeof next);
        ids.push_back(next);
        set_fill(session.kv, k + 1);
        if (next == eos) {
            break;
        }
        if (trim_repetition(ids, guard_label, MURMEX_LOG_WARN)) {
            session.truncated = 1;
            session.repetition = 1;
            // The last id is usually not end-of-stream after a repetition stop, so this flag keeps
            // the budget warning and the second trimming below from running as well.
            repeated = true;
            break;
        }
    }
    // Covers clearing the cache, the prefill and the steps, but not the encoder.
    session.decode_us = ggml_time_us() - decode_start;
    // Reached when the budget ran out or the window hit the context limit. The text so far is
    // kept, after a last check for a repeated tail.
    if (ids.back() != eos && !repeated) {
        session.truncated = 1;
        log(MURMEX_LOG_WARN,
            "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
            "before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(ids.size()));
        trim_repetition_at_budget(ids, guard_label, MURMEX_LOG_WARN);
    }
    // The end token is not part of the text. The empty test comes first because calling back() on
    // an empty vector is undefined, and the guards may shorten ids.
    if (!ids.empty() && ids.back() == eos) {
        ids.pop_back();
    }
    session.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    session.text = trim_text(session.raw_text);
    session.returned_timestamp_kind = 0;
    session.has_result = 1;
    SegmentResult segment;
    segment.text = session.text;
    segment.t0_ms = 0;
    // Multiplies in 64 bits before dividing: 480000 samples at 16000 Hz give 30000 ms, and a
    // 32-bit product would overflow beyond about 2.1 million samples.
    segment.t1_ms = int64_t{n_samples} * 1000 / hp.sample_rate;
    session.segments.push_back(std::move(segment));
    // Tested before truncation because a repetition stop sets both flags, and the more specific
    // status should be returned.
    if (session.repetition != 0) {
        return MURMEX_STATUS_OUTPUT_REPETITION;
    }
    return session.truncated != 0 ? MURMEX_STATUS_OUTPUT_TRUNCATED : MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral
