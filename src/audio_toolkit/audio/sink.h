#pragma once

#include "audio_toolkit/audio/level_meter.h"
#include "audio_toolkit/vad/build_vad.h"

#include <functional>
#include <future>
#include <optional>
#include <span>
#include <vector>

namespace sonvera::audio_toolkit {

using LevelCallback = std::function<void(const std::vector<float> & bars)>;
using LiveAudioCallback = std::function<void(std::span<const float> samples)>;

// What a finished recording gives back to its manager.
struct FinishedCapture {
    std::vector<float> recording;
    bool digital_silence = false;
    CaptureVad vad;
};

// One recording's receiver of 16 kHz mono chunks: fires readiness on the first chunk, feeds the level
// meter, gates through the lent detector when asked, and keeps what passes.
class CaptureSink {
public:
    CaptureSink(CaptureVad vad, bool vad_gating, LevelCallback level_callback,
                LiveAudioCallback live_audio_callback, std::promise<void> ready_signal);

    // `samples` holds frames-per-chunk × channels interleaved values; only the first `frames` frames are
    // valid (the tail of a final partial chunk is zero).
    void on_chunk(std::span<const float> samples, std::size_t frames, unsigned sample_rate,
                  unsigned channels);

    FinishedCapture finish() &&;

private:
    void keep(std::span<const float> samples);

    std::optional<std::promise<void>> ready_signal_;
    bool started_ = false;
    LevelMeter meter_;
    std::vector<float> recording_;
    CaptureVad vad_;
    LevelCallback level_callback_;
    LiveAudioCallback live_audio_callback_;
    bool heard_nonzero_ = false;
    bool vad_gating_ = false;
};

} // namespace sonvera::audio_toolkit
