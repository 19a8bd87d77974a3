#pragma once

// Multi-speaker runs: the embedded diarizer's per-frame speaker probabilities pick the active speakers,
// each is transcribed with its own activity steering the encoder, and the per-speaker transcripts merge
// into one result ordered by time.

#include "arch/parakeet/decoder.h"
#include "arch/parakeet/model.h"
#include "arch/parakeet/stream.h"
#include "core/session.h"

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::parakeet {

// Frame-major diarizer output: probs[t * speakers + s], each frame lasting frame_ms milliseconds.
struct SpeakerProbs {
    const float * probs = nullptr;
    int frames = 0;
    int speakers = 0;
    double frame_ms = 0.0;

    float at(int t, int s) const { return probs[static_cast<size_t>(t) * speakers + s]; }
};

struct SpeakerResult {
    int32_t speaker = 0; // diarizer column
    std::vector<TokenResult> tokens;
    std::vector<WordResult> words;
    std::vector<SegmentResult> segments;
    std::string text;
    std::string raw_text;
};

// The per-layer caches and counters of one speaker's cache-aware stream; swapped with the session's.
struct SpeakerCacheBlock {
    SpeakerCacheBlock() = default;
    ~SpeakerCacheBlock();
    SpeakerCacheBlock(const SpeakerCacheBlock &) = delete;
    SpeakerCacheBlock & operator=(const SpeakerCacheBlock &) = delete;
    SpeakerCacheBlock(SpeakerCacheBlock &&) = delete;
    SpeakerCacheBlock & operator=(SpeakerCacheBlock &&) = delete;

    void release();

    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;
    bool ready = false;
    int32_t channel_len = 0;
    int64_t consumed_frames = 0;
    int32_t chunk_counter = 0;
    murmex_run_params params{};
};

struct SpeakerStreamState {
    SpeakerCacheBlock caches;
    LstmState lstm;
    int32_t last_token = -1;
    int32_t emitted_frames = 0;
    std::vector<DecodedToken> hypotheses;
    std::vector<int32_t> frame_map; // global encoder frame of each frame this speaker decoded
    std::vector<float> probs;
    std::vector<float> background;
    bool initialised = false;
};

// Swaps the speaker's caches, stream decoder state and hypotheses with the session's.
void swap_speaker_state(ParakeetSession & s, SpeakerStreamState & st);
// The swap into the session before a speaker's chunk; drops a compiled graph over other caches.
void enter_speaker(ParakeetSession & s, SpeakerStreamState & st);

// Columns whose probability ever exceeds 0.5, ascending.
std::vector<int32_t> active_speakers(const SpeakerProbs & p);

// Column s, one value per frame.
std::vector<float> speaker_column(const SpeakerProbs & p, int32_t s);

// 1 where an active speaker other than s exceeds 0.5, else 0.
std::vector<float> speaker_background(const SpeakerProbs & p, int32_t s, const std::vector<int32_t> & active);

// Whether s exceeds 0.5 anywhere in the frames around chunk q of g frames: [(q - 1) g, (q + 1) g).
bool active_around_chunk(const SpeakerProbs & p, int32_t s, int64_t q, int64_t g);

// The encoder frames a supervised offline pass keeps: every chunk of g frames the speaker is active
// around; the last chunk also lists the frame count itself.
std::vector<int32_t> speaker_frame_list(const SpeakerProbs & p, int32_t s, int32_t g);

// Times of a pass over the kept frames mapped back onto the whole audio.
void map_times_to_audio(SpeakerResult & r, const std::vector<int32_t> & frames, double frame_ms);

// Merges the passes into the session result in time order, with 1-based speaker ids, the speaker
// segments of the probabilities and the timestamps the run asked for.
void merge_speaker_results(ParakeetSession & s, std::vector<SpeakerResult> & results, const SpeakerProbs & p,
                           int32_t timestamps);

// Moves the session's tokens, words, segments and texts into a result for speaker `speaker`.
SpeakerResult take_session_result(ParakeetSession & s, int32_t speaker);

// Everything after the diarizer: the passes over the active speakers and the merge. `diarize_us` is
// the diarizer's time, counted with the encoder.
murmex_status transcribe_speakers(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                  int n_samples, const murmex_run_params & params, const SpeakerProbs & p,
                                  int64_t diarize_us);

// The diarizer's streaming settings with its chunks on the recogniser's.
sortformer::StreamConfig multitalker_diarizer_config(const ParakeetModel & m);

murmex_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples, int n_samples,
                              const murmex_run_params & params);

// One cache-aware stream per active speaker over the whole audio, chunk by chunk.
murmex_status run_speaker_stream(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                 int n_samples, const murmex_run_params & params, const SpeakerProbs & p,
                                 const std::vector<int32_t> & active, bool supervised,
                                 std::vector<SpeakerResult> & results, int64_t & mel_us, int64_t & encode_us,
                                 int64_t & decode_us);

// The background of n frames from chunk q under MURMEX_MULTITALKER_REF_BG_COMPAT: with k speakers active
// around the chunk, frames where one of columns 0 .. k - 1 other than `speaker` exceeds 0.5.
std::vector<float> reference_compat_background(const SpeakerProbs & p, int32_t speaker, int64_t q, int64_t g,
                                               int64_t n);

// MURMEX_MULTITALKER_REF_BG_COMPAT, read once per process.
bool init_ref_bg_compat_flag();

} // namespace murmex::parakeet
