// The streaming speaker passes: one cache-aware stream per active speaker over the whole audio. Each
// speaker keeps its own layer caches, decoder state and hypotheses; they are swapped into the session
// around every chunk the speaker takes part in.
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/results.h"
#include "core/backend_teardown.h"
#include "core/log.h"

#include <algorithm>
#include <utility>

namespace murmex::parakeet {
namespace {

// The comparisons are strict, so a probability of exactly 0.5 counts as inactive.
constexpr float speaker_active_threshold = 0.5f;
constexpr float mel_floor = -16.6355f;

} // namespace

// Marks, for one chunk, the frames in which another speaker is active. The number of speakers
// active around the chunk serves as an upper bound on the speaker index: with speakers 1 and 3
// active, k is 2 and columns 0 and 1 are the ones looked at.
std::vector<float> reference_compat_background(const SpeakerProbs & p, int32_t speaker, int64_t q, int64_t g,
                                               int64_t n) {
    int32_t k = 0;
    for (int32_t other = 0; other < p.speakers; ++other) {
        if (active_around_chunk(p, other, q, g)) {
            ++k;
        }
    }
    std::vector<float> out(static_cast<size_t>(n), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        // Chunk q covers the diarization frames from q * g on. The caller limits n to the frames
        // that are left, so t stays inside p.
        const int t = static_cast<int>(q * g + i);
        for (int32_t other = 0; other < k && other < p.speakers; ++other) {
            if (other != speaker && p.at(t, other) > speaker_active_threshold) {
                out[static_cast<size_t>(i)] = 1.0f;
                break;
            }
        }
    }
    return out;
}

namespace {

// Mel frames [first, end) of every band, band-major.
void cut_mel(const std::vector<float> & mel, int n_mels, int64_t n_frames, int64_t first, int64_t end,
             std::vector<float> & out) {
    // Each band is a row of n_frames values in the source and of w values in the copy, hence the
    // two strides. The caller guarantees 0 <= first <= end <= n_frames.
    const int64_t w = end - first;
    out.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(w));
    for (int band = 0; band < n_mels; ++band) {
        std::copy_n(mel.begin() + band * n_frames + first, w, out.begin() + band * w);
    }
}

// Blanks the mel frames in which this speaker is not active, going by the diarization frame each
// one falls in. With q = 2, g = 2, sub = 8 and i0 = 9, mel frames 9 to 16 of the chunk look up
// probability 4 and frames 17 to 24 look up probability 5.
void mask_chunk(std::vector<float> & chunk, int n_mels, int64_t w, int64_t i0, int64_t sub, int64_t q, int64_t g,
                const std::vector<float> & probs) {
    const int64_t t = static_cast<int64_t>(probs.size());
    for (int64_t i = 0; i < w; ++i) {
        const int64_t u = q * g + (i - i0) / sub;
        // History frames before i0 belong to earlier chunks and count as inactive, as do frames
        // past the end of the diarization. The range tests come first so that probs is not read
        // out of bounds.
        const bool active = i >= i0 && u < t && probs[static_cast<size_t>(u)] > speaker_active_threshold;
        for (int band = 0; band < n_mels; ++band) {
            float & v = chunk[static_cast<size_t>(band * w + i)];
            if (v == 0.0f) {
                v = mel_floor;
            } else if (!active) {
                v = 0.0f;
            }
        }
    }
}

// Gives back the speakers' cache memory at once; the destructors that run later then find nothing
// left to free.
void release_all(std::vector<SpeakerStreamState> & states) {
    for (SpeakerStreamState & st : states) {
        st.caches.release();
    }
}

} // namespace

SpeakerCacheBlock::~SpeakerCacheBlock() {
    release();
}

// The buffer goes before the context that describes its tensors, and the lists are cleared because
// their pointers die with that context. Calling it again does no harm, as each handle is nulled
// once freed.
void SpeakerCacheBlock::release() {
    if (buffer != nullptr) {
        guarded_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    ready = false;
}

// Exchanges handles and counters without copying a tensor. The same call brings a speaker in and
// takes it out again, so calls must come in pairs, or the session is left holding a speaker's
// caches. The geometry, the memo and the pending audio are not swapped and stay shared.
void swap_speaker_state(ParakeetSession & s, SpeakerStreamState & sp) {
    StreamState & st = s.stream;
    SpeakerCacheBlock & c = sp.caches;
    std::swap(st.cache_ctx, c.ctx);
    std::swap(st.cache_buffer, c.buffer);
    st.last_channel.swap(c.last_channel);
    st.last_time.swap(c.last_time);
    st.last_k.swap(c.last_k);
    st.last_v.swap(c.last_v);
    std::swap(st.caches_ready, c.ready);
    std::swap(st.channel_len, c.channel_len);
    std::swap(st.consumed_frames, c.consumed_frames);
    std::swap(st.chunk_counter, c.chunk_counter);
    std::swap(st.params, c.params);
    st.lstm.swap(sp.lstm);
    std::swap(st.last_token, sp.last_token);
    std::swap(st.emitted_frames, sp.emitted_frames);
    s.decoded.swap(sp.hypotheses);
}

// One speaker running several chunks in a row keeps its compiled graph; two speakers taking turns
// cost a new graph at each switch.
void enter_speaker(ParakeetSession & s, SpeakerStreamState & sp) {
    swap_speaker_state(s, sp);
    // A compiled chunk graph reads the caches it was built over: another speaker's caches need another.
    StreamState & st = s.stream;
    if (st.memo.io.channel_in != st.last_channel || st.memo.io.k_in != st.last_k) {
        st.clear_memo();
    }
}

// Computes the mel once for the whole audio, then walks it chunk by chunk, running each active
// speaker through its own swapped-in state. Results are built after the last chunk, so a failure
// on the way adds nothing to results. The three time counters are added to, not set.
murmex_status run_speaker_stream(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                 int n_samples, const murmex_run_params & params, const SpeakerProbs & p,
                                 const std::vector<int32_t> & active, bool supervised,
                                 std::vector<SpeakerResult> & results, int64_t & mel_us, int64_t & encode_us,
                                 int64_t & decode_us) {
    const ModelHParams & hp = m.hparams;
    if (hp.head_kind != head_rnnt) {
        // The cache-aware stream decodes with the RNN-T stream decoder only.
        return log_fail(MURMEX_STATUS_NOT_IMPLEMENTED,
                        "parakeet multitalker: streaming speaker passes need an RNN-T head; set "
                        "MURMEX_MULTITALKER_OFFLINE for offline passes");
    }
    int64_t start = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status st = m.frontend->compute(samples, static_cast<uint64_t>(n_samples), mel, &n_mels,
                                                     &n_frames, 0, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "parakeet multitalker: MelFrontend::compute failed (%s)", murmex_status_string(st));
    }
    mel_us += ggml_time_us() - start;

    const int64_t r = hp.att_context_right;
    // A chunk yields g encoder frames: one plus the right context. With r = 1, sub = 8 and
    // sampling_frames_first = 1, the first chunk takes 9 mel frames and each later one brings 16
    // new ones.
    const int64_t g = r + 1;
    const int64_t sub = hp.subsampling_factor;
    const int64_t first = int64_t{hp.sampling_frames_first} + sub * r;
    const int64_t cache = hp.pre_encode_cache_size;
    const int32_t drop = hp.drop_extra_pre_encoded;
    const int64_t f = n_frames;
    // Checked before the loop because mask_chunk divides by sub, and a g below 1 would keep the
    // chunks from moving forward.
    if (g < 1 || sub < 1 || cache < 0 || drop < 0) {
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet multitalker: streaming settings (right context %lld, pre-encode cache %lld, drop "
                        "%d) cannot stream",
                        static_cast<long long>(r), static_cast<long long>(cache), drop);
    }
    // Audio that fits into the first chunk is let through, since it never reaches back for
    // history.
    if (cache > first && f > first) {
        // Later chunks start their input pre_encode_cache_size frames back, which would be before the audio.
        return log_fail(MURMEX_STATUS_GGUF_LOAD_ERROR,
                        "parakeet multitalker: pre_encode_cache_size %lld exceeds the first chunk of %lld mel "
                        "frames",
                        static_cast<long long>(cache), static_cast<long long>(first));
    }
    StreamGeometry geometry;
    if (const murmex_status st = stream_geometry(m, hp.att_context_left, hp.att_context_right, geometry);
        st != MURMEX_STATUS_OK) {
        return st;
    }
    // The stream's own geometry is lent out for this pass and put back after the chunk loop,
    // whether that succeeded or not.
    const StreamGeometry saved_geometry = s.stream.geometry;
    s.stream.geometry = geometry;

    std::vector<SpeakerStreamState> states(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        states[i].probs = speaker_column(p, active[i]);
        states[i].background = speaker_background(p, active[i], active);
        // The parameters reach the session through the swap in enter_speaker, so each speaker must
        // carry a copy.
        states[i].caches.params = params;
    }

    start = ggml_time_us();
    murmex_status status = MURMEX_STATUS_OK;
    std::vector<float> chunk;
    // New frames are [h, j), and the input starts at in0 to include history. With first = 9, sub *
    // g = 16, cache = 9 and f = 30, the chunks bring frames 0 to 8, 9 to 24 and 25 to 29, with
    // inputs starting at 0, 0 and 16.
    for (int64_t q = 0; status == MURMEX_STATUS_OK; ++q) {
        const int64_t h = q == 0 ? 0 : first + sub * g * (q - 1);
        const int64_t j = q == 0 ? std::min(f, first) : std::min(f, h + sub * g);
        const int64_t in0 = q == 0 ? 0 : h - cache;
        // Without any mel frames j is 0, and the loop ends before a speaker runs.
        if (j - in0 < 1 || j - h < 1) {
            break;
        }
        const int64_t w = j - in0;
        // Falls to zero or below when the mel outlasts the diarization; a supervised chunk then
        // runs without speaker and background rows.
        const int64_t chunk_diar = std::min<int64_t>(g, p.frames - q * g);
        for (size_t i = 0; i < active.size() && status == MURMEX_STATUS_OK; ++i) {
            const int32_t speaker = active[i];
            // A skipped chunk leaves the speaker's caches and decoder where they were, so its own
            // frame count falls behind the audio. The frame map below makes up for that.
            if (!active_around_chunk(p, speaker, q, g)) {
                continue;
            }
            SpeakerStreamState & sp = states[i];
            // Cut afresh for each speaker, because mask_chunk overwrites the frames.
            cut_mel(mel, n_mels, f, in0, j, chunk);
            const float * spk = nullptr;
            const float * bg = nullptr;
            // Declared out here because bg may point into it until stream_chunk returns.
            std::vector<float> compat;
            int n_probs = 0;
            if (!supervised) {
                mask_chunk(chunk, n_mels, w, q == 0 ? 0 : cache, sub, q, g, sp.probs);
            } else if (chunk_diar >= 1) {
                spk = sp.probs.data() + q * g;
                if (init_ref_bg_compat_flag()) {
                    compat = reference_compat_background(p, speaker, q, g, chunk_diar);
                    bg = compat.data();
                } else {
                    bg = sp.background.data() + q * g;
                }
                n_probs = static_cast<int>(chunk_diar);
            }
            enter_speaker(s, sp);
            // Runs after the swap, so the new caches land in the session's slots and leave with
            // this speaker. A speaker first heard in a late chunk starts from empty history at
            // that point.
            if (!sp.initialised) {
                status = init_caches(s, m);
                if (status == MURMEX_STATUS_OK) {
                    // init_caches allocates without writing, so the history has to be zeroed here.
                    ggml_backend_buffer_clear(s.stream.cache_buffer, 0);
                    reset_stream_decoder(s, m);
                    s.stream.channel_len = 0;
                    s.stream.chunk_counter = 0;
                }
            }
            if (status == MURMEX_STATUS_OK) {
                const int32_t before = s.stream.emitted_frames;
                status = stream_chunk(s, m, chunk.data(), static_cast<int>(w), q == 0 ? 0 : drop,
                                      static_cast<int>(j - h), spk, bg, supervised ? n_probs : 0);
                if (status == MURMEX_STATUS_OK) {
                    // Ties the speaker's frame numbers to the audio. With g = 2 and a speaker
                    // taking part in chunks 0 and 3, its frames 0, 1, 2, 3 map to 0, 1, 6, 7.
                    for (int32_t k = 0; k < s.stream.emitted_frames - before; ++k) {
                        sp.frame_map.push_back(static_cast<int32_t>(q * g + k));
                    }
                }
            }
            // Done after a failure too, so that the session gets its own caches back and the
            // speaker's are freed with its state.
            swap_speaker_state(s, sp);
            sp.initialised = true;
        }
        if (h + (q == 0 ? first : sub * g) >= f) {
            break;
        }
    }
    encode_us += ggml_time_us() - start;
    s.stream.geometry = saved_geometry;
    // The compiled graph may still point at a speaker's caches, which are about to be freed.
    s.stream.clear_memo();
    if (status != MURMEX_STATUS_OK) {
        release_all(states);
        return status;
    }

    start = ggml_time_us();
    for (size_t i = 0; i < active.size(); ++i) {
        SpeakerStreamState & sp = states[i];
        // A speaker for whom nothing was decoded gets no entry in results.
        if (sp.hypotheses.empty()) {
            continue;
        }
        const int32_t n = static_cast<int32_t>(sp.frame_map.size());
        for (DecodedToken & d : sp.hypotheses) {
            // The clamp keeps a token whose frame lies outside the map on the nearest mapped
            // frame.
            d.frame = n > 0 ? sp.frame_map[static_cast<size_t>(std::clamp(d.frame, 0, n - 1))] : d.frame;
        }
        murmex_run_params pass = params;
        pass.timestamps = MURMEX_TIMESTAMPS_AUTO;
        // The session serves as workspace for one speaker at a time, so what the previous one left
        // is cleared before the new hypotheses move in.
        s.clear_results();
        s.decoded = std::move(sp.hypotheses);
        build_offline_results(s, m, &pass);
        results.push_back(take_session_result(s, active[i]));
    }
    release_all(states);
    decode_us += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::parakeet
