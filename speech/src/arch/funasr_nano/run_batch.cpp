// The batched run: features of every utterance in parallel, the encoder and adaptor one utterance after
// another, one batched prefill and the shared batched greedy decoder. The serial path runs the single run
// once per utterance.
#include "arch/funasr_nano/audio_graphs.h"
#include "arch/funasr_nano/decoder.h"
#include "arch/funasr_nano/prompt.h"
#include "arch/funasr_nano/run_common.h"

#include "core/backend_teardown.h"
#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <functional>

namespace murmex::funasr_nano {
namespace {

// State of one batch as parallel arrays, indexed by the utterance's place in the input. Status
// starts as invalid argument, so an utterance skipped for missing samples, too little audio or a
// failed encoding reports that without further code. Only entries with valid set take part in the
// decoding results.
struct Batch {
    explicit Batch(int n)
        : valid(static_cast<size_t>(n), 0), status(static_cast<size_t>(n), MURMEX_STATUS_INVALID_ARGUMENT),
          features(static_cast<size_t>(n)), n_frames(static_cast<size_t>(n), 0),
          audio(static_cast<size_t>(n)), n_audio(static_cast<size_t>(n), 0), prompts(static_cast<size_t>(n)),
          first(static_cast<size_t>(n), 0), start(static_cast<size_t>(n), 0), tokens(static_cast<size_t>(n)) {
    }
    std::vector<uint8_t> valid;
    std::vector<int32_t> status;
    std::vector<std::vector<float>> features;
    std::vector<int32_t> n_frames;
    std::vector<std::vector<float>> audio;
    std::vector<int32_t> n_audio;
    std::vector<std::vector<int32_t>> prompts;
    std::vector<int32_t> first;
    std::vector<int32_t> start;
    std::vector<std::vector<int32_t>> tokens;
    // Stays empty until the batched decoder receives it, which is why the reader of this list
    // checks its size.
    std::vector<uint8_t> reasons;
    // One value serves the whole batch, because the text before the audio depends on the hot
    // words, the language and the normalisation setting, which the utterances share.
    int32_t prefix_len = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
};

// Used when no utterance can be decoded. It still adds one record per input, so that results and
// inputs keep the same order.
void append_statuses(FunAsrNanoSession & s, const Batch & b) {
    for (int32_t status : b.status) {
        UtteranceResult record;
        record.status = status;
        s.batch_results.push_back(std::move(record));
    }
}

murmex_status prepare_batch_cache(FunAsrNanoSession & s, const FunAsrNanoModel & m, int n, int32_t n_kv) {
    return causal_lm::prepare_batched_cache(s.batch_kv, s.batch_kv_n, s.batch_kv_window, m.primary_backend, n,
                                            n_kv, kv_geometry(m, s.kv_type), family_name);
}

// Runs the prompts through the decoder together and leaves the first token of each slot in
// b.first. The graph covers all n slots, including invalid ones, and each slot is `longest` rows
// wide. The batch cache must have been prepared for the same n.
murmex_status prefill_batched(FunAsrNanoSession & s, const FunAsrNanoModel & m, int n, int32_t longest,
                              Batch & b) {
    const HParams & hp = m.hparams;
    if (reset_compute_ctx(s, 32) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const auto n_valid = static_cast<int32_t>(std::count(b.valid.begin(), b.valid.end(), 1));
    const BatchedPrefillGraph g = build_prefill_graph_batched(
        s.compute_ctx, m.weights, hp, s.batch_kv, longest, std::max(n_valid, 1), n, s.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const auto rows = static_cast<size_t>(longest);
    const auto hidden = static_cast<size_t>(hp.dec_hidden);
    const auto slots = static_cast<size_t>(n);
    // The arrays are laid out slot after slot: row r of slot i is at i * rows + r. With 120 rows,
    // row 5 of slot 2 is element 2 * 120 + 5 = 245; the audio array has `hidden` floats for each
    // such element.
    std::vector<int32_t> ids(rows * slots, 0);
    std::vector<float> audio(hidden * rows * slots, 0.0f);
    // The selector is 1 everywhere except on audio positions, where it is set to 0. Those are also
    // the only places where the audio array is filled.
    std::vector<float> selector(rows * slots, 1.0f);
    std::vector<int32_t> positions(rows * slots);
    std::vector<int64_t> kv_idx(rows * slots);
    std::vector<int32_t> last(slots, 0);
    const auto p = static_cast<size_t>(b.prefix_len);
    for (size_t i = 0; i < slots; ++i) {
        // Positions and cache rows are filled for invalid slots as well, since the graph processes
        // them too and needs indices within range.
        for (size_t r = 0; r < rows; ++r) {
            positions[i * rows + r] = static_cast<int32_t>(r);
            kv_idx[i * rows + r] = static_cast<int64_t>(r);
        }
        if (!b.valid[i]) {
            continue;
        }
        // Shorter prompts are padded at the end. With the causal mask a token sees only itself and
        // earlier rows, so the padding cannot influence the real tokens before it, and one mask
        // serves every slot.
        std::copy(b.prompts[i].begin(), b.prompts[i].end(),
                  ids.begin() + static_cast<std::ptrdiff_t>(i * rows));
        for (size_t a = 0; a < static_cast<size_t>(b.n_audio[i]); ++a) {
            // Audio token a goes to row p + a, right after the shared prefix: with a prefix of 30,
            // token 0 replaces the placeholder in row 30. The copy takes `hidden` floats per
            // token, so the embeddings must have the decoder's width.
            selector[i * rows + p + a] = 0.0f;
            std::copy_n(b.audio[i].begin() + static_cast<std::ptrdiff_t>(a * hidden), hidden,
                        audio.begin() + static_cast<std::ptrdiff_t>((i * rows + p + a) * hidden));
        }
        // Points at the last real token, not at the padding. A prompt of 90 tokens in 120 rows
        // gives 89, and the next token has to be predicted from that row.
        last[i] = static_cast<int32_t>(b.prompts[i].size()) - 1;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const std::vector<ggml_fp16_t> mask = causal_mask_f16(longest);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    set_backend_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Reads one id per slot. Those of invalid slots carry no meaning, and the later steps select
    // by b.valid.
    ggml_backend_tensor_get(g.argmax, b.first.data(), 0, b.first.size() * sizeof(int32_t));
    return MURMEX_STATUS_OK;
}

// The serial runs start from a fresh scheduler: the one planned for the batch's graphs is dropped.
murmex_status fall_back_to_serial(FunAsrNanoSession & s, const float * const * samples, const int * counts,
                                  int n, const murmex_run_params & params) {
    free_scheduler(s.sched, s.compute_ctx);
    return run_batch_serial(&s, samples, counts, n, params);
}

} // namespace

murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Adapts run() to the callback shape of the serial driver. It captures by reference, so it
    // must not be kept beyond this call.
    const std::function<murmex_status(const float *, int)> one = [&](const float * x, int count) {
        return run(session, x, count, params);
    };
    return run_batch_serially(*session, samples, n_samples, n, one);
}

// Returns OK once the batch was processed, even if single utterances failed; their outcome is in
// the status of each record. Errors in the shared cache, the prefill or the decoding end the whole
// call.
murmex_status run_batch(murmex_session * session, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 ||
        session->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const FunAsrNanoModel &>(*s.model);
    if (m.primary_backend == nullptr || m.frontend == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Three cases take the serial path: flash attention is off for the decoder, there is only one
    // utterance, or dumping is on. The prefill and step dumps are written by the single run, so
    // dumping has to go through it.
    if (!s.flash_decoder || n == 1 || dump_enabled()) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    dump_init();
    const HParams & hp = m.hparams;
    const int32_t context = run_context(s.n_ctx, hp.dec_max_positions);
    const bool itn_on = params.itn == 2;
    FittedPrompt hot_words;
    // The hot words are fitted once, without regard to audio length, since all utterances share
    // one prefix. If that fails, the serial path fits the list again for each utterance.
    if (build_vocabulary_prompt(m.vocab, &params, context - reserved_positions, "funasr_nano run_batch",
                                hot_words) != MURMEX_STATUS_OK) {
        return run_batch_serial(session, samples, n_samples, n, params);
    }
    const auto hot_word_tokens =
        static_cast<int64_t>(hot_words.vocabulary_ids.size() + hot_words.context_ids.size());

    Batch b(n);
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8);
    const int64_t features_start = ggml_time_us();
    // Each task writes only to its own index of vectors that were sized beforehand, so no lock is
    // needed. The tasks share one front end, whose compute must therefore allow concurrent calls.
    // Null, empty or too short input leaves n_frames at 0, and the next loop skips it.
    parallel_for(n, threads, [&](int i) {
        const auto u = static_cast<size_t>(i);
        if (samples[i] != nullptr && n_samples[i] >= 1) {
            const int32_t frames =
                m.frontend->compute(samples[i], static_cast<uint64_t>(n_samples[i]), b.features[u]);
            if (frames > 0) {
                b.n_frames[u] = frames;
            }
        }
        return true;
    });
    b.mel_us = ggml_time_us() - features_start;

    // This loop is serial because the encoder uses the session's one scheduler and compute
    // context. The abort callback is polled before each utterance, and at this point no record has
    // been added to the results.
    for (int i = 0; i < n; ++i) {
        const auto u = static_cast<size_t>(i);
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
            s.aborted = 1;
            return MURMEX_STATUS_ABORTED;
        }
        if (b.n_frames[u] <= 0 || encode_audio(s, m, b.features[u], b.n_frames[u], b.audio[u], true,
                                               b.encode_us) != MURMEX_STATUS_OK) {
            continue;
        }
        b.n_audio[u] = audio_token_count(b.n_frames[u], hp.use_low_frame_rate);
        // Fixes the buffer at n_audio rows of ad_llm_dim floats. prefill_batched walks it in rows
        // of dec_hidden, so the two widths have to be equal.
        b.audio[u].resize(static_cast<size_t>(b.n_audio[u]) * static_cast<size_t>(hp.ad_llm_dim));
        // Checks whether the shared hot-word list still fits beside this utterance's audio. With
        // 1000 positions after the reserve, 950 audio tokens and 60 hot-word tokens, 50 < 60 sends
        // the whole batch to the serial path. The lower limit of 0 lets an utterance without hot
        // words pass even if its audio is too long; the length check below then handles it.
        if (std::max<int64_t>(int64_t{context} - reserved_positions - b.n_audio[u], 0) < hot_word_tokens) {
            return fall_back_to_serial(s, samples, n_samples, n, params);
        }
        if (build_prompt_tokens(m.vocab, m.chat_ids, hot_words.vocabulary_text, params.language, itn_on,
                                b.n_audio[u], b.prompts[u], b.prefix_len) != MURMEX_STATUS_OK) {
            continue;
        }
        const auto length = static_cast<int32_t>(b.prompts[u].size());
        // Only this utterance is rejected, with its own status; the others stay in the batch.
        if (int64_t{length} + min_output_tokens > context) {
            log(MURMEX_LOG_ERROR,
                "funasr_nano run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                "leave no "
                "room for output within the %d-token context (need %d). Shorten the audio (see "
                "murmex_capabilities.max_audio_ms) or split it.",
                i, b.n_audio[u], length - b.n_audio[u], context, length + min_output_tokens);
            b.status[u] = MURMEX_STATUS_INPUT_TOO_LONG;
            continue;
        }
        b.valid[u] = 1;
    }
    int32_t longest = 0;
    int32_t most_audio = 0;
    for (size_t u = 0; u < static_cast<size_t>(n); ++u) {
        if (b.valid[u]) {
            longest = std::max(longest, static_cast<int32_t>(b.prompts[u].size()));
            most_audio = std::max(most_audio, b.n_audio[u]);
        }
    }
    // A valid prompt always contains the markers of the chat turns, so a length of 0 means that no
    // utterance was valid. The call itself still succeeds, and the records carry the reasons.
    if (longest == 0) {
        append_statuses(s, b);
        return MURMEX_STATUS_OK;
    }
    // One budget and one window serve all slots. They come from the longest prompt and the most
    // audio, which may belong to different utterances, so the window is also wide enough for the
    // shorter prompts.
    const int32_t budget = generation_budget(m.lm.ms_per_audio_token, most_audio, context, longest);
    const int32_t n_kv = kv_window(int64_t{longest} + budget, context);
    if (const murmex_status st = prepare_batch_cache(s, m, n, n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = prefill_batched(s, m, n, longest, b); st != MURMEX_STATUS_OK) {
        return st;
    }
    // Each slot continues at its own prompt length, not at the padded one. A prompt of 90 tokens
    // in a batch of 120 rows starts writing at row 90.
    for (size_t u = 0; u < static_cast<size_t>(n); ++u) {
        if (b.valid[u]) {
            b.start[u] = static_cast<int32_t>(b.prompts[u].size());
            b.tokens[u] = {b.first[u]};
        }
    }
    // Prefill and step graph are built in the same compute context, so the prefill graph must not
    // be used from here on. Its result was already copied to b.first.
    if (reset_compute_ctx(s, 16) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const StepGraph step =
        build_step_graph_batched(s.compute_ctx, m.weights, hp, s.batch_kv, n_kv, n, s.flash_decoder);
    if (step.graph == nullptr || step.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, step.graph)) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // The shared decoder knows nothing of this model's graph; these tensors are its whole
    // connection to it. The step graph is allocated before the decoder starts writing to them.
    EncDecStepIO io;
    io.tokens = step.token_id;
    io.positions = step.position;
    io.kv_rows = step.kv_idx;
    io.kv_mask = step.mask;
    io.next_tokens = step.argmax;
    io.graph = step.graph;
    const causal_lm::PrefillState state{b.valid, b.first, b.start};
    causal_lm::DecodeStats stats;
    if (const murmex_status st = causal_lm::batched_greedy_decode(s, s.sched, io, n, n_kv, hp.eos_id, budget,
                                                                  state, b.tokens, &stats, &b.reasons);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The batch times are divided evenly among the valid utterances: 90000 us over 3 of them gives
    // 30000 each. The lower limit of 1 rules out a division by zero.
    const auto valid_count = std::max<int64_t>(std::count(b.valid.begin(), b.valid.end(), 1), 1);
    const int32_t rate = m.capabilities.native_sample_rate;
    for (size_t u = 0; u < static_cast<size_t>(n); ++u) {
        UtteranceResult record;
        record.status = b.status[u];
        if (b.valid[u]) {
            const std::string text = transcript_text(m, b.tokens[u]);
            record.text = text;
            record.raw_text = text;
            record.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
            record.has_result = 1;
            SegmentResult segment;
            segment.text = text;
            segment.t1_ms = rate > 0 ? int64_t{n_samples[u]} * 1000 / rate : 0;
            record.segments.assign(1, segment);
            // If the decoder gave no reason for this slot, the output counts as ended by
            // end-of-stream and the status becomes OK.
            const uint8_t reason = u < b.reasons.size() ? b.reasons[u] : end_by_eos;
            record.status = reason == end_by_budget       ? MURMEX_STATUS_OUTPUT_TRUNCATED
                            : reason == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                          : MURMEX_STATUS_OK;
            // The session flag is raised as soon as one utterance stops by budget or repetition;
            // which one it was can be seen only in the records.
            if (reason != end_by_eos) {
                s.truncated = 1;
            }
            record.mel_us = b.mel_us / valid_count;
            record.encode_us = b.encode_us / valid_count;
            record.decode_us = stats.elapsed_us / valid_count;
        }
        s.batch_results.push_back(std::move(record));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::funasr_nano
