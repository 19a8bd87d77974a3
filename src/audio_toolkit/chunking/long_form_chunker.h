#pragma once

#include "audio_toolkit/vad/build_vad.h"

#include <functional>
#include <memory>
#include <vector>

namespace sonvera::audio_toolkit {

using VadFactory = std::function<VadBackendResult()>;
using AudioChunk = std::vector<float>;

// Cuts long 16 kHz mono audio into chunks of at most 40 s, in pauses found by voice activity, close to
// 30 s into each chunk. Every pushed sample ends up in exactly one chunk, in order.
class LongFormChunker {
public:
    explicit LongFormChunker(VadFactory vad_factory);

    std::vector<AudioChunk> push(std::vector<float> samples);
    std::vector<AudioChunk> finish() &&;

    // The absolute position up to which probabilities exist.
    std::expected<std::size_t, VadError> feed_vad(bool final_feed);
    void mark_vad_failed(const VadError & error);
    AudioChunk take_samples(std::size_t cut);

    bool vad_failed() const { return vad_failed_; }
    const std::vector<float> & probabilities() const { return probs_; }

private:
    std::vector<float> buffer_;
    std::vector<float> probs_;
    VadFactory vad_factory_;
    std::unique_ptr<VoiceActivityDetector> vad_;
    std::size_t frame_size_ = 0;
    std::size_t buffer_start_ = 0;
    std::size_t total_ = 0;
    bool vad_failed_ = false;
};

} // namespace sonvera::audio_toolkit
