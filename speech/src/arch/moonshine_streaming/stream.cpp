/*
 * Transcribes audio that arrives in pieces, keeping its state in the session. stream_begin derives
 * the context sizes and clears the state; stream_feed buffers samples and lets flush encode, adapt
 * and project the frames whose right context has arrived, then decodes again once enough new
 * frames are final. stream_finalize makes the remaining whole frames final without waiting for
 * more audio and settles the transcript. Frame and sample positions count from the start of the
 * stream, and pcm_start is the position of the first sample still buffered.
 */
#include "arch/moonshine_streaming/stream.h"

#include "arch/moonshine_streaming/decoder.h"
#include "arch/moonshine_streaming/encoder.h"

#include "core/dump.h"
#include "core/log.h"

#include <algorithm>
#include <string>

namespace murmex::moonshine_streaming {
namespace {

constexpr int64_t sample_rate = 16000;

// Multiplies before dividing to keep the fraction of a millisecond: 1000 samples give 62500.
int64_t microseconds(int64_t samples) {
    return samples * 1000000 / sample_rate;
}

// The decode interval in milliseconds of final audio, from the stream's extension record.
murmex_status interval_of(const murmex_stream_params & stream_params, int32_t & interval_ms) {
    // The record is checked before the cast below, so its fields are read only from an extension
    // of the expected kind and size.
    if (const murmex_status status = murmex_ext_check(stream_params.ext, MURMEX_EXT_KIND_MSST,
                                                      MURMEX_MOONSHINE_STREAMING_STREAM_EXT_MIN_SIZE);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    interval_ms = default_decode_interval_ms;
    if (stream_params.ext != nullptr) {
        const auto * record = static_cast<const murmex_moonshine_streaming_stream_ext *>(stream_params.ext);
        // -1 asks for the default and anything lower is refused. 0 is allowed and ends up as an
        // interval of one frame in stream_begin.
        if (record->min_decode_interval_ms < -1) {
            return MURMEX_STATUS_INVALID_ARGUMENT;
        }
        if (record->min_decode_interval_ms != -1) {
            interval_ms = record->min_decode_interval_ms;
        }
    }
    return MURMEX_STATUS_OK;
}

// Either both pointers are set or both are null, so callers test only session.
struct Typed {
    MoonshineStreamingSession * session = nullptr;
    const MoonshineStreamingModel * model = nullptr;
};

// The session and its model, or nothing when the model cannot compute.
Typed typed(murmex_session * base) {
    if (base == nullptr || base->model == nullptr) {
        return {};
    }
    // The casts are unchecked: base must be a session of this architecture.
    auto * session = static_cast<MoonshineStreamingSession *>(base);
    const auto * model = static_cast<const MoonshineStreamingModel *>(session->model);
    if (model->selection.backends.empty()) {
        return {};
    }
    return {session, model};
}

// Input and committed audio come from 64-bit sample counts, so neither time drifts with the piece size.
void fill_times(const MoonshineStreamingSession & session, murmex_stream_update & update) {
    const int64_t input_us = microseconds(session.samples_received);
    const int64_t committed_us = microseconds(session.samples_committed);
    update.revision = session.revision;
    update.input_received_ms = input_us / 1000;
    update.audio_committed_ms = committed_us / 1000;
    // Subtracts in microseconds and rounds once: 1280 samples received and 1000 committed give
    // 17500 us, so 17 ms, where 80 - 62 would give 18. The three reported values may thus differ
    // by one.
    update.buffered_ms = (input_us - committed_us) / 1000;
}

// Used when finalizing fails: result_changed then reports whether the session still holds a
// transcript from before.
void fill_failure(const MoonshineStreamingSession & session, murmex_stream_update * update) {
    if (update != nullptr) {
        update->result_changed = session.has_result;
        fill_times(session, *update);
    }
}

// Frame P would be final: the position table has no row for it.
murmex_status refuse_past_positions(const MoonshineStreamingModel & model, int64_t frames,
                                    const char * step) {
    const int32_t positions = model.hparams.max_position_embeddings;
    if (frames <= positions) {
        return MURMEX_STATUS_OK;
    }
    log(MURMEX_LOG_ERROR,
        "moonshine_streaming %s: the stream reached the model's %d frame positions (%lld ms); the text so "
        "far "
        "is kept",
        step, positions, static_cast<long long>(max_audio_ms(model.hparams)));
    return MURMEX_STATUS_INPUT_TOO_LONG;
}

} // namespace

// Applies the checks stream_begin makes, without touching the session; the interval is computed
// and dropped.
murmex_status stream_check_params(murmex_session * base, const murmex_run_params &,
                                  const murmex_stream_params & stream_params) {
    if (typed(base).session == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    int32_t interval_ms = 0;
    return interval_of(stream_params, interval_ms);
}

murmex_status stream_begin(murmex_session * base, const murmex_run_params &,
                           const murmex_stream_params & stream_params) {
    const Typed t = typed(base);
    if (t.session == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    int32_t interval_ms = 0;
    if (const murmex_status status = interval_of(stream_params, interval_ms); status != MURMEX_STATUS_OK) {
        return status;
    }
    MoonshineStreamingSession & session = *t.session;
    const HParams & hp = t.model->hparams;
    dump_init();
    session.pcm.clear();
    session.pcm_start = 0;
    session.adapted.clear();
    // One empty list per decoder layer, sized here because later steps address the layers by
    // index.
    session.cross_k_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
    session.cross_v_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
    session.committed_frames = session.decoded_frames = 0;
    session.hypotheses.clear();
    session.left_context = session.right_context = 0;
    // The windows come in left and right pairs, one pair per layer, and include the frame itself,
    // hence the -1. Reaches add up because each layer looks at the output of the one before: two
    // pairs of (16, 4) give a left context of 30 and a right context of 6. A value of 0 counts as
    // 1, and a last value without a partner is ignored.
    for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) {
        session.left_context += std::max(hp.sliding_windows[i], 1) - 1;
        session.right_context += std::max(hp.sliding_windows[i + 1], 1) - 1;
    }
    // Extra frames flush encodes before the left context and then throws away; the trimming in
    // stream_feed has to keep them buffered.
    session.stem_margin = 4;
    // One output frame covers four input frames: with frame_len 80 that is 320 samples, or 20 ms.
    session.frame_samples = 4 * hp.frame_len;
    // Converts the interval to frames, rounding up. With 320 samples per frame, 500 ms is 8000000
    // / 320000 = 25 frames and 510 ms becomes 26. The fallback of 1000 avoids dividing by zero,
    // and the result is at least 1.
    const int64_t per_frame = hp.frame_len > 0 ? int64_t{session.frame_samples} * 1000 : 1000;
    const int64_t interval = (int64_t{interval_ms} * sample_rate + per_frame - 1) / per_frame;
    session.decode_interval = static_cast<int32_t>(std::max<int64_t>(interval, 1));
    session.samples_received = session.samples_committed = 0;
    // Without this, keys and values cached for an earlier run would count as part of the new
    // stream.
    session.kv.n_past = session.kv.n_past_copy = 0;
    session.kv.cross_ready = false;
    session.mel_us = session.encode_us = session.decode_us = 0;
    return MURMEX_STATUS_OK;
}

// Makes frames committed up to target final by encoding the audio from first to available around
// them, then appends their adapted vectors and projects them. Needs 0 <= first <= committed <
// target <= available, with the audio from first less the stem margin still buffered.
// committed_frames moves only when every step has succeeded.
murmex_status flush(MoonshineStreamingSession & session, const MoonshineStreamingModel & model, int first,
                    int available, int committed, int target) {
    const int a = first, b = available, c = committed, d = target;
    if (c >= d || a < 0 || a > c || d > b) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Near the start there are fewer frames to take: first = 2 gives a margin of 2, first = 20 the
    // full 4.
    const int g = std::min(a, session.stem_margin);
    const int64_t fs = session.frame_samples;
    const int64_t start = fs * (a - g);
    if (start < session.pcm_start) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
            static_cast<long long>(start), static_cast<long long>(session.pcm_start));
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Turns stream positions into offsets in the trimmed buffer: with 320 samples per frame, a
    // start at frame 16 is sample 5120, which is offset 0 if pcm_start is 5120 too.
    const int64_t begin = start - session.pcm_start;
    const int64_t end = fs * b - session.pcm_start;
    const int64_t length = end - begin;
    const int64_t frame_len = model.hparams.frame_len;
    if (end > static_cast<int64_t>(session.pcm.size()) || length <= 0 || frame_len < 1 ||
        length % frame_len != 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> frames;
    int32_t t_enc = 0;
    if (const murmex_status status = encode_window(session, model, session.pcm.data() + begin,
                                                   static_cast<int>(length), false, frames, t_enc);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // The skip below assumes exactly one encoder frame per frame_samples; with any other count it
    // would pick the wrong frames.
    if (t_enc != b - a + g) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t_enc,
            b - a + g);
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the middle of the slice is kept. For first 20, margin 4, committed 50, target 60 and
    // available 66, the encoder returns 50 frames: 34 are skipped as left context, 10 are adapted,
    // and the last 6 served only as right context. The adapter gets c as the position of the first
    // kept frame, so positions run on across flushes.
    const int n = d - c;
    const size_t d_enc = static_cast<size_t>(model.hparams.enc_d_model);
    std::vector<float> adapted;
    if (const murmex_status status = run_adapter(
            session, model, frames.data() + static_cast<size_t>(c - a + g) * d_enc, n, c, false, adapted);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // Checked before appending, so that session.adapted holds whole rows of dec_d_model values.
    if (adapted.size() != static_cast<size_t>(n) * static_cast<size_t>(model.hparams.dec_d_model)) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    session.adapted.insert(session.adapted.end(), adapted.begin(), adapted.end());
    if (const murmex_status status = cross_kv_proj(session, model, adapted.data(), n);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    session.committed_frames = d;
    return MURMEX_STATUS_OK;
}

// Counts the leading tokens on which the last n decodes agree. With n = 3, the decodes 5 8 2, then
// 5 8 9 1, then 5 8 2 4 give 2. Every call records ids as one more decode unless n is 1, which
// accepts all tokens at once.
int32_t stable_token_count(MoonshineStreamingSession & session, const std::vector<int32_t> & ids) {
    const size_t n = session.agreement_count == 0 ? 3 : static_cast<size_t>(session.agreement_count);
    if (n <= 1) {
        return static_cast<int32_t>(ids.size());
    }
    session.hypotheses.push_back(ids);
    while (session.hypotheses.size() > n) {
        session.hypotheses.pop_front();
    }
    // Until n decodes exist there is no agreement to speak of, so nothing is stable yet.
    if (session.hypotheses.size() < n) {
        return 0;
    }
    // Comparing with the oldest is enough: a prefix each decode shares with it is shared by all of
    // them. The four-iterator mismatch also stops at the end of the shorter list.
    const std::vector<int32_t> & oldest = session.hypotheses.front();
    size_t stable = oldest.size();
    for (const std::vector<int32_t> & other : session.hypotheses) {
        const auto [mine, theirs] = std::mismatch(oldest.begin(), oldest.end(), other.begin(), other.end());
        stable = std::min(stable, static_cast<size_t>(mine - oldest.begin()));
    }
    return static_cast<int32_t>(stable);
}

// Accepts a piece of any positive length. Many calls only buffer; a decode happens when the new
// final frames reach decode_interval.
murmex_status stream_feed(murmex_session * base, const float * samples, int n_samples,
                          murmex_stream_update * update) {
    const Typed t = typed(base);
    if (t.session == nullptr || samples == nullptr || n_samples <= 0) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    MoonshineStreamingSession & session = *t.session;
    const MoonshineStreamingModel & model = *t.model;
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    // frame_samples is a divisor below and is 0 when the model's frame_len is 0.
    if (session.frame_samples < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // The length is tested before the samples are appended, so a refused piece leaves the buffer
    // and the counters as they were. Frames still waiting for right context are not counted
    // against the limit.
    const int64_t total = session.pcm_start + static_cast<int64_t>(session.pcm.size()) + n_samples;
    if (const murmex_status status = refuse_past_positions(
            model, total / session.frame_samples - session.right_context, "stream_feed");
        status != MURMEX_STATUS_OK) {
        return status;
    }
    session.pcm.insert(session.pcm.end(), samples, samples + n_samples);
    session.samples_received += n_samples;
    const int available = static_cast<int>(total / session.frame_samples);
    // Negative until the right context has filled: 4 frames available with a right context of 6
    // give -2, and nothing is flushed.
    const int target = available - session.right_context;
    bool changed = false;
    if (target > session.committed_frames) {
        const int c = session.committed_frames;
        if (const murmex_status status =
                flush(session, model, std::max(c - session.left_context, 0), available, c, target);
            status != MURMEX_STATUS_OK) {
            return status;
        }
        session.samples_committed = int64_t{session.frame_samples} * session.committed_frames;
        // Keeps exactly what the next flush can reach back to. With 60 frames committed, left
        // context 30 and margin 4, audio from frame 26 on stays; the next flush starts at 30 - 4 =
        // 26.
        const int64_t keep_from =
            int64_t{std::max(session.committed_frames - session.left_context - session.stem_margin, 0)} *
            session.frame_samples;
        const int64_t drop = keep_from - session.pcm_start;
        if (drop > 0 && drop < static_cast<int64_t>(session.pcm.size())) {
            session.pcm.erase(session.pcm.begin(), session.pcm.begin() + drop);
            // Has to move together with the erase, as every offset into pcm is taken relative to
            // it.
            session.pcm_start = keep_from;
        }
        const int pending = session.committed_frames - session.decoded_frames;
        if (pending > 0 && pending >= session.decode_interval) {
            // Copied before the decode, so the text can be compared afterwards; a decode that
            // yields the same text does not raise the revision.
            const std::string before = session.text;
            if (const murmex_status status = cross_kv_commit(session, model, false, true);
                status != MURMEX_STATUS_OK) {
                return status;
            }
            std::vector<int32_t> ids;
            ids.reserve(session.tokens.size());
            for (const TokenResult & token : session.tokens) {
                ids.push_back(token.id);
            }
            // The maximum keeps the stable count from shrinking when a later decode agrees on
            // fewer tokens than before.
            session.final_tokens = std::max(session.final_tokens, stable_token_count(session, ids));
            changed = session.text != before;
            if (changed) {
                ++session.revision;
            }
        }
    }
    if (update != nullptr) {
        update->result_changed = changed ? 1 : 0;
        fill_times(session, *update);
    }
    return MURMEX_STATUS_OK;
}

// Ends the stream: pads the tail, makes all whole frames final, decodes if needed and marks the
// entire transcript final. On failure the update still carries times and the earlier result state.
murmex_status stream_finalize(murmex_session * base, murmex_stream_update * update) {
    const Typed t = typed(base);
    if (t.session == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    MoonshineStreamingSession & session = *t.session;
    const MoonshineStreamingModel & model = *t.model;
    // A non-zero pcm_start means audio has already been consumed and trimmed, even if the buffer
    // were empty.
    const bool any_audio = !session.pcm.empty() || session.pcm_start != 0;
    if (any_audio && session.frame_samples > 0) {
        const size_t frame_len = static_cast<size_t>(model.hparams.frame_len);
        // Pads with silence to a multiple of frame_len, not of frame_samples. With frame_len 80,
        // 1000 samples become 1040, which is 3 frames of 320; the remaining 80 samples yield no
        // frame.
        session.pcm.resize((session.pcm.size() + frame_len - 1) / frame_len * frame_len, 0.0f);
        const int64_t total = session.pcm_start + static_cast<int64_t>(session.pcm.size());
        murmex_status status = refuse_past_positions(model, total / session.frame_samples, "stream_finalize");
        const int available = static_cast<int>(total / session.frame_samples);
        const int c = session.committed_frames;
        if (status == MURMEX_STATUS_OK && available > c) {
            // The target equals available because no more audio will come: the last frames are
            // final with whatever right context they have.
            status = flush(session, model, std::max(c - session.left_context, 0), available, c, available);
        }
        if (status == MURMEX_STATUS_OK && session.committed_frames > 0) {
            // Decodes only if frames arrived since the last decode or no result exists yet.
            // Otherwise the last transcript stands, and just its truncation warning is logged.
            if (session.committed_frames > session.decoded_frames || session.has_result == 0) {
                status = cross_kv_commit(session, model, true, false);
            } else if (session.truncated != 0) {
                log(MURMEX_LOG_WARN,
                    "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                    "incomplete.",
                    session.repetition != 0 ? "stopped when the output began repeating"
                                            : "reached the generation budget");
            }
        }
        if (status != MURMEX_STATUS_OK) {
            fill_failure(session, update);
            return status;
        }
        if (session.committed_frames > 0) {
            // Counts a tail too short for a frame as committed too, so buffered_ms ends at 0.
            session.samples_committed = session.samples_received;
            // Nothing can change any more, so all tokens, words and segments become final,
            // whatever the agreement between decodes was.
            session.final_tokens = static_cast<int32_t>(session.tokens.size());
            session.final_words = static_cast<int32_t>(session.words.size());
            session.final_segments = static_cast<int32_t>(session.segments.size());
            session.hypotheses.clear();
            ++session.revision;
            if (update != nullptr) {
                update->result_changed = session.has_result;
                fill_times(session, *update);
            }
            return MURMEX_STATUS_OK;
        }
    }
    // No audio, or too little for one final frame.
    session.samples_committed = session.samples_received;
    ++session.revision;
    if (update != nullptr) {
        // No frame was ever final, so there is no new transcript to report, yet the call succeeds.
        update->result_changed = 0;
        fill_times(session, *update);
    }
    return MURMEX_STATUS_OK;
}

// Drops the buffered audio and the per-frame state. The layer lists are emptied but keep their
// number, and text, tokens, revision and sample counts stay untouched. The model is not needed, so
// only base is tested.
void stream_reset(murmex_session * base) {
    if (base == nullptr) {
        return;
    }
    auto & session = *static_cast<MoonshineStreamingSession *>(base);
    session.pcm.clear();
    session.pcm_start = 0;
    session.adapted.clear();
    for (auto & layer : session.cross_k_host) {
        layer.clear();
    }
    for (auto & layer : session.cross_v_host) {
        layer.clear();
    }
    session.committed_frames = session.decoded_frames = 0;
    session.hypotheses.clear();
}

// Both the slot and the kind must match; the same kind in another slot is refused.
int accepts_ext_kind(const murmex_model *, int slot_kind, uint32_t kind) {
    return slot_kind == MURMEX_EXT_STREAM && kind == MURMEX_EXT_KIND_MSST ? 1 : 0;
}

} // namespace murmex::moonshine_streaming

// Fills in the size and kind that identify the record, and -1 so that the default interval applies
// unless the caller sets one. A null pointer is handed back unchanged.
extern "C" murmex_moonshine_streaming_stream_ext *
murmex_moonshine_streaming_stream_ext_init(murmex_moonshine_streaming_stream_ext * p) {
    if (p != nullptr) {
        *p = murmex_moonshine_streaming_stream_ext{};
        p->struct_size = sizeof *p;
        p->kind = MURMEX_EXT_KIND_MSST;
        p->min_decode_interval_ms = -1;
    }
    return p;
}
