// The batch run: features in parallel, every window of every utterance through one encoder graph, every
// prompt through one batched prefill, and batched greedy steps; the single run once per utterance when
// the batch does not qualify. Also the family's operations table.
#include "arch/voxtral/log_fail.h"
#include "arch/voxtral/model.h"

#include "core/batch_drivers.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "decode/causal_lm_decode.h"

#include <algorithm>
#include <cmath>

namespace murmex::voxtral {
namespace {

// Takes several utterances through shared ggml graphs in one call, or hands the batch to a serial
// loop when it does not qualify. Data flows one way: samples become mel features, mel windows
// become audio rows, audio rows and prompt tokens fill the batched KV cache in the prefill, and
// the greedy steps extend that cache. Slot b of the graphs is input b from start to end, so an
// utterance that drops out keeps its slot and is only marked inactive. The encoder, prefill and
// step stages share the session's compute context and scheduler, so one stage's output is copied
// to host vectors before the next stage resets them.
constexpr size_t batch_encoder_context_bytes = size_t{64} << 20;
constexpr size_t batch_prefill_context_bytes = size_t{64} << 20;
constexpr size_t batch_step_context_bytes = size_t{32} << 20;
// Starts with a space because the messages append it straight after "failed", and ends with a
// period because the cache message goes on with advice after it.
constexpr const char * batch_out_of_memory = " \xE2\x80\x94 out of memory.";

// Per-input state carried between the stages. windows stays 0 when the input is empty or its
// features failed, which is what later decides active. mel is stored bin by bin with frames as the
// row length, and audio holds hidden_size floats per audio token, windows in time order. too_long
// matters only once active is 0, where it selects the status to report.
struct Utterance {
    uint8_t active = 0;
    uint8_t too_long = 0;
    int64_t windows = 0;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> audio;
    Prompt prompt;
    int32_t n_audio = 0;
};

// The fallback gives the same params to the single run for one utterance after another, so nothing
// batched is allocated on this path.
murmex_status run_batch_serial(murmex_session * session, const float * const * samples, const int * n_samples,
                               int n, const murmex_run_params & params) {
    return run_batch_serially(*session, samples, n_samples, n,
                              [&](const float * s, int count) { return run(session, s, count, params); });
}

// Result for an utterance without text: just the status is set and the other fields keep their
// defaults, so has_result is not raised.
UtteranceResult status_only(murmex_status status) {
    UtteranceResult r;
    r.status = status;
    return r;
}

// The batched prefill has no chunked form: an utterance whose audio alone passes the chunk goes serial.
bool fits_one_prefill(const HParams & hp, const float * const * samples, const int * counts, int n,
                      int chunk) {
    const int64_t tokens = tokens_per_window(hp);
    const int64_t window = window_samples(hp);
    // Without a token count or a window length no estimate is possible, so the check lets the
    // batch through.
    if (tokens < 1 || window < 1) {
        return true;
    }
    for (int i = 0; i < n; ++i) {
        if (samples[i] == nullptr || counts[i] <= 0) {
            continue;
        }
        // A lower bound: only audio tokens are counted, not the text around them, hence the ">="
        // in the message. At 50 tokens a window, one window makes 50 and fits a chunk of 50, while
        // two windows make 100 and send the whole batch to the serial run.
        const int64_t audio = tokens * window_count(hp, counts[i]);
        if (audio > chunk) {
            log(MURMEX_LOG_DEBUG,
                "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) \xE2\x80\x94 running the "
                "batch "
                "serially so prefill can chunk",
                i, static_cast<long long>(audio), chunk);
            return false;
        }
    }
    return true;
}

// Fills mel, windows and frames of each usable input and returns the elapsed wall time in
// microseconds. A failure is not returned: it shows as windows still being 0, which the caller
// turns into an inactive slot.
int64_t compute_features(const VoxtralSession & session, const VoxtralModel & model,
                         const float * const * samples, const int * counts, std::vector<Utterance> & u) {
    const HParams & hp = model.hparams;
    const int64_t window = window_samples(hp);
    const int64_t frames = frames_per_window(hp);
    const int workers = session.n_threads > 0 ? session.n_threads : resolve_thread_count(8);
    const int64_t start = ggml_time_us();
    parallel_for(static_cast<int>(u.size()), workers, [&](int i) {
        // A worker writes only to its own element, and the vector is not resized while the workers
        // run, so these writes need no lock.
        Utterance & one = u[static_cast<size_t>(i)];
        if (samples[i] == nullptr || counts[i] <= 0) {
            return true;
        }
        // Audio is zero-padded to whole windows because the encoder graph takes windows of one
        // fixed length. The copy below relies on windows * window being at least counts[i]; a
        // window count rounded down would write past the buffer.
        const int64_t windows = std::max<int64_t>(1, window_count(hp, counts[i]));
        std::vector<float> padded(static_cast<size_t>(windows * window), 0.0f);
        std::copy_n(samples[i], counts[i], padded.begin());
        int32_t bins = 0;
        int32_t n_frames = 0;
        // The features count only if the bin number matches the model and there are enough frames
        // for all windows. More frames than needed are accepted, since encode_all reads just the
        // first windows * frames of them.
        if (model.frontend->compute(padded.data(), padded.size(), one.mel, &bins, &n_frames, 1, 0) ==
                MURMEX_STATUS_OK &&
            bins == hp.num_mel_bins && n_frames >= windows * frames) {
            one.windows = windows;
            // Keeps the frontend's own frame count, not windows * frames, because it is the row
            // stride of mel. With surplus frames, the smaller number would make encode_all read
            // from the wrong bin.
            one.frames = n_frames;
        }
        return true;
    });
    return ggml_time_us() - start;
}

// Every window of every active utterance through one encoder graph into each utterance's audio rows.
murmex_status encode_all(VoxtralSession & session, const VoxtralModel & model, std::vector<Utterance> & u,
                         int64_t & encode_us) {
    // Works in three steps: flatten the windows of the active utterances into one list, run them
    // as one encoder batch, then scatter the output back by the same list. The caller must have at
    // least one active utterance, or the batch would be empty.
    const HParams & hp = model.hparams;
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    const int64_t frames = frames_per_window(hp);
    // Floats the encoder yields for one window: hidden_size values for each of its audio tokens.
    const size_t block = static_cast<size_t>(hp.hidden_size) * static_cast<size_t>(tokens_per_window(hp));
    // Maps a position k in the encoder batch to its utterance and window. Utterances with 2, 0 and
    // 1 windows, the middle one inactive, give (0,0), (0,1), (2,0), so an inactive slot costs no
    // encoder work.
    std::vector<std::pair<size_t, int64_t>> list;
    for (size_t i = 0; i < u.size(); ++i) {
        if (u[i].active != 0) {
            u[i].audio.assign(block * static_cast<size_t>(u[i].windows), 0.0f);
            for (int64_t w = 0; w < u[i].windows; ++w) {
                list.emplace_back(i, w);
            }
        }
    }
    const size_t window_values = bins * static_cast<size_t>(frames);
    std::vector<float> mel(window_values * list.size());
    for (size_t k = 0; k < list.size(); ++k) {
        const Utterance & one = u[list[k].first];
        const size_t first = static_cast<size_t>(list[k].second * frames);
        float * dst = mel.data() + k * window_values;
        for (size_t t = 0; t < static_cast<size_t>(frames); ++t) {
            for (size_t b = 0; b < bins; ++b) {
                // Transposes from the frontend's bin-by-bin layout to frame by frame. With 128
                // bins and 3000 frames a window, bin 2 of frame 5 in window 1 is read at 2 *
                // one.frames + 3005 and written at 5 * 128 + 2 = 642 within its block.
                dst[t * bins + b] = one.mel[b * static_cast<size_t>(one.frames) + first + t];
            }
        }
    }
    if (!reset_compute_context(session, batch_encoder_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (encoder) failed%s",
                        batch_out_of_memory);
    }
    const EncoderGraph g =
        build_encoder_graph_batched(session.compute_ctx, model.tensors, hp, static_cast<int>(frames),
                                    static_cast<int>(list.size()), session.flash_encoder);
    if (g.graph == nullptr || g.proj_out == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // The scheduler must be reset before a new graph is allocated. This also releases the previous
    // graph's tensors, so nothing may be read from an earlier graph after this point.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: encoder graph allocation failed%s",
                        batch_out_of_memory);
    }
    // Inputs can be written only after allocation, since until then the tensors have no backend
    // memory behind them.
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    set_backend_threads(session.sched, session.n_threads);
    // The clock covers the compute call alone, without graph building, upload or readback.
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    encode_us = ggml_time_us() - start;
    // Read back now, because the prefill resets the scheduler and the output tensor is gone after
    // that.
    std::vector<float> all(block * list.size());
    ggml_backend_tensor_get(g.proj_out, all.data(), 0, all.size() * sizeof(float));
    // The offset is the window's number within its own utterance, not k, so an utterance's rows
    // end up contiguous and in time order, as the prefill expects when it copies them.
    for (size_t k = 0; k < list.size(); ++k) {
        std::copy_n(all.begin() + static_cast<ptrdiff_t>(k * block), block,
                    u[list[k].first].audio.begin() +
                        static_cast<ptrdiff_t>(list[k].second) * static_cast<ptrdiff_t>(block));
    }
    return MURMEX_STATUS_OK;
}

// Keeps one batched cache on the session and reuses it when slot count and window both match,
// after zeroing the rows left by the previous batch. Any other shape frees the old cache first, so
// the two do not occupy memory together.
murmex_status prepare_batched_cache(VoxtralSession & session, const VoxtralModel & model, int n, int window) {
    if (session.batch_kv.k != nullptr && session.batch_kv_slots == n && session.batch_kv_window == window) {
        ggml_backend_buffer_clear(session.batch_kv.buffer, 0);
        return MURMEX_STATUS_OK;
    }
    causal_lm::kv_free(session.batch_kv);
    // Cleared before the allocation and set again only once it succeeds, so after a failure the
    // session does not describe a cache it no longer has.
    session.batch_kv_slots = 0;
    session.batch_kv_window = 0;
    const HParams & hp = model.hparams;
    if (!causal_lm::kv_init_batched(session.batch_kv, model.backends.primary, window, hp.n_kv_heads,
                                    hp.head_dim, hp.dec_n_layers, n, kv_element_type(session))) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                        "voxtral run_batch: batched KV cache allocation failed%s Lower "
                        "murmex_session_params.n_ctx or shorten the audio.",
                        batch_out_of_memory);
    }
    session.batch_kv_slots = n;
    session.batch_kv_window = window;
    return MURMEX_STATUS_OK;
}

// The prompts through one batched prefill; the first generated token of each active utterance.
murmex_status batched_prefill(VoxtralSession & session, const VoxtralModel & model,
                              const std::vector<Utterance> & u, int t, int max_audio,
                              causal_lm::PrefillState & state, int64_t & prefill_us) {
    // The input arrays hold n rows of t positions, so position i of slot b sits at b * t + i.
    // Prompts start at position 0 and shorter ones are padded behind their end. Needs the cache
    // from prepare_batched_cache, with a window of at least t.
    const HParams & hp = model.hparams;
    const int n = static_cast<int>(u.size());
    if (!reset_compute_context(session, batch_prefill_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (prefill) failed%s",
                        batch_out_of_memory);
    }
    const BatchedPrefillGraph g =
        build_prefill_graph_batched(session.compute_ctx, model.tensors, hp, session.batch_kv, t,
                                    std::max(max_audio, 1), n, session.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: prefill graph allocation failed%s",
                        batch_out_of_memory);
    }
    const size_t hidden = static_cast<size_t>(hp.hidden_size);
    const size_t rows = static_cast<size_t>(t) * static_cast<size_t>(n);
    std::vector<int32_t> ids(rows, 0);
    std::vector<float> audio(rows * hidden, 0.0f);
    // Starts at 1 throughout and is set to 0 exactly where an audio row is written, so the token
    // id and the audio row of a position are told apart.
    std::vector<float> selector(rows, 1.0f);
    std::vector<int32_t> positions(rows);
    std::vector<int64_t> kv_idx(rows);
    std::vector<int32_t> last(static_cast<size_t>(n), 0);
    for (size_t b = 0; b < static_cast<size_t>(n); ++b) {
        const size_t base = b * static_cast<size_t>(t);
        for (size_t i = 0; i < static_cast<size_t>(t); ++i) {
            // Filled for inactive slots too, because the tensors are uploaded whole and the graph
            // has a fixed number of slots. Such a slot runs on zero ids and its output is ignored
            // below.
            kv_idx[base + i] = static_cast<int64_t>(i);
            positions[base + i] = static_cast<int32_t>(i);
        }
        const Utterance & one = u[b];
        if (one.active == 0) {
            continue;
        }
        std::copy(one.prompt.ids.begin(), one.prompt.ids.end(), ids.begin() + static_cast<ptrdiff_t>(base));
        for (size_t a = 0; a < static_cast<size_t>(one.n_audio); ++a) {
            // Audio rows go in after the prompt's prefix tokens. With t = 400, slot 1 and a prefix
            // of 3, the first audio row lands at 400 + 3 = 403.
            const size_t at = base + static_cast<size_t>(one.prompt.prefix) + a;
            selector[at] = 0.0f;
            std::copy_n(one.audio.begin() + static_cast<ptrdiff_t>(a * hidden), hidden,
                        audio.begin() + static_cast<ptrdiff_t>(at * hidden));
        }
        // Index within the slot's own row, not in the flat array: a prompt of 380 tokens gives 379
        // whatever t is. Taking t - 1 instead would read the prediction after the padding.
        last[b] = static_cast<int32_t>(one.prompt.ids.size()) - 1;
    }
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
    // One t by t mask serves all slots, so it knows nothing of individual prompt lengths. That
    // works with padding placed after the prompt, where a causal mask hides it from the real
    // tokens.
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.selector, selector.data(), 0, selector.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    set_backend_threads(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    prefill_us = ggml_time_us() - start;
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    state.active.assign(static_cast<size_t>(n), 0);
    state.first_token.assign(static_cast<size_t>(n), 0);
    state.position.assign(static_cast<size_t>(n), 0);
    for (size_t b = 0; b < static_cast<size_t>(n); ++b) {
        if (u[b].active != 0) {
            state.active[b] = 1;
            state.first_token[b] = first[b];
            // Decoding goes on from the utterance's own prompt length, not from the padded length
            // t, so its positions continue without a gap.
            state.position[b] = static_cast<int32_t>(u[b].prompt.ids.size());
        }
    }
    return MURMEX_STATUS_OK;
}

// The return value speaks for the batch as a whole, while a single utterance's failure goes into
// its own entry of batch_results. Entries are appended in input order and not cleared here, so the
// caller must start with an empty list. When the batched path returns an error, it has not yet
// appended anything.
murmex_status run_batch(murmex_session * base, const float * const * samples, const int * n_samples, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & session = *static_cast<VoxtralSession *>(base);
    const auto & model = *static_cast<const VoxtralModel *>(session.model);
    if (model.backends.backends.empty() || !model.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    // The batched graphs are used only with flash attention on for both encoder and decoder, with
    // dumping off, for at least two utterances and not for the instruct task.
    if (!session.flash_decoder || !session.flash_encoder || dump_enabled() || n == 1 ||
        params.task == MURMEX_TASK_INSTRUCT) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    const HParams & hp = model.hparams;
    // Decided from the sample counts alone, before any features are computed, so falling back
    // wastes no work.
    if (!fits_one_prefill(hp, samples, n_samples, n, causal_lm::prefill_chunk_size())) {
        return run_batch_serial(base, samples, n_samples, n, params);
    }
    std::string instruction;
    const bool instruct = instruction_text(&params, instruction);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t mel_us = compute_features(session, model, samples, n_samples, u);
    bool any = false;
    for (Utterance & one : u) {
        one.active = one.windows > 0 ? 1 : 0;
        any = any || one.active != 0;
    }
    if (!any) {
        // No input gave features: the call itself still succeeds and the reason stands in the
        // entries.
        for (int i = 0; i < n; ++i) {
            session.batch_results.push_back(status_only(MURMEX_STATUS_INVALID_ARGUMENT));
        }
        return MURMEX_STATUS_OK;
    }
    if (ensure_scheduler(session, model, nullptr) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    int64_t encode_us = 0;
    if (const murmex_status s = encode_all(session, model, u, encode_us); s != MURMEX_STATUS_OK) {
        return s;
    }

    const int32_t ctx = context_length(session, model);
    int max_audio = 0;
    int t = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance & one = u[i];
        if (one.active == 0) {
            continue;
        }
        // Must equal the number of hidden_size rows that encode_all stored in one.audio, because
        // the prefill copies exactly this many.
        one.n_audio = static_cast<int32_t>(one.windows * tokens_per_window(hp));
        const murmex_status ps =
            instruct ? build_instruct_prompt(model, instruction, one.n_audio, one.prompt)
                     : build_transcription_prompt(model, params.language, one.n_audio, one.prompt);
        if (ps != MURMEX_STATUS_OK) {
            // A prompt that cannot be built drops only this utterance; its encoded rows are simply
            // left unused.
            one.active = 0;
            continue;
        }
        const int64_t length = static_cast<int64_t>(one.prompt.ids.size());
        // The prompt must leave room for the generation reserve. Were the reserve 256, a
        // 4000-token prompt would need 4256 and be refused in a 4096-token context, while one of
        // 3840 would just fit.
        if (ctx < length + generation_reserve) {
            log(MURMEX_LOG_ERROR,
                "voxtral run_batch: utterance %zu input too long \xE2\x80\x94 %d audio tokens + %lld prompt "
                "exceed the "
                "%d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                "murmex_capabilities.max_audio_ms) or split it into segments.",
                i, one.n_audio, static_cast<long long>(length - one.n_audio), ctx,
                static_cast<long long>(length + generation_reserve));
            one.active = 0;
            one.too_long = 1;
            continue;
        }
        // Taken over accepted utterances only, so a refused long one does not widen the graphs or
        // the cache for the others.
        max_audio = std::max(max_audio, static_cast<int>(one.n_audio));
        t = std::max(t, static_cast<int>(length));
    }
    // t is still 0 when no utterance was accepted, and a prefill of zero length must not be built.
    if (t == 0) {
        for (const Utterance & one : u) {
            session.batch_results.push_back(status_only(one.too_long != 0 ? MURMEX_STATUS_INPUT_TOO_LONG
                                                                          : MURMEX_STATUS_INVALID_ARGUMENT));
        }
        return MURMEX_STATUS_OK;
    }
    // One budget for all slots: as many tokens as the longest audio has, or the reserve if that is
    // more, cut to what the context leaves after the longest prompt. With ctx 4096, t 3900 and
    // 3750 audio tokens, that is min(3750, 196) = 196.
    const int budget = std::max(0, std::min(std::max(max_audio, generation_reserve), ctx - t));
    // Doubling from 1024 gives batches of similar length the same window, which lets
    // prepare_batched_cache reuse its cache. A need of 1500 gives 2048, cut to 1800 if that is the
    // context. The cut still leaves enough room, since t + budget does not exceed ctx.
    int window = 1024;
    while (window < t + budget && window < ctx) {
        window *= 2;
    }
    window = std::min(window, static_cast<int>(ctx));
    if (const murmex_status s = prepare_batched_cache(session, model, n, window); s != MURMEX_STATUS_OK) {
        return s;
    }
    causal_lm::PrefillState state;
    int64_t prefill_us = 0;
    if (const murmex_status s = batched_prefill(session, model, u, t, max_audio, state, prefill_us);
        s != MURMEX_STATUS_OK) {
        return s;
    }

    // From here the prefill graph is no longer needed: its first tokens are in state and its keys
    // and values in the session's batched cache.
    if (!reset_compute_context(session, batch_step_context_bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (step) failed%s",
                        batch_out_of_memory);
    }
    const StepGraph g = build_step_graph_batched(session.compute_ctx, model.tensors, hp, session.batch_kv,
                                                 window, n, session.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral run_batch: step graph allocation failed%s",
                        batch_out_of_memory);
    }
    set_backend_threads(session.sched, session.n_threads);
    const EncDecStepIO io{g.token_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
    std::vector<std::vector<int32_t>> generated;
    std::vector<uint8_t> reasons;
    causal_lm::DecodeStats stats;
    // The prefill's token counts against the budget, as in the single run.
    if (const murmex_status s =
            causal_lm::batched_greedy_decode(session, session.sched, io, n, window, model.control.eos,
                                             std::max(budget - 1, 1), state, generated, &stats, &reasons);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // The decoder returns the tokens after the first; the first came from the prefill.
    const auto in_play =
        std::max<int64_t>(1, std::count(state.active.begin(), state.active.end(), uint8_t{1}));
    for (size_t i = 0; i < u.size(); ++i) {
        const Utterance & one = u[i];
        if (one.active == 0) {
            session.batch_results.push_back(status_only(one.too_long != 0 ? MURMEX_STATUS_INPUT_TOO_LONG
                                                                          : MURMEX_STATUS_INVALID_ARGUMENT));
            continue;
        }
        // ids holds at least the first token, so back() below is valid. If that token is already
        // the end token, whatever the slot generated afterwards is ignored and the text comes out
        // empty, still as a result.
        std::vector<int32_t> ids{state.first_token[i]};
        if (state.first_token[i] != model.control.eos) {
            ids.insert(ids.end(), generated[i].begin(), generated[i].end());
        }
        if (ids.back() == model.control.eos) {
            ids.pop_back();
        }
        UtteranceResult r;
        r.raw_text = model.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
        r.text = trim_text(r.raw_text);
        SegmentResult segment;
        segment.text = r.text;
        // Length of the caller's audio without the padding: 40000 samples at 16 kHz give 2500 ms.
        // The product is 64-bit because an int would overflow beyond 2,147,483 samples, about 134
        // seconds at that rate.
        segment.t1_ms = int64_t{n_samples[i]} * 1000 / hp.sample_rate;
        r.segments.push_back(std::move(segment));
        r.returned_timestamp_kind = 0;
        r.has_result = 1;
        r.status = MURMEX_STATUS_OK;
        // An early end keeps the text produced so far and changes only the status. The session
        // flag is raised if this happens to any utterance of the batch.
        if (reasons[i] == end_by_budget || reasons[i] == end_by_repetition) {
            session.truncated = 1;
            r.status = reasons[i] == end_by_repetition ? MURMEX_STATUS_OUTPUT_REPETITION
                                                       : MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        // The stages ran jointly, so an utterance's own time is unknown and gets an even share:
        // 900 ms of encoding over three active slots is reported as 300 ms each.
        r.mel_us = mel_us / in_play;
        r.encode_us = encode_us / in_play;
        r.decode_us = (prefill_us + stats.elapsed_us) / in_play;
        session.batch_results.push_back(std::move(r));
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The entries are matched to ArchOps by position, so a field added or moved there must be followed
// here. The batch run is reached through this table, as it has no external linkage of its own.
const ArchOps ops = {
    "voxtral", load_model, init_context, run,     run_batch, nullptr, nullptr, nullptr,
    nullptr,   nullptr,    nullptr,      nullptr, nullptr,   nullptr, nullptr,
};

} // namespace murmex::voxtral
