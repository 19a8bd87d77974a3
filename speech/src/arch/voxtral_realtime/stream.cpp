// Incremental stream processing: features of a short window at the edge of the audio, the causal
// convolution front and the encoder over the whole audio tokens that became available (carried state,
// a rolling key/value cache), then one decoder step per new audio token over a ring cache. Nothing
// produced is revised: each call only extends the tokens.
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/log_fail.h"

#include "core/dump.h"
#include "core/env.h"
#include "core/log.h"
#include "decode/batched_greedy.h"

#include <algorithm>
#include <functional>

namespace murmex::voxtral_realtime {
namespace {

// Metadata arena sizes handed to reset_compute_context. The encoder chunk graph gets the larger
// one; the convolution, prefill and step graphs share the smaller.
constexpr size_t small_context_bytes = size_t{64} << 20;
constexpr size_t stream_encoder_context_bytes = size_t{256} << 20;
// The features are computed afresh on every window, so its first frames lack the samples that came
// before them. These extra frames absorb that edge and are skipped again through the `first`
// offset given to run_embedder.
constexpr int32_t context_frames = 4; // mel frames recomputed in front of the first unconsumed one
#define OOM " \xE2\x80\x94 out of memory."

// Polled before the convolution graph, each encoder chunk, the prefill and each decoder step, so
// an abort takes effect between graph runs, not inside one.
bool stream_aborted(Session & s) {
    return decode_detail::abort_requested(s);
}

// Every graph here is built in s.compute_ctx, so call this before building one and copy out
// whatever the previous graph produced first.
murmex_status stream_context(Session & s, size_t bytes) {
    if (!reset_compute_context(s, bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral_realtime: compute context allocation failed" OOM);
    }
    return MURMEX_STATUS_OK;
}

// Runs a graph that is used once. The order is fixed: scheduler, allocation, inputs, compute. The
// inputs come as a callback because a tensor has no memory to write to until the allocation is
// done.
murmex_status compute_stream_graph(Session & s, const Model & m, ggml_cgraph * graph,
                                   const std::function<void()> & set_inputs, int64_t * compute_us) {
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st =
            alloc_graph(s, graph, "voxtral_realtime: stream graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    set_inputs();
    const int64_t start = ggml_time_us();
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, graph);
    if (cs != GGML_STATUS_SUCCESS) {
        return log_fail(MURMEX_STATUS_BACKEND_ERROR, "voxtral_realtime: stream graph compute failed (%d)",
                        static_cast<int>(cs));
    }
    // Adds to the caller's total, and only after a successful run. Graph allocation and input
    // upload are outside the measured span.
    if (compute_us != nullptr) {
        *compute_us += ggml_time_us() - start;
    }
    return MURMEX_STATUS_OK;
}

// Replaces the result with the full transcript so far, not the newly added part. After it there is
// exactly one segment, running from 0 to end_ms.
void set_stream_result(Session & s, const std::string & text, int64_t end_ms) {
    s.text = text;
    s.returned_timestamp_kind = 0;
    s.has_result = 1;
    s.segments.clear();
    SegmentResult segment;
    segment.text = text;
    segment.t0_ms = 0;
    segment.t1_ms = end_ms;
    s.segments.push_back(std::move(segment));
}

// The u new mel frames through the convolution front; the embedder frames in `out`.
murmex_status run_embedder(Session & s, const Model & m, int32_t first, int32_t u, int32_t frames,
                           std::vector<float> & out) {
    const HParams & hp = m.hparams;
    if (stream_aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    if (const murmex_status st = stream_context(s, small_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const EmbedderChunkGraph g = build_embedder_chunk_graph(s.compute_ctx, m, u);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // s.mel is stored bin by bin while the graph takes frame by frame, so the new frames are
    // transposed here. With frames = 20 and first = 4, bin 1 of new frame 0 is read from mel[24]
    // and written to chunk[bins + 1].
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    std::vector<float> chunk(bins * static_cast<size_t>(u));
    for (size_t t = 0; t < static_cast<size_t>(u); ++t) {
        for (size_t b = 0; b < bins; ++b) {
            chunk[t * bins + b] = s.mel[b * static_cast<size_t>(frames) + static_cast<size_t>(first) + t];
        }
    }
    const murmex_status st = compute_stream_graph(
        s, m, g.graph,
        [&] {
            ggml_backend_tensor_set(g.mel_in, chunk.data(), 0, ggml_nbytes(g.mel_in));
            ggml_backend_tensor_set(g.conv0_cache, s.conv0_cache.data(), 0, ggml_nbytes(g.conv0_cache));
            ggml_backend_tensor_set(g.conv1_cache, s.conv1_cache.data(), 0, ggml_nbytes(g.conv1_cache));
        },
        nullptr);
    if (st != MURMEX_STATUS_OK) {
        return st;
    }
    out.resize(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, out.data(), 0, ggml_nbytes(g.out));
    // The last two mel frames become the left context of the next chunk. u is a multiple of twice
    // the downsample factor, so two frames exist whenever this runs. std::copy doesn't resize, so
    // conv0_cache must already hold 2 * bins floats.
    std::copy(chunk.end() - static_cast<ptrdiff_t>(2 * bins), chunk.end(), s.conv0_cache.begin());
    // Both carried caches change only after a successful compute; an earlier failure leaves the
    // old context in place.
    ggml_backend_tensor_get(g.conv1_next, s.conv1_cache.data(), 0, ggml_nbytes(g.conv1_next));
    return MURMEX_STATUS_OK;
}

// The embedder frames through the encoder in chunks over the rolling cache; tokens to stream_embeds.
murmex_status run_encoder(Session & s, const Model & m, const std::vector<float> & embedded) {
    const HParams & hp = m.hparams;
    const int32_t d = hp.enc_d_model;
    const int32_t window = hp.enc_sliding_window;
    // `embedded` is a flat array of frames with d floats each.
    const int32_t total = static_cast<int32_t>(embedded.size() / static_cast<size_t>(d));
    for (int32_t done = 0; done < total;) {
        if (stream_aborted(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        const int32_t n_new = std::min(total - done, encoder_chunk_frames);
        // When the new frames don't fit behind the write slot, the latest `keep` frames move to
        // the front of the cache. With window 100, capacity 160, write slot 150 and 16 new frames,
        // 166 exceeds 160: keep is 100, enc_base grows by 50 and writing resumes at slot 100. The
        // shift happens once per chunk, so the capacity must cover the window plus a chunk.
        if (s.enc_write_slot + n_new > s.enc_kv.capacity) {
            const int32_t keep = std::min(window, s.enc_write_slot);
            shift_encoder_kv(s, m, keep, s.enc_write_slot);
            // Slot i holds absolute frame enc_base + i. Raising the base by the number of
            // discarded frames keeps that true for the frames that moved.
            s.enc_base += s.enc_write_slot - keep;
            s.enc_write_slot = keep;
        }
        if (const murmex_status st = stream_context(s, stream_encoder_context_bytes); st != MURMEX_STATUS_OK) {
            return st;
        }
        // The oldest slot that the first new frame may still attend to. With window 100, write
        // slot 150 and 8 new frames, the graph reads from slot 51 over 107 slots, which end with
        // the new frames themselves.
        const int32_t read_start = std::max(0, s.enc_write_slot - window + 1);
        const int32_t read_len = s.enc_write_slot + n_new - read_start;
        const EncoderChunkGraph g = build_encoder_chunk_graph(s.compute_ctx, m, n_new, s.enc_write_slot, read_start,
                                                              read_len, s.enc_kv, s.enc_flash);
        if (g.graph == nullptr) {
            return MURMEX_STATUS_GGUF_LOAD_ERROR;
        }
        std::vector<int32_t> positions(static_cast<size_t>(n_new));
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_new) * read_len, mask_closed);
        for (int32_t i = 0; i < n_new; ++i) {
            // Positions count from the start of the stream and not from the cache slot, so a shift
            // of the cache doesn't renumber frames.
            const int64_t query = int64_t{s.enc_total} + i;
            positions[static_cast<size_t>(i)] = static_cast<int32_t>(query);
            for (int32_t j = 0; j < read_len; ++j) {
                const int64_t key = int64_t{s.enc_base} + read_start + j;
                // Causal sliding window in absolute frames. The read range suits the first query,
                // so later rows must close its oldest keys: with 8 new frames and window 100, row
                // 0 opens columns 0 to 99 and row 7 opens columns 7 to 106.
                if (key <= query && query - key < window) {
                    mask[static_cast<size_t>(i) * read_len + j] = mask_open;
                }
            }
        }
        const murmex_status st = compute_stream_graph(
            s, m, g.graph,
            [&] {
                ggml_backend_tensor_set(g.embed_in, embedded.data() + static_cast<size_t>(done) * d, 0,
                                        ggml_nbytes(g.embed_in));
                ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
                ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
            },
            &s.timing.encoder_compute);
        if (st != MURMEX_STATUS_OK) {
            return st;
        }
        // New token rows go behind those the decoder hasn't consumed yet. The counters below move
        // only once the rows have been read back.
        const size_t before = s.stream_embeds.size();
        s.stream_embeds.resize(before + static_cast<size_t>(ggml_nelements(g.proj_out)));
        ggml_backend_tensor_get(g.proj_out, s.stream_embeds.data() + before, 0, ggml_nbytes(g.proj_out));
        // The write slot and the total advance together while a shift changes only base and slot,
        // which preserves enc_base + enc_write_slot == enc_total. The mask relies on that
        // equality.
        s.enc_write_slot += n_new;
        s.enc_total += n_new;
        s.n_audio_tokens += g.n_tok;
        done += n_new;
    }
    return MURMEX_STATUS_OK;
}

// Maps an absolute audio token to its row in the trimmed buffer: with stream_embeds_first = 40,
// token 42 is row 2. The token must lie from stream_embeds_first up to, but not including,
// n_audio_tokens.
const float * stream_row(const Session & s, const Model & m, int32_t token) {
    return s.stream_embeds.data() +
           static_cast<size_t>(token - s.stream_embeds_first) * static_cast<size_t>(m.hparams.hidden_size);
}

// Feeds the first p positions to the decoder in one graph and takes the first generated token from
// its logits. The caller must have at least p audio tokens ready, and their rows are still held
// because trimming starts only after the prefill.
murmex_status stream_prefill(Session & s, const Model & m, int32_t p, bool dumping) {
    const HParams & hp = m.hparams;
    if (stream_aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.used = s.kv.second_counter = 0;
    // One beginning-of-sequence token followed by p - 1 streaming pads, each paired with the audio
    // row at the same position.
    std::vector<int32_t> prompt(static_cast<size_t>(p), m.special.streaming_pad_id);
    prompt[0] = m.special.bos_id;
    if (const murmex_status st = stream_context(s, small_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const DecoderGraph g = build_prefill_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, p, s.dec_flash, false);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<int32_t> positions(static_cast<size_t>(p));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p, mask_closed);
    // Lower triangular mask: for p = 3 the rows open 1, 2 and 3 columns, so no position sees a
    // later one.
    for (int32_t r = 0; r < p; ++r) {
        positions[static_cast<size_t>(r)] = r;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * p, r + 1, mask_open);
    }
    const murmex_status st = compute_stream_graph(
        s, m, g.graph,
        [&] {
            ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
            ggml_backend_tensor_set(g.audio, stream_row(s, m, 0), 0, ggml_nbytes(g.audio));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        },
        nullptr);
    if (st != MURMEX_STATUS_OK) {
        return st;
    }
    s.kv.used = s.kv.second_counter = p;
    // Room for one row of logits only; g.logits must therefore be no larger than vocab_size
    // floats.
    std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    if (dumping) {
        s.logits_dump = logits;
    }
    const int32_t t0 = first_max(logits.data(), hp.vocab_size);
    s.generated.push_back(t0);
    s.last_token = t0;
    // The prompt took positions 0 to p - 1, so the first step runs at position p with t0 as its
    // input token.
    s.cur_pos = p;
    s.prefilled = true;
    // Nothing follows an end-of-sequence token, as in the offline run.
    s.done = t0 == m.special.eos_id;
    return MURMEX_STATUS_OK;
}

// Decodes one token per available audio token. The graph is built and allocated once per call and
// then recomputed with new inputs, which is why it bypasses compute_stream_graph, where allocation
// is part of every run.
murmex_status steps(Session & s, const Model & m, bool final, int32_t p, bool dumping) {
    const HParams & hp = m.hparams;
    const int32_t n_kv = s.kv.capacity;
    if (const murmex_status st = stream_context(s, small_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const DecoderGraph g = build_step_graph(s.compute_ctx, m, s.kv, s.ada_scale_all, n_kv, s.dec_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime: stream step graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // On the final call the tokens can also be capped by the limit derived from the padded audio
    // length; a negative limit means no cap. Otherwise decoding runs up to the last encoded token.
    const int32_t limit =
        final && s.final_token_limit >= 0 ? std::min(s.final_token_limit, s.n_audio_tokens) : s.n_audio_tokens;
    const int32_t cap = hp.max_position_embeddings;
    const int32_t window = hp.sliding_window;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
    const size_t vocab = static_cast<size_t>(hp.vocab_size);
    while (!s.done && s.cur_pos < std::min(cap, limit)) {
        if (stream_aborted(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        const int32_t pos = s.cur_pos;
        // The cache is a ring: position pos overwrites the entry of pos - n_kv.
        const int64_t slot = pos % n_kv;
        std::fill(mask.begin(), mask.end(), mask_closed);
        // Opens the slots of the last `window` positions, the current one included. With n_kv = 8,
        // window = 5 and pos = 9, positions 5 to 9 open slots 5, 6, 7, 0 and 1. The ring must have
        // at least `window` slots, or positions still in the window would already be overwritten.
        for (int64_t q = std::max<int64_t>(0, int64_t{pos} - window + 1); q <= pos; ++q) {
            mask[static_cast<size_t>(q % n_kv)] = mask_open;
        }
        // Each step joins the token generated last with the audio row of the current position.
        ggml_backend_tensor_set(g.input_ids, &s.last_token, 0, sizeof s.last_token);
        ggml_backend_tensor_set(g.audio, stream_row(s, m, pos), 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.positions, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime: stream step compute failed");
            st != MURMEX_STATUS_OK) {
            return st;
        }
        // The prefill yields generated token 0 and position p yields token 1, so position p + 7
        // yields token 8, counted from zero.
        if (dumping && pos == p + 7) {
            s.logits_dump_gen8.resize(vocab);
            ggml_backend_tensor_get(g.logits, s.logits_dump_gen8.data(), 0, vocab * sizeof(float));
        }
        // The graph picks the token itself, so a step reads back a single integer and leaves the
        // logits where they are unless they are dumped.
        int32_t t = 0;
        ggml_backend_tensor_get(g.argmax, &t, 0, sizeof t);
        s.last_token = t;
        s.cur_pos = pos + 1;
        s.kv.used = std::min(n_kv, pos + 2);
        s.kv.second_counter = (pos + 1) % n_kv;
        // The end token stops this and all later calls through s.done and isn't added to the
        // generated tokens here.
        if (t == m.special.eos_id) {
            s.done = true;
        } else {
            s.generated.push_back(t);
        }
    }
    // Warns only if the context cap, and not a lack of audio or an end token, stopped the loop.
    // The flag keeps later calls on the same stream from repeating it.
    if (cap < limit && !s.done && s.cur_pos >= cap && !s.truncation_warned) {
        s.truncation_warned = true;
        log(MURMEX_LOG_WARN,
            "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
            "be incomplete.",
            cap);
    }
    return MURMEX_STATUS_OK;
}

// Percentage of the sum; zero when nothing was measured, which avoids a division by zero.
double share(int64_t part, int64_t sum) {
    return sum > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(sum) : 0.0;
}

void final_reports(const Session & s, const Model & m, bool dumping) {
    if (env_flag("MURMEX_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const StreamTiming & t = s.timing;
        // encoder_compute is a part of encoder and is left out of the sum. The difference, printed
        // as overhead, covers graph building, allocation, transfers and cache shifts.
        const int64_t sum = t.features + t.conv + t.encoder + t.decoder;
        log(MURMEX_LOG_DEBUG,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            t.features / 1e3, share(t.features, sum), t.conv / 1e3, share(t.conv, sum), t.encoder / 1e3,
            share(t.encoder, sum), t.encoder_compute / 1e3, (t.encoder - t.encoder_compute) / 1e3, t.decoder / 1e3,
            share(t.decoder, sum), sum / 1e3);
        const size_t rows = s.stream_embeds.size() / static_cast<size_t>(m.hparams.hidden_size);
        log(MURMEX_LOG_DEBUG, "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            s.pending_pcm.size(), static_cast<double>(s.pending_pcm.size()) / std::max(m.hparams.sample_rate, 1),
            rows, s.n_audio_tokens);
    }
    if (dumping) {
        const int64_t vocab[1] = {m.hparams.vocab_size};
        if (s.n_audio_tokens > 0) {
            // The shape names all audio tokens, which matches the buffer only because
            // stream_process doesn't trim the embeddings while dumping.
            const int64_t shape[2] = {s.n_audio_tokens, m.hparams.hidden_size};
            dump_host_f32("proj.out", s.stream_embeds.data(), s.stream_embeds.size(), shape, 2, "proj");
        }
        if (!s.logits_dump.empty()) {
            dump_host_f32("stream.logits_raw", s.logits_dump.data(), s.logits_dump.size(), vocab, 1, "stream");
        }
        if (!s.logits_dump_gen8.empty()) {
            dump_host_f32("stream.logits_raw.gen8", s.logits_dump_gen8.data(), s.logits_dump_gen8.size(), vocab, 1,
                          "stream");
        }
    }
}

} // namespace

// Runs one increment: cut a window, compute features, convolve and encode the new frames, decode,
// publish the text. `final` marks the end of the audio and adds the closing padding. `changed`
// stays false on errors and early returns.
murmex_status stream_process(Session & s, const Model & m, bool final, bool & changed) {
    changed = false;
    const bool dumping = dump_enabled();
    const std::string before = s.text;
    if (!m.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // A final call goes on even without pending samples, since the closing padding can still yield
    // tokens.
    if (!final && s.pending_pcm.empty()) {
        return MURMEX_STATUS_OK;
    }
    const HParams & hp = m.hparams;
    const int64_t e = samples_per_token(hp);
    const int64_t hop = hp.hop_length;
    const int32_t delay = s.num_delay_tokens;
    // Samples received since the stream began, including those already erased from the front of
    // pending_pcm.
    const int64_t received = static_cast<int64_t>(s.pcm_dropped + s.pending_pcm.size());
    const int64_t audio_start = int64_t{left_pad_tokens} * e; // padded position of the first sample
    // First mel frame of the window, in frames of the padded stream, and g is its sample position.
    // With mel_consumed = 20 the window starts at frame 16; below 4 consumed frames it starts at
    // 0.
    const int64_t a = std::max(s.mel_consumed, context_frames) - context_frames;
    const int64_t g = a * hop;
    // The final window rounds the audio up to whole tokens before adding the padding tokens: with
    // e = 1000 and 2500 samples received, the audio counts as 3 tokens. Other calls end at the
    // last received sample.
    const int64_t w_end = final ? ((received + e - 1) / e + left_pad_tokens + delay + right_pad_extra) * e
                                : received + audio_start;
    if (w_end <= g) {
        return MURMEX_STATUS_OK;
    }

    // The window, zero where no audio is; then the samples before it are no longer needed.
    std::vector<float> window(static_cast<size_t>(w_end - g), 0.0f);
    const int64_t dropped = static_cast<int64_t>(s.pcm_dropped);
    // Padded positions become indices into pending_pcm by subtracting audio_start and dropped.
    // With audio_start = 1000, dropped = 100, received = 900 and g = 1200, positions 1200 to 1899
    // are copied from index 100 onwards to the start of the window.
    const int64_t from = std::max(g, audio_start + dropped);
    const int64_t to = std::min(w_end, audio_start + received);
    if (from < to) {
        std::copy_n(s.pending_pcm.begin() + (from - audio_start - dropped), to - from, window.begin() + (from - g));
    }
    // Must follow the copy, whose indices assume the old front of the buffer. mel_consumed never
    // decreases, so later windows don't start before g and won't ask for the erased samples.
    const int64_t drop = std::clamp<int64_t>(g - audio_start - dropped, 0, static_cast<int64_t>(s.pending_pcm.size()));
    if (drop > 0) {
        s.pending_pcm.erase(s.pending_pcm.begin(), s.pending_pcm.begin() + drop);
        s.pcm_dropped += static_cast<uint64_t>(drop);
    }

    int64_t t_start = ggml_time_us();
    int32_t bins = 0;
    int32_t frames = 0;
    const murmex_status fs = m.frontend->compute(window.data(), window.size(), s.mel, &bins, &frames, s.n_threads, 0);
    s.timing.features += ggml_time_us() - t_start;
    if (fs != MURMEX_STATUS_OK) {
        return log_fail(fs, "voxtral_realtime stream: mel compute failed (%s)", murmex_status_string(fs));
    }
    // The copy in run_embedder indexes s.mel by hp.num_mel_bins, so a different bin count would
    // read the wrong data.
    if (bins != hp.num_mel_bins) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR, "voxtral_realtime stream: mel bins %d != %d", bins,
                        hp.num_mel_bins);
    }
    // Frame counts from here on are absolute: frame i of s.mel is frame a + i of the stream.
    int64_t usable = frames + a;
    if (final) {
        s.final_token_limit = static_cast<int32_t>(encoder_frames(static_cast<int32_t>(usable)) / hp.downsample_factor);
    } else {
        // A frame that still lacks samples would come out differently on the next call, and
        // consumed frames aren't recomputed for output. With win_length 400, hop 160 and w_end
        // 1000, the count is 600 / 160 + 1 = 4.
        const int64_t inside = (w_end - hp.win_length) / hop + 1; // frames whose whole window is received
        usable = std::min(usable, std::max<int64_t>(inside, -1));
    }
    // mel_consumed hasn't moved, so these frames are computed again once more audio is there.
    if (usable < 5) {
        return MURMEX_STATUS_OK;
    }
    // Only whole steps are consumed, which gives the encoder whole audio tokens. With a downsample
    // factor of 4 the step is 8: 61 usable frames with 40 consumed leave 21, of which 16 are taken
    // and 5 wait for the next call.
    const int64_t step = int64_t{2} * hp.downsample_factor;
    const int32_t u = static_cast<int32_t>(std::max<int64_t>(0, usable - s.mel_consumed) / step * step);
    if (u > 0) {
        t_start = ggml_time_us();
        std::vector<float> embedded;
        if (const murmex_status st = run_embedder(s, m, static_cast<int32_t>(s.mel_consumed - a), u, frames, embedded);
            st != MURMEX_STATUS_OK) {
            return st;
        }
        // Advances as soon as the convolution caches have absorbed the frames, so the two stay in
        // step.
        s.mel_consumed += u;
        s.timing.conv += ggml_time_us() - t_start;
        t_start = ggml_time_us();
        if (const murmex_status st = run_encoder(s, m, embedded); st != MURMEX_STATUS_OK) {
            return st;
        }
        s.timing.encoder += ggml_time_us() - t_start;
    }

    t_start = ggml_time_us();
    // Prompt length: the left padding, the delay and one more token. The prefill waits until that
    // many audio tokens are encoded, which may take several calls.
    const int32_t p = left_pad_tokens + delay + 1;
    if (!s.prefilled && s.n_audio_tokens >= p) {
        if (const murmex_status st = stream_prefill(s, m, p, dumping); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    // Checked up front so that no step graph is built when there is no new audio token to decode.
    if (s.prefilled && !s.done && s.cur_pos < s.n_audio_tokens) {
        if (const murmex_status st = steps(s, m, final, p, dumping); st != MURMEX_STATUS_OK) {
            return st;
        }
    }
    s.timing.decoder += ggml_time_us() - t_start;
    // Releases the rows that the decoder has consumed, so the buffer doesn't grow with the decoded
    // audio. With cur_pos = 42 and stream_embeds_first = 40, two rows go and the first becomes 42.
    // Dumping keeps them all for the final report.
    if (!dumping && s.prefilled && s.cur_pos > s.stream_embeds_first) {
        const size_t rows = static_cast<size_t>(std::min(s.cur_pos, s.n_audio_tokens) - s.stream_embeds_first);
        s.stream_embeds.erase(s.stream_embeds.begin(),
                              s.stream_embeds.begin() + static_cast<ptrdiff_t>(rows * static_cast<size_t>(hp.hidden_size)));
        s.stream_embeds_first += static_cast<int32_t>(rows);
    }
    if (final) {
        final_reports(s, m, dumping);
    }
    // Rebuilt from all generated tokens on each call rather than appended to the previous text.
    const std::string text = tokens_to_text(m, s.generated);
    // The end time counts received audio only, without padding: 24000 samples at 16000 Hz give
    // 1500 ms.
    set_stream_result(s, text, received * 1000 / std::max(hp.sample_rate, 1));
    // A final call that gets this far reports a change even if the text is the same.
    changed = final || text != before;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral_realtime
