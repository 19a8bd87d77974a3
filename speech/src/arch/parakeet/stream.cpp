// The stream slots: check, begin, feed, finalize and reset, with the cutting of live audio into chunks.
#include "arch/parakeet/stream.h"

#include "arch/parakeet/model.h"
#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/log.h"

#include <algorithm>

namespace murmex::parakeet {
namespace {

constexpr int64_t stream_rate = 16000; // the received-audio counters count at this rate

// Returns null for a missing session, a missing model and a model without back ends alike; the
// stream calls answer each with an invalid argument status. The cast is unchecked, so the session
// must belong to this architecture.
ParakeetSession * session_of(murmex_session * session) {
    auto * s = static_cast<ParakeetSession *>(session);
    if (s == nullptr || s->pmodel == nullptr || s->pmodel->backends.backends.empty()) {
        return nullptr;
    }
    return s;
}

// Polled between chunks, so a request to stop takes effect at a chunk edge and not in the middle
// of one. Without a callback the stream cannot be aborted.
bool aborted(ParakeetSession & s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return true;
    }
    return false;
}

// The cache-aware stream decodes with the RNN-T stream decoder: refuse other heads before any audio.
murmex_status check_head(const ModelHParams & hp) {
    if (hp.head_kind != head_rnnt) {
        return log_fail(MURMEX_STATUS_NOT_IMPLEMENTED,
                        "parakeet stream: streaming decodes with an RNN-T head; this model's head is %s",
                        hp.head_kind == head_tdt ? "TDT" : "CTC");
    }
    return MURMEX_STATUS_OK;
}

// The buffered time is the difference of the two rounded values, so the three always add up.
// 1250999 us received and 960000 us processed give 1250, 960 and 290 ms.
void write_update(const ParakeetSession & s, murmex_stream_update * update, bool changed) {
    if (update == nullptr) {
        return;
    }
    update->result_changed = changed ? 1 : 0;
    update->revision = s.revision;
    update->input_received_ms = s.stream.received_us / 1000;
    update->audio_committed_ms = s.stream.processed_us / 1000;
    update->buffered_ms = update->input_received_ms - update->audio_committed_ms;
}

// Rebuilds the results after the hypothesis grew; every result token is final once decoded.
bool refresh_results(ParakeetSession & s, const ParakeetModel & m, size_t tokens_before) {
    // Comparing counts is enough to see whether the calling feed decoded anything, and a feed
    // without new tokens keeps its revision.
    if (s.decoded.size() == tokens_before) {
        return false;
    }
    emit_tokens(s, m);
    s.final_tokens = static_cast<int32_t>(s.tokens.size());
    // Words and segments may still grow with the next tokens, so they stay open until
    // stream_finalize closes them.
    s.final_words = 0;
    s.final_segments = 0;
    s.revision += 1;
    return true;
}

// Runs as many chunks as the pending audio allows, then publishes the new tokens once. The abort
// test before the loop and after each chunk bounds the wait by the length of one chunk.
murmex_status buffered_feed(ParakeetSession & s, const ParakeetModel & m, murmex_stream_update * update) {
    StreamState & st = s.stream;
    BufferedStream & b = st.buffered;
    const size_t before = s.decoded.size();
    if (aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    bool ran = false;
    while (true) {
        // The first chunk must also bring its right context; later ones find theirs already taken
        // in. With chunk_samples = 12800 and right_samples = 6400, the first step waits for 19200
        // samples and each later one for 12800.
        const int64_t n = b.chunk_samples + (b.first_chunk_done ? 0 : b.right_samples);
        // b.consumed is an offset into pending, so samples already used still count towards its
        // size.
        if (static_cast<int64_t>(st.pending.size()) < n + b.consumed) {
            break;
        }
        if (const murmex_status status = buffered_chunk(s, m, n, false, 0); status != MURMEX_STATUS_OK) {
            return status;
        }
        ran = true;
        if (aborted(s)) {
            return MURMEX_STATUS_ABORTED;
        }
    }
    const bool changed = refresh_results(s, m, before);
    if (ran) {
        // Right context has been read but not yet decoded as chunk audio, so it is left out. With
        // 19200 samples consumed and 6400 of them pending on the right, 12800 are committed, or
        // 800 ms.
        st.processed_us = (b.consumed - b.pending_right) * 1000000 / stream_rate;
    }
    write_update(s, update, changed);
    return MURMEX_STATUS_OK;
}

// The chunk mel: the window's history frames before `consumed`, then `chunk` frames from it on.
void cut_chunk(const std::vector<float> & mel, int n_mels, int64_t n_frames, int64_t first_frame,
               int64_t consumed, int window, int chunk, std::vector<float> & out) {
    // Positions that the mel does not cover stay zero.
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(window), 0.0f);
    // Frame numbers count from the start of the stream, while column 0 of the mel is first_frame.
    // With consumed = 25, window = 25 and chunk = 16, the window starts at frame 16, which is
    // column 6 when first_frame is 10.
    const int64_t start = consumed - (window - chunk);
    for (int band = 0; band < n_mels; ++band) {
        for (int j = 0; j < window; ++j) {
            const int64_t frame = start + j - first_frame;
            if (start + j >= 0 && frame >= 0 && frame < n_frames) {
                out[static_cast<size_t>(band) * window + j] = mel[static_cast<size_t>(band * n_frames + frame)];
            }
        }
    }
}

// Encoder frames of the causal 8x subsampling over n mel frames.
int64_t causal_subsampled(int64_t n) {
    // Each of the three halvings adds one frame for the causal padding: 16 becomes 9, 5 and then
    // 3. Eight more mel frames give one more encoder frame, and even an empty input yields 1.
    for (int i = 0; i < 3; ++i) {
        n = n / 2 + 1;
    }
    return n;
}

} // namespace

// Works out how many mel frames the next chunk's window spans and how many leading encoder frames
// come from history and must be dropped. It reads first_chunk and consumed_frames, so it has to
// run before either moves on.
void stream_chunk_window(const StreamState & st, int chunk_frames, int & window, int & drop) {
    const StreamGeometry & g = st.geometry;
    int64_t history = st.first_chunk ? g.first_window - g.first_chunk_frames : g.window - g.shift_frames;
    int64_t d = st.first_chunk ? 0 : g.drop;
    // Example: window 17, shift 8, drop 2 and one frame consumed. The usual history of 9 frames
    // would give 3 encoder frames, 1 of them new. One frame of history plus 8 new ones gives 2, so
    // the window becomes 9 and the drop 1, which still leaves 1 new frame.
    if (history > st.consumed_frames) {
        // Frames before the stream's start do not exist: a zero mel frame is loud audio, not silence.
        // The window starts at frame 0 and drops what the shorter history yields beyond the new frames.
        const int64_t fresh = causal_subsampled(history + chunk_frames) - d;
        history = st.consumed_frames;
        d = std::max<int64_t>(0, causal_subsampled(history + chunk_frames) - fresh);
    }
    window = static_cast<int>(history + chunk_frames);
    drop = static_cast<int>(d);
}

// The compiled graph goes first, because it refers to the tensors that the next two calls free.
StreamState::~StreamState() {
    clear_memo();
    free_pos_proj();
    free_caches();
}

// The tensor pointers in the lists die with the context, so the lists are emptied too. The cleared
// flag makes the next init_caches allocate again.
void StreamState::free_caches() {
    if (cache_buffer != nullptr) {
        guarded_backend_buffer_free(cache_buffer);
        cache_buffer = nullptr;
    }
    if (cache_ctx != nullptr) {
        ggml_free(cache_ctx);
        cache_ctx = nullptr;
    }
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    caches_ready = false;
}

void StreamState::free_pos_proj() {
    if (pos_buffer != nullptr) {
        guarded_backend_buffer_free(pos_buffer);
        pos_buffer = nullptr;
    }
    if (pos_ctx != nullptr) {
        ggml_free(pos_ctx);
        pos_ctx = nullptr;
    }
    pos_proj.clear();
    // No real length is negative, so this marks the table as absent.
    pos_len = -1;
}

// Assigning fresh objects lets the old graph release what it owns; the caches and position tables
// are left alone. The -1 keys match no real window, so the next chunk has to build its graph anew.
void StreamState::clear_memo() {
    memo.graph = EncoderGraph{};
    memo.io = StreamCacheIO{};
    memo.window = memo.drop = memo.pos_len = memo.precision = -1;
    memo.speaker_masks = false;
    memo.valid = false;
}

// Makes the four cache tensors of every layer, sized by st.geometry, which must therefore be set
// first. Caches of the right size are kept with contents and counters untouched, and new ones are
// not zeroed, so the caller clears the buffer and resets the counters in either case.
murmex_status init_caches(ParakeetSession & s, const ParakeetModel & m) {
    StreamState & st = s.stream;
    const int n_layer = static_cast<int>(m.weights.encoder.layers.size());
    const int d = m.hparams.d_model;
    const int t_cache = st.geometry.att_context_left;
    const int k1 = st.geometry.conv_cache;
    // Another menu entry may have another left context: caches of another size are made again.
    if (st.caches_ready && static_cast<int>(st.last_channel.size()) == n_layer &&
        st.last_channel[0]->ne[0] == d && st.last_channel[0]->ne[1] == t_cache && st.last_time[0]->ne[0] == k1) {
        return MURMEX_STATUS_OK;
    }
    // The compiled graph reads the old caches, so it is dropped before they are freed.
    st.clear_memo();
    st.free_caches();
    if (n_layer < 1 || d < 1 || t_cache < 1 || k1 < 1) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                        n_layer, d, t_cache, k1);
    }
    // Four tensors per layer with eight to spare; the context holds no data itself.
    ggml_init_params params{(4 * static_cast<size_t>(n_layer) + 8) * ggml_tensor_overhead(), nullptr, true};
    st.cache_ctx = ggml_init(params);
    if (st.cache_ctx == nullptr) {
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
    }
    auto make = [&](const char * format, int layer, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ggml_new_tensor_2d(st.cache_ctx, GGML_TYPE_F32, ne0, ne1);
        if (t != nullptr) {
            ggml_format_name(t, format, layer);
        }
        return t;
    };
    for (int i = 0; i < n_layer; ++i) {
        st.last_channel.push_back(make("stream.cache.last_channel.%d", i, d, t_cache));
        // Time is the first dimension here, while the other three caches have the model width
        // first and time second.
        st.last_time.push_back(make("stream.cache.last_time.%d", i, k1, d));
        st.last_k.push_back(make("stream.cache.last_k.%d", i, d, t_cache));
        st.last_v.push_back(make("stream.cache.last_v.%d", i, d, t_cache));
        if (st.last_channel.back() == nullptr || st.last_time.back() == nullptr || st.last_k.back() == nullptr ||
            st.last_v.back() == nullptr) {
            // Without this, a failure partway through would leave lists of unequal length behind.
            st.free_caches();
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    st.cache_buffer = ggml_backend_alloc_ctx_tensors(st.cache_ctx, m.primary_backend);
    if (st.cache_buffer == nullptr) {
        st.free_caches();
        return log_fail(MURMEX_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
    }
    st.channel_len = 0;
    st.consumed_frames = 0;
    st.caches_ready = true;
    return MURMEX_STATUS_OK;
}

// Puts the decoder at the start of a text: zero LSTM state, and a last token of -1, which
// predictor_step turns into a zero embedding.
void reset_stream_decoder(ParakeetSession & s, const ParakeetModel & m) {
    s.stream.lstm.init(static_cast<int>(m.decoder.predictor.layers.size()), m.decoder.predictor.hidden);
    s.stream.last_token = -1;
    s.stream.emitted_frames = 0;
}

// Tries the settings without changing the session; the values worked out on the way are thrown
// away. stream_begin repeats the style and geometry checks but not the one on the head, so this
// call has to come before it.
murmex_status stream_check_params(murmex_session * session, const murmex_run_params &,
                                  const murmex_stream_params & stream) {
    ParakeetSession * s = session_of(session);
    if (s == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetModel & m = *s->pmodel;
    const int32_t style = m.hparams.att_context_style;
    if (style != att_style_chunked_limited && style != att_style_chunked_limited_with_rc) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    if (const murmex_status st = check_head(m.hparams); st != MURMEX_STATUS_OK) {
        return st;
    }
    // Models with this style take the buffered path with left, chunk and right windows; the other
    // accepted style runs on layer caches.
    if (style == att_style_chunked_limited_with_rc) {
        int32_t l = 0, c = 0, r = 0;
        return check_buffered_config(m, stream, l, c, r);
    }
    int32_t left = 0, right = 0;
    if (const murmex_status st = check_att_context_right(m, stream, left, right); st != MURMEX_STATUS_OK) {
        return st;
    }
    StreamGeometry geometry;
    return stream_geometry(m, left, right, geometry);
}

// Picks the buffered or the cache-aware path and brings all state of the previous stream back to
// its start. The settings are checked before the pending audio and decoded tokens are discarded,
// though the time counters and final counts are zeroed ahead of that.
murmex_status stream_begin(murmex_session * session, const murmex_run_params & params,
                           const murmex_stream_params & stream) {
    ParakeetSession * s = session_of(session);
    if (s == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetModel & m = *s->pmodel;
    const ModelHParams & hp = m.hparams;
    StreamState & st = s->stream;
    dump_init();
    if (hp.att_context_style != att_style_chunked_limited && hp.att_context_style != att_style_chunked_limited_with_rc) {
        return MURMEX_STATUS_NOT_IMPLEMENTED;
    }
    st.total_samples = 0;
    st.received_us = st.processed_us = 0;
    s->final_tokens = s->final_words = s->final_segments = 0;
    if (hp.att_context_style == att_style_chunked_limited_with_rc) {
        int32_t l = 0, c = 0, r = 0;
        if (const murmex_status status = check_buffered_config(m, stream, l, c, r); status != MURMEX_STATUS_OK) {
            return status;
        }
        // Samples per encoder frame. A subsampling factor of 8 and a hop of 160 give 1280, so a
        // chunk of 2 frames is 2560 samples.
        const int32_t frame = hp.subsampling_factor * hp.hop_length;
        // A fresh object also drops the old stream's consumed count, pending right context and
        // first-chunk flag.
        st.buffered = BufferedStream{};
        st.buffered.left_frames = l;
        st.buffered.chunk_frames = c;
        st.buffered.right_frames = r;
        st.buffered.left_samples = l * frame;
        st.buffered.chunk_samples = c * frame;
        st.buffered.right_samples = r * frame;
        st.buffered_mode = true;
        st.pending.clear();
        s->decoded.clear();
        st.params = params;
        reset_stream_decoder(*s, m);
        return MURMEX_STATUS_OK;
    }
    st.buffered_mode = false;
    int32_t left = 0, right = 0;
    if (const murmex_status status = check_att_context_right(m, stream, left, right); status != MURMEX_STATUS_OK) {
        return status;
    }
    StreamGeometry geometry;
    if (const murmex_status status = stream_geometry(m, left, right, geometry); status != MURMEX_STATUS_OK) {
        return status;
    }
    // Must be in place before init_caches, which takes the cache sizes from it.
    st.geometry = geometry;
    st.pending.clear();
    s->decoded.clear();
    st.params = params;
    // The request is not refused: the stream goes on with a single speaker, and the log is the one
    // place where the caller learns of it.
    if (params.diarize == MURMEX_TRISTATE_ON && m.diarizer) {
        log(MURMEX_LOG_WARN, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                             "single-speaker (use murmex_run for multitalker)");
    }
    if (const murmex_status status = init_caches(*s, m); status != MURMEX_STATUS_OK) {
        return status;
    }
    // init_caches may have kept the previous stream's caches, whose history must not leak into
    // this one.
    ggml_backend_buffer_clear(st.cache_buffer, 0);
    st.channel_len = 0;
    st.consumed_frames = 0;
    st.dropped_samples = 0;
    reset_stream_decoder(*s, m);
    st.first_chunk = true;
    st.chunk_counter = 0;
    return MURMEX_STATUS_OK;
}

// Adds the samples to the pending audio, recomputes the mel over all of it and encodes every full
// chunk that is ready. What is left over waits for the next feed or for stream_finalize. Frames
// are counted from the start of the stream, as pending loses its oldest samples over time.
murmex_status stream_feed(murmex_session * session, const float * samples, int n_samples,
                          murmex_stream_update * update) {
    auto * raw = static_cast<ParakeetSession *>(session);
    if (raw == nullptr) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    // Tested before the samples are stored, so audio passed to an aborted call is not taken in.
    if (aborted(*raw)) {
        return MURMEX_STATUS_ABORTED;
    }
    StreamState & st = raw->stream;
    // Stored before the work that can fail, so a later feed can pick this audio up again without
    // the caller sending it twice.
    st.pending.insert(st.pending.end(), samples, samples + n_samples);
    st.total_samples += n_samples;
    st.received_us = st.total_samples * 1000000 / stream_rate;
    ParakeetSession * s = session_of(session);
    if (s == nullptr || !s->pmodel->frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetModel & m = *s->pmodel;
    const ModelHParams & hp = m.hparams;
    if (st.buffered_mode) {
        return buffered_feed(*s, m, update);
    }
    const size_t before = s->decoded.size();
    int64_t start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const murmex_status fs = m.frontend->compute(st.pending.data(), st.pending.size(), s->mel, &n_mels, &n_frames,
                                                 s->n_threads, 0);
    // Taken to mean that there is nothing to encode yet: the samples stay pending and the call
    // succeeds without a change.
    if (fs == MURMEX_STATUS_INVALID_ARGUMENT) {
        write_update(*s, update, false);
        return MURMEX_STATUS_OK;
    }
    if (fs != MURMEX_STATUS_OK) {
        return fs;
    }
    s->mel_us += ggml_time_us() - start;
    const int64_t hop = hp.hop_length;
    // The division is exact, because samples are dropped in whole hops.
    const int64_t dropped_frames = st.dropped_samples / hop;
    // A centred frame reaches n_fft / 2 samples ahead, so the newest frames would change once more
    // audio arrives. This is that reach in hops, rounded up: n_fft = 512 and hop = 160 give 2
    // frames to hold back.
    const int64_t lookahead = (hp.n_fft / 2 + hop - 1) / hop;
    const StreamGeometry & g = st.geometry;
    std::vector<float> chunk;
    while (true) {
        if (aborted(*s)) {
            return MURMEX_STATUS_ABORTED;
        }
        const int c = st.first_chunk ? g.first_chunk_frames : g.shift_frames;
        // With c = 16, a lookahead of 2 and 9 frames consumed, the next chunk runs once 27 frames
        // exist since the start of the stream.
        if (dropped_frames + n_frames - st.consumed_frames < c + lookahead) {
            const bool changed = refresh_results(*s, m, before);
            // Keep what the next window and the frontend's centring still need.
            const int64_t q = hop * (st.consumed_frames + g.shift_frames - g.window) - hp.n_fft / 2;
            // With hop 160, n_fft 512, 25 frames consumed, shift 16 and window 25, q is 160 * 16 -
            // 256 = 2304. Rounding down to whole hops drops 2240 samples, which keeps later mel
            // frames on the same grid. Early in a stream q is negative and nothing is dropped.
            if (st.dropped_samples < q) {
                const int64_t n = hop * ((q - st.dropped_samples) / hop);
                if (n > 0 && n <= static_cast<int64_t>(st.pending.size())) {
                    st.pending.erase(st.pending.begin(), st.pending.begin() + n);
                    st.dropped_samples += n;
                }
            }
            // Frames held back for lookahead do not count as processed. 25 frames at hop 160 and
            // 16000 samples per second are 250 ms.
            st.processed_us = st.consumed_frames * 1000000 * hop / hp.sample_rate;
            write_update(*s, update, changed);
            return MURMEX_STATUS_OK;
        }
        int w = 0, drop = 0;
        // Has to come before first_chunk is cleared, as the first chunk has a window of its own.
        stream_chunk_window(st, c, w, drop);
        cut_chunk(s->mel, n_mels, n_frames, dropped_frames, st.consumed_frames, w, c, chunk);
        const bool was_first = st.first_chunk;
        st.first_chunk = false;
        start = ggml_time_us();
        // Nothing else in this loop advances consumed_frames, so its progress, and its end, depend
        // on this call.
        const murmex_status cs = stream_chunk(*s, m, chunk.data(), w, drop, c, nullptr, nullptr, 0);
        s->encode_us += ggml_time_us() - start;
        if (cs != MURMEX_STATUS_OK) {
            // The first chunk failed before it counted: the next attempt is a first chunk again.
            st.first_chunk = was_first && st.consumed_frames == 0;
            return cs;
        }
    }
}

// Decodes what the feeds held back as one last chunk, then marks the whole result as final. No
// lookahead is required any more, since no further audio can change the last frames.
murmex_status stream_finalize(murmex_session * session, murmex_stream_update * update) {
    ParakeetSession * s = session_of(session);
    if (s == nullptr || !s->pmodel->frontend) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetModel & m = *s->pmodel;
    StreamState & st = s->stream;
    const size_t before = s->decoded.size();
    if (st.buffered_mode) {
        BufferedStream & b = st.buffered;
        const int64_t rest = static_cast<int64_t>(st.pending.size()) - b.consumed;
        // Right context that was read but not yet decoded needs a last pass even when no new
        // samples are left.
        if (rest > 0 || b.pending_right > 0) {
            if (aborted(*s)) {
                return MURMEX_STATUS_ABORTED;
            }
            if (const murmex_status status = buffered_chunk(*s, m, std::max<int64_t>(rest, 0), true, b.right_samples);
                status != MURMEX_STATUS_OK) {
                return status;
            }
        }
    } else if (!st.pending.empty()) {
        int32_t n_mels = 0, n_frames = 0;
        const int64_t start = ggml_time_us();
        const murmex_status fs = m.frontend->compute(st.pending.data(), st.pending.size(), s->mel, &n_mels,
                                                     &n_frames, s->n_threads, 0);
        // Audio too short for the frontend is not an error at the end of a stream: no frames
        // remain and the results are closed as they are.
        if (fs != MURMEX_STATUS_OK && fs != MURMEX_STATUS_INVALID_ARGUMENT) {
            return fs;
        }
        s->mel_us += ggml_time_us() - start;
        const int64_t hop = m.hparams.hop_length;
        const int64_t dropped_frames = st.dropped_samples / hop;
        // The centred pass ends with a frame past the last whole hop, which the maker's feature lengths
        // count as padding: encoding it would add a frame the audio does not have.
        const int64_t audio_frames = std::min<int64_t>(dropped_frames + n_frames, st.total_samples / hop);
        // 16000 samples at hop 160 allow 100 frames even if the mel has 101. With 89 consumed, 11
        // remain.
        const int64_t remaining = fs == MURMEX_STATUS_OK ? audio_frames - st.consumed_frames : 0;
        if (remaining > 0) {
            int w = 0, drop = 0;
            // The rest can be longer than a normal chunk, because stream_feed also waits for the
            // lookahead, so the window is sized from what remains.
            stream_chunk_window(st, static_cast<int>(remaining), w, drop);
            std::vector<float> chunk;
            cut_chunk(s->mel, n_mels, n_frames, dropped_frames, st.consumed_frames, w, static_cast<int>(remaining),
                      chunk);
            st.first_chunk = false;
            const int64_t t0 = ggml_time_us();
            const murmex_status cs =
                stream_chunk(*s, m, chunk.data(), w, drop, static_cast<int>(remaining), nullptr, nullptr, 0);
            s->encode_us += ggml_time_us() - t0;
            if (cs != MURMEX_STATUS_OK) {
                return cs;
            }
        }
    }
    refresh_results(*s, m, before);
    // refresh_results does nothing without new tokens, so a stream with no result so far has its
    // results built here.
    if (s->has_result == 0) {
        emit_tokens(*s, m);
    }
    // Whatever was received counts as processed now, including a tail too short to give a frame.
    st.processed_us = st.received_us;
    s->final_tokens = static_cast<int32_t>(s->tokens.size());
    s->final_words = static_cast<int32_t>(s->words.size());
    s->final_segments = static_cast<int32_t>(s->segments.size());
    // A stream that decoded nothing has no new revision: its caller sees no change.
    if (s->has_result != 0) {
        // This comes on top of the step in refresh_results, so a call that also decoded new tokens
        // raises the revision by two.
        s->revision += 1;
    }
    if (update != nullptr) {
        // Reported as changed even without new tokens, because words and segments have just become
        // final.
        update->result_changed = s->has_result;
        update->revision = s->revision;
        update->input_received_ms = update->audio_committed_ms = st.total_samples * 1000 / stream_rate;
        update->buffered_ms = 0;
    }
    return MURMEX_STATUS_OK;
}

// Forgets the pending audio and its count and leaves the rest to stream_begin. The caches stay
// allocated, so the next stream can reuse them if its sizes match. The plain cast lets this work
// for a session without a usable model.
void stream_reset(murmex_session * session) {
    auto * s = static_cast<ParakeetSession *>(session);
    if (s == nullptr) {
        return;
    }
    s->stream.pending.clear();
    s->stream.total_samples = 0;
}

} // namespace murmex::parakeet
