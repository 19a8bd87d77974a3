// The batched run: one batched encoder pass over the clips padded to the longest, one batched prompt,
// then batched one-token steps until every clip is finished; the serial fall-back runs the clips through
// the offline run one after another.
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/log_fail.h"

#include "core/dump.h"
#include "decode/batched_greedy.h"

#include <algorithm>

namespace murmex::voxtral_realtime {
namespace {

// Transcribes several clips together by giving each a fixed row in every batched tensor. run_batch
// either hands the work to the serial loop or takes the clips through features, encoder, prefill
// and steps, with the Clip records carrying each clip's state from one phase to the next. A clip
// that drops out keeps its row, filled with zero audio, so that row numbers and results stay in
// input order. A failure of a shared phase ends the whole call before any result is pushed, while
// a clip's own failure shows only in its status.
constexpr size_t batch_encoder_context_bytes = size_t{64} << 20;
constexpr size_t batch_prefill_context_bytes = size_t{64} << 20;
constexpr size_t step_context_bytes = size_t{32} << 20;
#define OOM " \xE2\x80\x94 out of memory."

// State of one clip across the phases. An inactive clip has been rejected and gets no text; a
// finished one has all its tokens but is still fed until the slowest clip is done.
struct Clip {
    const float * samples = nullptr;
    int64_t n = 0;
    bool active = true;
    // What a rejected clip reports unless a more exact reason replaces it; accepted clips get OK
    // when the results are built.
    int32_t status = MURMEX_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    // Audio tokens that belong to this clip alone, without those from padding to the longest clip;
    // audio holds this many rows of hidden_size floats.
    int32_t m = 0;
    std::vector<float> audio;
    std::vector<int32_t> tokens;
    int32_t last = 0;
    // Position of last, the token that is chosen but not yet fed. It is the cache slot and the
    // audio row of the next step.
    int32_t pos = 0;
    bool finished = false;
};

murmex_status batch_context(Session & s, size_t bytes) {
    if (!reset_compute_context(s, bytes)) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "voxtral_realtime: compute context allocation failed" OOM);
    }
    return MURMEX_STATUS_OK;
}

// Pushes one result for each clip, rejected or not, so that results can be matched to inputs by
// index.
void push_empty_results(Session & s, const std::vector<Clip> & clips) {
    for (const Clip & c : clips) {
        UtteranceResult r;
        r.status = c.status;
        s.batch_results.push_back(std::move(r));
    }
}

// Runs the clips one by one. A clip that fails records its status and the loop goes on, whereas an
// abort seen between two clips ends the call and leaves the results pushed so far.
murmex_status run_batch_serial(Session & s, const float * const * samples, const int * counts, int n,
                               const murmex_run_params & params) {
    for (int i = 0; i < n; ++i) {
        if (decode_detail::abort_requested(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        // run appends its segment to the session, so the previous clip's results have to go first.
        s.clear_results();
        murmex_status st = MURMEX_STATUS_INVALID_ARGUMENT;
        if (samples[i] != nullptr && counts[i] >= 1) {
            st = run(&s, samples[i], counts[i], params);
        }
        if (st == MURMEX_STATUS_OK) {
            s.batch_results.push_back(s.snapshot_result(st));
        } else {
            UtteranceResult r;
            r.status = st;
            s.batch_results.push_back(std::move(r));
        }
    }
    return MURMEX_STATUS_OK;
}

// Features of every clip; a clip whose features fail becomes inactive.
void clip_features(Session & s, const Model & m, std::vector<Clip> & clips) {
    const HParams & hp = m.hparams;
    const int64_t e = samples_per_token(hp);
    for (Clip & c : clips) {
        if (c.samples == nullptr || c.n < 1) {
            c.active = false;
            continue;
        }
        const int64_t total = padded_samples(hp, c.n, offline_delay);
        if (total < 1) {
            c.active = false;
            continue;
        }
        std::vector<float> padded(static_cast<size_t>(total), 0.0f);
        std::copy_n(c.samples, c.n, padded.begin() + left_pad_tokens * e);
        int32_t bins = 0;
        const murmex_status st =
            m.frontend->compute(padded.data(), static_cast<uint64_t>(total), c.mel, &bins, &c.frames, s.n_threads, 0);
        // Unlike offline_features this logs nothing and does not stop the others. The bin check is
        // needed because encode_batch indexes mel by hp.num_mel_bins.
        if (st != MURMEX_STATUS_OK || bins != hp.num_mel_bins) {
            c.active = false;
        }
    }
}

murmex_status encode_batch(Session & s, const Model & m, std::vector<Clip> & clips, int32_t longest) {
    const HParams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(clips.size());
    if (const murmex_status st = ensure_scheduler(s, m); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = batch_context(s, batch_encoder_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const EncoderGraph g = build_encoder_graph_batched(s.compute_ctx, m, longest, n, s.enc_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run_batch: encoder graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const size_t bins = static_cast<size_t>(hp.num_mel_bins);
    // Each clip gets a block of longest frames, and what it does not fill stays zero. The copy
    // also turns bin order into frame order: with 80 bins and longest = 100, clip 1 starts at
    // 8000, and its bin 2 of frame 5 lands at 8000 + 5 * 80 + 2 = 8402.
    std::vector<float> mel(bins * static_cast<size_t>(longest) * clips.size(), 0.0f);
    for (size_t i = 0; i < clips.size(); ++i) {
        const Clip & c = clips[i];
        if (!c.active) {
            continue;
        }
        float * dst = mel.data() + i * bins * static_cast<size_t>(longest);
        for (size_t t = 0; t < static_cast<size_t>(c.frames); ++t) {
            for (size_t b = 0; b < bins; ++b) {
                dst[t * bins + b] = c.mel[b * static_cast<size_t>(c.frames) + t];
            }
        }
    }
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) {
        positions[static_cast<size_t>(i)] = i;
    }
    std::vector<ggml_fp16_t> mask;
    fill_encoder_mask(mask, g.t_enc, hp.enc_sliding_window);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: encoder compute failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    std::vector<float> proj(static_cast<size_t>(ggml_nelements(g.proj_out)));
    ggml_backend_tensor_get(g.proj_out, proj.data(), 0, ggml_nbytes(g.proj_out));
    const size_t d = static_cast<size_t>(hp.hidden_size);
    for (size_t i = 0; i < clips.size(); ++i) {
        Clip & c = clips[i];
        if (!c.active) {
            continue;
        }
        // The batch yields n_tok rows for every clip, but a shorter clip's last rows come from
        // padding. The count is worked out from the clip's own frames, rounding down: 103 encoder
        // frames with a factor of 4 give 25 tokens. Less than one token rejects the clip.
        c.m = std::min(encoder_frames(c.frames) / hp.downsample_factor, g.n_tok);
        if (c.m < 1) {
            c.active = false;
            continue;
        }
        // Clips are n_tok rows apart in the output, whatever their own length, so the offset uses
        // g.n_tok and not c.m.
        const float * src = proj.data() + i * d * static_cast<size_t>(g.n_tok);
        c.audio.assign(src, src + d * static_cast<size_t>(c.m));
    }
    return MURMEX_STATUS_OK;
}

// Here longest counts audio tokens, not frames as in encode_batch. Capacity doubles from 1024
// until it is larger than longest, then is capped by the model's maximum: 1500 gives 2048, or 1800
// if that is the maximum. n_kv, the slots a step can see, becomes 1500 in both cases.
murmex_status prepare_batched_cache(Session & s, const Model & m, int32_t n, int32_t longest, int32_t & n_kv) {
    const HParams & hp = m.hparams;
    int64_t capacity = 1024;
    while (capacity <= longest) {
        capacity *= 2;
    }
    if (hp.max_position_embeddings >= 1 && hp.max_position_embeddings < capacity) {
        capacity = hp.max_position_embeddings;
    }
    n_kv = static_cast<int32_t>(std::min<int64_t>(capacity, longest));
    // The number of sequences must match exactly, since the cache is laid out for it; a larger
    // capacity is fine.
    if (s.kv_batched.k == nullptr || s.kv_batched_n_seq != n || s.kv_batched_capacity < capacity) {
        causal_lm::kv_free(s.kv_batched);
        // Zeroed before the new allocation, so that a failure does not leave the old sizes
        // standing beside a freed cache.
        s.kv_batched_n_seq = s.kv_batched_capacity = 0;
        if (!causal_lm::kv_init_batched(s.kv_batched, m.backends.primary, static_cast<int>(capacity), hp.n_kv_heads,
                                        hp.head_dim, hp.dec_n_layers, n, kv_element_type(s))) {
            return log_fail(MURMEX_STATUS_OUT_OF_MEMORY,
                            "voxtral_realtime run_batch: batched KV cache allocation failed" OOM);
        }
        s.kv_batched_n_seq = n;
        s.kv_batched_capacity = static_cast<int32_t>(capacity);
    }
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
    return MURMEX_STATUS_OK;
}

// Feeds every clip the same prompt of a start token and p - 1 streaming pads, so clips differ only
// in their audio and all come out at position p. Active clips must have more than p audio tokens,
// which run_batch has checked; the copy of p rows relies on it.
murmex_status prefill_batch(Session & s, const Model & m, std::vector<Clip> & clips, int32_t p) {
    const HParams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(clips.size());
    if (const murmex_status st = batch_context(s, batch_prefill_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const DecoderGraph g = build_prefill_graph_batched(s.compute_ctx, m, s.kv_batched, s.kv_batched_n_seq,
                                                       s.ada_scale_all, p, n, s.dec_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run_batch: prefill graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const size_t d = static_cast<size_t>(hp.hidden_size);
    std::vector<int32_t> ids(static_cast<size_t>(p) * n, m.special.streaming_pad_id);
    std::vector<float> audio(d * static_cast<size_t>(p) * n, 0.0f);
    std::vector<int32_t> positions(static_cast<size_t>(p) * n);
    std::vector<int64_t> slots(static_cast<size_t>(p) * n);
    std::vector<int32_t> last(static_cast<size_t>(n), p - 1);
    // One p by p causal mask serves all clips, because their prompts have the same length; ids,
    // positions and slots are given for each clip.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p, mask_closed);
    for (int32_t r = 0; r < p; ++r) {
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * p, r + 1, mask_open);
    }
    for (int32_t i = 0; i < n; ++i) {
        const size_t base = static_cast<size_t>(i) * p;
        ids[base] = m.special.bos_id;
        for (int32_t t = 0; t < p; ++t) {
            positions[base + t] = t;
            slots[base + t] = t;
        }
        const Clip & c = clips[static_cast<size_t>(i)];
        if (c.active) {
            std::copy_n(c.audio.begin(), d * static_cast<size_t>(p), audio.begin() + base * d);
        }
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
    if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: prefill compute failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    std::vector<int32_t> first(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, first.data(), 0, ggml_nbytes(g.argmax));
    for (int32_t i = 0; i < n; ++i) {
        Clip & c = clips[static_cast<size_t>(i)];
        c.last = first[static_cast<size_t>(i)];
        c.pos = p;
        if (c.active) {
            c.tokens.push_back(c.last);
        }
    }
    return MURMEX_STATUS_OK;
}

// Each pass advances all unfinished clips by one token, so the longest remaining clip sets the
// number of passes. A clip with p = 4 and m = 6 is stepped at positions 4 and 5 and ends with at
// most three tokens, counting the one from the prefill, the same as decode_by_step.
murmex_status decode_steps_batched(Session & s, const Model & m, std::vector<Clip> & clips, int32_t n_kv) {
    const HParams & hp = m.hparams;
    const int32_t n = static_cast<int32_t>(clips.size());
    const int32_t eos = m.special.eos_id;
    if (const murmex_status st = batch_context(s, step_context_bytes); st != MURMEX_STATUS_OK) {
        return st;
    }
    const DecoderGraph g = build_step_graph_batched(s.compute_ctx, m, s.kv_batched, s.kv_batched_n_seq,
                                                    s.ada_scale_all, n_kv, n, s.dec_flash);
    if (g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status st =
            alloc_graph(s, g.graph, "voxtral_realtime run_batch: step graph allocation failed" OOM);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const size_t d = static_cast<size_t>(hp.hidden_size);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * n, mask_closed);
    for (int32_t i = 0; i < n; ++i) {
        Clip & c = clips[static_cast<size_t>(i)];
        // Rejected clips count as finished, or the loop would wait for them. A clip whose first
        // token is the end token needs no step either.
        c.finished = !c.active || c.last == eos || c.pos >= c.m;
        // Every row opens at least one slot, so no row of the soft-max is empty.
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i) * n_kv, std::min(c.pos, n_kv - 1) + 1, mask_open);
    }
    std::vector<int32_t> ids(static_cast<size_t>(n));
    std::vector<int32_t> positions(static_cast<size_t>(n));
    std::vector<int64_t> slots(static_cast<size_t>(n));
    std::vector<float> audio(d * static_cast<size_t>(n));
    std::vector<int32_t> next(static_cast<size_t>(n));
    const auto unfinished = [&] {
        return std::any_of(clips.begin(), clips.end(), [](const Clip & c) { return !c.finished; });
    };
    while (unfinished()) {
        if (decode_detail::abort_requested(s)) {
            return MURMEX_STATUS_ABORTED;
        }
        for (int32_t i = 0; i < n; ++i) {
            const Clip & c = clips[static_cast<size_t>(i)];
            ids[static_cast<size_t>(i)] = c.last;
            positions[static_cast<size_t>(i)] = c.pos;
            // The graph has a fixed number of rows, so finished and rejected clips still need
            // valid inputs. A finished clip can have pos equal to m, one past its audio, so the
            // row is clamped to m - 1; a rejected clip may have no audio at all and gets zeros.
            slots[static_cast<size_t>(i)] = std::min(c.pos, s.kv_batched_capacity - 1);
            float * dst = audio.data() + static_cast<size_t>(i) * d;
            if (c.active) {
                std::copy_n(c.audio.begin() + static_cast<ptrdiff_t>(std::min(c.pos, c.m - 1)) * static_cast<ptrdiff_t>(d),
                            d, dst);
            } else {
                std::fill_n(dst, d, 0.0f);
            }
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, ggml_nbytes(g.kv_idx));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        if (const murmex_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: step compute failed");
            st != MURMEX_STATUS_OK) {
            return st;
        }
        ggml_backend_tensor_get(g.argmax, next.data(), 0, ggml_nbytes(g.argmax));
        for (int32_t i = 0; i < n; ++i) {
            Clip & c = clips[static_cast<size_t>(i)];
            // The output of a finished clip is ignored and its pos stays put, so later passes only
            // rewrite the same slot.
            if (c.finished) {
                continue;
            }
            const int32_t t = next[static_cast<size_t>(i)];
            c.last = t;
            c.pos += 1;
            if (t == eos) {
                c.finished = true;
                continue;
            }
            c.tokens.push_back(t);
            // No audio row is left for another step, so the token just stored is the clip's last.
            if (c.pos >= c.m) {
                c.finished = true;
            } else if (c.pos < n_kv) {
                // Opens the slot that the next step will write. The mask is kept between passes,
                // so one cell for each running clip is enough.
                mask[static_cast<size_t>(i) * n_kv + static_cast<size_t>(c.pos)] = mask_open;
            }
        }
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// Pushes one result per clip and returns OK even if some were rejected, so callers have to look at
// each status. On an error from a shared phase nothing has been pushed.
murmex_status run_batch(murmex_session * base, const float * const * samples, const int * counts, int n,
                        const murmex_run_params & params) {
    if (base == nullptr || base->model == nullptr || samples == nullptr || counts == nullptr || n < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    auto & s = *static_cast<Session *>(base);
    const auto & m = *static_cast<const Model *>(s.model);
    if (m.backends.backends.empty() || !m.frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    dump_init();
    // The batched path writes no tensor dumps, so a dump run has to go clip by clip; a single clip
    // gains nothing from batching.
    if (!s.dec_flash || dump_enabled() || n == 1) {
        return run_batch_serial(s, samples, counts, n, params);
    }
    const HParams & hp = m.hparams;
    std::vector<Clip> clips(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        clips[static_cast<size_t>(i)].samples = samples[i];
        clips[static_cast<size_t>(i)].n = counts[i];
    }
    const int64_t start = ggml_time_us();
    clip_features(s, m, clips);
    int32_t longest = 0;
    for (const Clip & c : clips) {
        if (c.active) {
            longest = std::max(longest, c.frames);
        }
    }
    // longest stays 0 when no clip is active. Such a batch still reports a status for each clip
    // instead of building an encoder graph.
    if (longest <= 4) {
        push_empty_results(s, clips);
        return MURMEX_STATUS_OK;
    }
    const int64_t mel_us = ggml_time_us() - start;
    if (const murmex_status st = encode_batch(s, m, clips, longest); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t encode_us = ggml_time_us() - start - mel_us;
    if (const murmex_status st = apply_ada_time_scale(s, m, offline_delay); st != MURMEX_STATUS_OK) {
        return st;
    }
    // The start token plus the left pad and the delay, equal for all clips because they share
    // offline_delay.
    const int32_t p = left_pad_tokens + offline_delay + 1;
    int32_t most = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        Clip & c = clips[i];
        if (!c.active) {
            continue;
        }
        // At least one audio row must follow the prompt, as in run_offline. A clip that is too
        // short keeps its initial INVALID_ARGUMENT status.
        if (c.m <= p) {
            c.active = false;
        } else if (hp.max_position_embeddings >= 1 && c.m >= hp.max_position_embeddings) {
            // Called for the log entry alone; the return value is dropped and the status is set by
            // hand, so that the other clips go on.
            log_fail(MURMEX_STATUS_INPUT_TOO_LONG,
                     "voxtral_realtime run_batch: utterance %zu input too long \xE2\x80\x94 %d audio tokens exceed the "
                     "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                     "murmex_capabilities.max_audio_ms.",
                     i, c.m, hp.max_position_embeddings);
            c.active = false;
            c.status = MURMEX_STATUS_INPUT_TOO_LONG;
        } else {
            most = std::max(most, c.m);
        }
    }
    // Active clips all have more than p tokens by now, so this holds only when none is left and
    // most is still 0.
    if (most <= p) {
        push_empty_results(s, clips);
        return MURMEX_STATUS_OK;
    }
    const int64_t decode_start = ggml_time_us();
    int32_t n_kv = 0;
    if (const murmex_status st = prepare_batched_cache(s, m, n, most, n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = prefill_batch(s, m, clips, p); st != MURMEX_STATUS_OK) {
        return st;
    }
    if (const murmex_status st = decode_steps_batched(s, m, clips, n_kv); st != MURMEX_STATUS_OK) {
        return st;
    }
    const int64_t decode_us = ggml_time_us() - decode_start;
    // The phases are timed for the batch as a whole, so each active clip is given an equal share:
    // 900000 us over three clips is 300000 each. Rejected clips are not counted.
    const int64_t active = std::max<int64_t>(1, std::count_if(clips.begin(), clips.end(), [](const Clip & c) {
                                                 return c.active;
                                             }));
    for (const Clip & c : clips) {
        UtteranceResult r;
        r.status = c.status;
        if (c.active) {
            r.status = MURMEX_STATUS_OK;
            r.text = tokens_to_text(m, c.tokens);
            r.raw_text = m.vocab.decode(c.tokens.data(), static_cast<int32_t>(c.tokens.size()));
            SegmentResult segment;
            segment.text = r.text;
            segment.t1_ms = c.n * 1000 / std::max(hp.sample_rate, 1);
            r.segments.push_back(std::move(segment));
            r.returned_timestamp_kind = 0;
            r.has_result = 1;
            r.mel_us = mel_us / active;
            r.encode_us = encode_us / active;
            r.decode_us = decode_us / active;
        }
        // Rejected clips are pushed too, with their status and no text, which keeps the input
        // order.
        s.batch_results.push_back(std::move(r));
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::voxtral_realtime
