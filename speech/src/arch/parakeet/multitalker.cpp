// Multi-speaker transcription after the diarizer: the active speakers, one pass per speaker (offline
// runs over the kept frames, or cache-aware streams) and the merge of their transcripts.
#include "arch/parakeet/multitalker.h"

#include "arch/parakeet/log_fail.h"
#include "arch/parakeet/offline_run.h"
#include "core/dump.h"
#include "core/speaker_segments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace murmex::parakeet {
namespace {

// Compared with a strict greater-than throughout, so a probability of exactly 0.5 counts as
// silence.
constexpr float active_threshold = 0.5f;

// Only the presence of the variable matters: any value, even an empty one, selects the offline
// passes.
bool offline_passes() {
    return std::getenv("MURMEX_MULTITALKER_OFFLINE") != nullptr;
}

// Only the exact value "masked" switches the mode; unset or any other text leaves the supervised
// mode on.
bool masked_mode() {
    const char * v = std::getenv("MURMEX_MULTITALKER_MODE");
    return v != nullptr && std::string(v) == "masked";
}

// Index i of the list, the last entry past its end.
int64_t listed(const std::vector<int32_t> & frames, int64_t i) {
    // The list must not be empty: the index would become -1 and turn into a huge number in the
    // cast. map_times_to_audio returns early for that case.
    return frames[static_cast<size_t>(std::min<int64_t>(i, static_cast<int64_t>(frames.size()) - 1))];
}

// Turns times counted over the kept frames into times in the full audio. With z = 80 and frames
// {10, 11, 12, 30, 31}, a start of 160 is entry 2 and becomes 960. An end of 320 is exclusive, so
// 319 picks entry 3 and the result is the end of frame 30, 2480. A z of zero avoids the division
// and makes both times 0.
template <typename Item>
void map_item(Item & item, const std::vector<int32_t> & frames, int64_t z) {
    const int64_t first = z == 0 ? 0 : std::max<int64_t>(item.t0_ms, 0) / z;
    const int64_t last = z == 0 ? 0 : (item.t1_ms < 2 ? 0 : item.t1_ms - 1) / z;
    item.t0_ms = z * listed(frames, first);
    item.t1_ms = z + z * listed(frames, last);
}

// Runs the whole audio once per active speaker, steering each pass with that speaker's
// probabilities and the background of the others. Results are added in the order of active; the
// first failing pass ends the loop.
murmex_status offline_speaker_passes(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                     int n_samples, const murmex_run_params & params, const SpeakerProbs & p,
                                     const std::vector<int32_t> & active, bool supervised,
                                     std::vector<SpeakerResult> & results, int64_t & mel_us,
                                     int64_t & encode_us, int64_t & decode_us) {
    // A right context of -1 gives 0, which speaker_frame_list takes as one chunk over the whole
    // utterance.
    const int32_t g = m.hparams.att_context_right + 1;
    for (const int32_t speaker : active) {
        SpeakerInput input;
        input.mode = supervised ? speaker_supervised : speaker_masked;
        input.probs = speaker_column(p, speaker);
        input.background = speaker_background(p, speaker, active);
        // Only the supervised mode cuts the input to the speaker's chunks. In masked mode the list
        // stays empty, so the times need no mapping afterwards.
        if (supervised) {
            input.frames = speaker_frame_list(p, speaker, g);
            if (input.frames.empty()) {
                continue;
            }
        }
        murmex_run_params pass = params;
        // The caller's kind is held back until merge_speaker_results, which needs the segments and
        // their ranges to interleave the speakers.
        pass.timestamps = MURMEX_TIMESTAMPS_AUTO;
        s.clear_results();
        char stage[32];
        std::snprintf(stage, sizeof stage, "mt.spk%d", speaker);
        dump_push_stage(stage);
        const murmex_status st = run_single(s, m, samples, n_samples, &pass, &input);
        dump_pop_stage();
        if (st != MURMEX_STATUS_OK) {
            return st;
        }
        SpeakerResult r = take_session_result(s, speaker);
        if (!input.frames.empty()) {
            map_times_to_audio(r, input.frames, p.frame_ms);
        }
        results.push_back(std::move(r));
        // The timers are still valid here because take_session_result moves out only the lists and
        // the text.
        mel_us += s.mel_us;
        encode_us += s.encode_us;
        decode_us += s.decode_us;
    }
    return MURMEX_STATUS_OK;
}

} // namespace

// The environment is read once, at the first call, and the answer is kept for the life of the
// process; the two switches above are read at each call.
bool init_ref_bg_compat_flag() {
    static const bool set = std::getenv("MURMEX_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return set;
}

// One frame above the threshold is enough to make a speaker active. The ids come out in ascending
// order, which also sets the order of the passes.
std::vector<int32_t> active_speakers(const SpeakerProbs & p) {
    std::vector<int32_t> out;
    for (int32_t s = 0; s < p.speakers; ++s) {
        for (int t = 0; t < p.frames; ++t) {
            if (p.at(t, s) > active_threshold) {
                out.push_back(s);
                break;
            }
        }
    }
    return out;
}

std::vector<float> speaker_column(const SpeakerProbs & p, int32_t s) {
    std::vector<float> out(static_cast<size_t>(std::max(p.frames, 0)));
    for (int t = 0; t < p.frames; ++t) {
        out[static_cast<size_t>(t)] = p.at(t, s);
    }
    return out;
}

// Marks with 1 the frames where some other active speaker is above the threshold. If speakers 0
// and 1 have 0.9 and 0.7 in a frame, each is background to the other; at 0.5, speaker 1 would not
// be background to speaker 0.
std::vector<float> speaker_background(const SpeakerProbs & p, int32_t s, const std::vector<int32_t> & active) {
    std::vector<float> out(static_cast<size_t>(std::max(p.frames, 0)), 0.0f);
    for (int t = 0; t < p.frames; ++t) {
        for (const int32_t other : active) {
            if (other != s && p.at(t, other) > active_threshold) {
                out[static_cast<size_t>(t)] = 1.0f;
                break;
            }
        }
    }
    return out;
}

// Looks at chunk q and the one before it, so a chunk directly after speech is kept too. With g =
// 14 and q = 2 the frames are 14 to 41; the limits are cut to the frames that exist.
bool active_around_chunk(const SpeakerProbs & p, int32_t s, int64_t q, int64_t g) {
    const int64_t lo = std::max<int64_t>(0, (q - 1) * g);
    const int64_t hi = std::min<int64_t>(p.frames, (q + 1) * g);
    for (int64_t t = lo; t < hi; ++t) {
        if (p.at(static_cast<int>(t), s) > active_threshold) {
            return true;
        }
    }
    return false;
}

// Lists the frames of all chunks kept for the speaker, whole chunks at a time and in rising order.
// With 30 frames and g = 14 there are three chunks; if only frame 5 is active, chunks 0 and 1 are
// kept, which is frames 0 to 27.
std::vector<int32_t> speaker_frame_list(const SpeakerProbs & p, int32_t s, int32_t g) {
    std::vector<int32_t> out;
    if (p.frames < 1) {
        return out;
    }
    if (g < 1) {
        // A model without chunked attention: the whole utterance is one chunk.
        g = p.frames;
    }
    const int64_t chunks = (int64_t{p.frames} + g - 1) / g;
    for (int64_t q = 0; q < chunks; ++q) {
        if (!active_around_chunk(p, s, q, g)) {
            continue;
        }
        // The last chunk gets one index more, equal to p.frames: with 30 frames it lists 28, 29
        // and 30. A reader that indexes the probabilities with these values has to allow for it.
        const int64_t end = std::min<int64_t>(p.frames, (q + 1) * g) + (q == chunks - 1 ? 1 : 0);
        for (int64_t f = q * g; f < end; ++f) {
            out.push_back(static_cast<int32_t>(f));
        }
    }
    return out;
}

void map_times_to_audio(SpeakerResult & r, const std::vector<int32_t> & frames, double frame_ms) {
    if (frames.empty()) {
        return;
    }
    // Frame lengths are cut to whole milliseconds. A length below 1, such as the 0 used when the
    // sample rate is unknown, sets all times to 0.
    const int64_t z = static_cast<int64_t>(frame_ms);
    for (TokenResult & t : r.tokens) {
        map_item(t, frames, z);
    }
    for (WordResult & w : r.words) {
        map_item(w, frames, z);
    }
    for (SegmentResult & seg : r.segments) {
        map_item(seg, frames, z);
    }
}

SpeakerResult take_session_result(ParakeetSession & s, int32_t speaker) {
    SpeakerResult r;
    r.speaker = speaker;
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    // A moved-from vector or string has no specified content, so each is cleared to leave the
    // session empty for the next speaker.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    return r;
}

// Interleaves the speakers' segments by start time and rebuilds the lists in the session, so that
// each segment's tokens and words lie together again. The text follows the same order, and the
// caller's timestamp kind is applied last.
void merge_speaker_results(ParakeetSession & s, std::vector<SpeakerResult> & results, const SpeakerProbs & p,
                           int32_t timestamps) {
    s.clear_results();
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t r = 0; r < results.size(); ++r) {
        for (size_t k = 0; k < results[r].segments.size(); ++k) {
            order.emplace_back(r, k);
        }
    }
    // The stable sort keeps segments with equal starts in the order of results, so the output does
    // not vary between runs.
    std::stable_sort(order.begin(), order.end(), [&](const auto & a, const auto & b) {
        return results[a.first].segments[a.second].t0_ms < results[b.first].segments[b.second].t0_ms;
    });
    const auto append_text = [](std::string & to, const std::string & piece) {
        if (piece.empty()) {
            return;
        }
        if (!to.empty()) {
            to += ' ';
        }
        to += piece;
    };
    for (const auto & [r, k] : order) {
        const SpeakerResult & from = results[r];
        const SegmentResult & seg = from.segments[k];
        const int32_t w0 = static_cast<int32_t>(s.words.size());
        const int32_t k0 = static_cast<int32_t>(s.tokens.size());
        const int32_t index = static_cast<int32_t>(s.segments.size());
        for (int32_t i = 0; i < seg.n_tokens; ++i) {
            const size_t t = static_cast<size_t>(seg.first_token + i);
            // A range that reaches past the speaker's tokens is cut off here, and the same is done
            // for the words below.
            if (t >= from.tokens.size()) {
                break;
            }
            TokenResult token = from.tokens[t];
            token.seg_index = index;
            // Rebased from the speaker's word list to the merged one: word 7 of a segment whose
            // first word is 5 becomes 22 when 20 words are already merged.
            token.word_index = token.word_index + w0 - seg.first_word;
            s.tokens.push_back(std::move(token));
        }
        for (int32_t i = 0; i < seg.n_words; ++i) {
            const size_t w = static_cast<size_t>(seg.first_word + i);
            if (w >= from.words.size()) {
                break;
            }
            WordResult word = from.words[w];
            word.seg_index = index;
            word.first_token = word.first_token + k0 - seg.first_token;
            s.words.push_back(std::move(word));
        }
        SegmentResult merged = seg;
        merged.first_word = w0;
        merged.first_token = k0;
        // Speaker ids in the result start at 1, while the diarizer's columns start at 0.
        merged.speaker_id = from.speaker + 1;
        s.segments.push_back(std::move(merged));
        append_text(s.text, seg.text);
        // The raw text belongs to the speaker as a whole, not to a segment, so it is added once,
        // with the speaker's first segment.
        if (k == 0) {
            append_text(s.raw_text, from.raw_text);
        }
    }
    // The speaker turns come straight from the diarizer's probabilities, not from the transcribed
    // segments, so the two can have different bounds.
    speaker_segments_from_probs(p.probs, p.frames, p.speakers, s.speaker_segments, p.frame_ms);

    // AUTO keeps everything the passes returned. For a coarser kind the lists are dropped, and the
    // ranges that pointed into them are set to zero.
    const int32_t kind = timestamps == MURMEX_TIMESTAMPS_AUTO ? MURMEX_TIMESTAMPS_TOKEN : timestamps;
    if (kind == MURMEX_TIMESTAMPS_WORD) {
        s.tokens.clear();
        for (WordResult & w : s.words) {
            w.first_token = w.n_tokens = 0;
        }
        for (SegmentResult & seg : s.segments) {
            seg.first_token = seg.n_tokens = 0;
        }
    } else if (kind == MURMEX_TIMESTAMPS_SEGMENT || kind == MURMEX_TIMESTAMPS_NONE) {
        s.tokens.clear();
        s.words.clear();
        for (SegmentResult & seg : s.segments) {
            seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
            if (kind == MURMEX_TIMESTAMPS_NONE) {
                seg.t0_ms = seg.t1_ms = 0;
            }
        }
    }
    s.returned_timestamp_kind = kind;
}

murmex_status transcribe_speakers(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                  int n_samples, const murmex_run_params & params, const SpeakerProbs & p,
                                  int64_t diarize_us) {
    const bool supervised = !masked_mode();
    const std::vector<int32_t> active = active_speakers(p);
    // No active speaker is a success without a transcript, and the time of the diarizer is still
    // reported.
    if (active.empty()) {
        s.mel_us = 0;
        s.encode_us = diarize_us;
        s.decode_us = 0;
        s.returned_timestamp_kind = MURMEX_TIMESTAMPS_NONE;
        s.has_result = 1;
        return MURMEX_STATUS_OK;
    }
    std::vector<SpeakerResult> results;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    const murmex_status st =
        offline_passes()
            ? offline_speaker_passes(s, m, samples, n_samples, params, p, active, supervised, results, mel_us,
                                     encode_us, decode_us)
            : run_speaker_stream(s, m, samples, n_samples, params, p, active, supervised, results, mel_us,
                                 encode_us, decode_us);
    if (st != MURMEX_STATUS_OK) {
        return st;
    }
    merge_speaker_results(s, results, p, params.timestamps);
    // The totals are written after the merge, because the merge starts by clearing the session's
    // results. The diarizer's time is added to the encoder's.
    s.mel_us = mel_us;
    s.encode_us = encode_us + diarize_us;
    s.decode_us = decode_us;
    s.has_result = 1;
    return MURMEX_STATUS_OK;
}

sortformer::StreamConfig multitalker_diarizer_config(const ParakeetModel & m) {
    const ModelHParams & hp = m.hparams;
    sortformer::StreamConfig cfg = sortformer::resolve_stream_config(m.diarizer->hp, sortformer::preset_none);
    // The diarizer's chunks coincide with the recogniser's.
    cfg.chunk_len = hp.att_context_right + 1;
    cfg.left_context = 0;
    cfg.right_context = 0;
    cfg.fifo_len = 188;
    cfg.spkcache_len = 188;
    cfg.update_period = 188;
    // Counted in feature frames, where chunk_len counts subsampled ones: a right context of 13, a
    // factor of 8 and a first part of 1 give 105 here and a chunk of 14. The right context cannot
    // be negative, since load_into drops the diarizer in that case.
    cfg.first_chunk_frames = hp.sampling_frames_first + hp.att_context_right * hp.subsampling_factor;
    cfg.chunk_overlap_frames = hp.pre_encode_cache_size;
    cfg.drop_frames = hp.drop_extra_pre_encoded;
    return cfg;
}

// Computes the diarizer's own features, runs it over the audio as a stream, and passes its
// probabilities to transcribe_speakers. Both stages use the session's scheduler, which is
// therefore made sure of first.
murmex_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                              const murmex_run_params & params) {
    if (!m.diarizer || !m.diarizer_frontend || !m.frontend) {
        return log_fail(MURMEX_STATUS_INVALID_ARGUMENT,
                        "parakeet multitalker: model has no embedded diarizer or no front end");
    }
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    const sortformer::SortformerWeights & w = *m.diarizer;
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (const murmex_status st = m.diarizer_frontend->compute(samples, static_cast<uint64_t>(n_samples), mel,
                                                              &n_mels, &n_frames, 0, 0);
        st != MURMEX_STATUS_OK) {
        return log_fail(st, "parakeet multitalker: diarizer MelFrontend::compute failed (%s)",
                        murmex_status_string(st));
    }
    if (const murmex_status st = ensure_scheduler(s, m, "parakeet multitalker: ggml_backend_sched_new failed");
        st != MURMEX_STATUS_OK) {
        return st;
    }
    const sortformer::StreamConfig cfg = multitalker_diarizer_config(m);
    // The clock starts after the features and the scheduler, so diarize_us covers the diarizer run
    // alone.
    const int64_t start = ggml_time_us();
    dump_push_stage("mt.diar");
    const murmex_status st = sortformer::stream_diarize(s.diarizer_state, w, m.backend_name.c_str(), s.sched,
                                                        s.n_threads, cfg, mel.data(), n_mels, n_frames, &s);
    dump_pop_stage();
    const int64_t diarize_us = ggml_time_us() - start;
    if (st != MURMEX_STATUS_OK) {
        return st;
    }
    const int32_t sub = w.hp.enc_subsampling_factor < 1 ? 8 : w.hp.enc_subsampling_factor;
    const int32_t speakers = w.hp.max_speakers;
    // The division rounds up, so 1001 feature frames at a factor of 8 make 126. The count is then
    // limited to what the diarizer really emitted.
    int32_t frames = std::min<int32_t>((n_frames + sub - 1) / sub, s.diarizer_state.n_emitted);
    if (speakers < 1 || s.diarizer_state.probs.size() < static_cast<size_t>(std::max(frames, 0)) * speakers) {
        frames = 0; // nothing the diarizer left can be read as probabilities
    }
    SpeakerProbs probs;
    // A view without ownership: the session's diarizer_state must stay unchanged until the
    // speakers are transcribed and merged.
    probs.probs = s.diarizer_state.probs.data();
    probs.frames = std::max(frames, 0);
    probs.speakers = std::max(speakers, 1);
    // A hop of 1280 samples at 16000 Hz gives 80 ms; an unset rate gives 0 instead of a division
    // by zero.
    probs.frame_ms = w.hp.sample_rate > 0 ? w.hp.frame_hop * 1000.0 / w.hp.sample_rate : 0.0;
    if (dump_enabled()) {
        const int64_t shape[] = {probs.frames, probs.speakers};
        dump_host_f32("mt.diar.probs", probs.probs, static_cast<size_t>(probs.frames) * probs.speakers, shape, 2,
                      "diarize");
    }
    return transcribe_speakers(s, m, samples, n_samples, params, probs, diarize_us);
}

} // namespace murmex::parakeet
