#pragma once

// Turns ring frames at the device rate into chunks of `frames_per_chunk` frames at the output rate.
// With a converter, the filter's ramp-up (half an output block) is cut from the start and the tail is
// pushed out at the end, so a recording of F input frames gives exactly F × output / device rate frames
// (rounded down), in step with the input.

#include "capture/resampler/fft_resampler.h"
#include "recorder/sink.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace recorder {

inline constexpr std::size_t converter_input_frames = 1024;

class ChunkTarget {
public:
    virtual ~ChunkTarget() = default;
    virtual void deliver(const AudioChunk & chunk) = 0;
};

class ResampleStage {
public:
    static std::expected<ResampleStage, std::string> create(std::uint32_t device_rate,
                                                            std::uint32_t output_rate, std::size_t channels,
                                                            std::size_t frames_per_chunk);
    ResampleStage(ResampleStage &&) noexcept = default;
    ResampleStage & operator=(ResampleStage &&) noexcept = default;

    // Feeds interleaved frames; a converter error answers its text ("resampler error: ...") and the rest
    // of the samples is not fed.
    std::optional<std::string> feed(std::span<const float> samples, ChunkTarget & target);
    // Delivers what is still inside, the last chunk with only its real frames; answers a failure text.
    std::optional<std::string> flush(ChunkTarget & target);
    // Empties every buffer and the converter's state, for a new recording.
    void reset();

    bool has_converter() const { return converter_ != nullptr; }
    std::size_t frames_per_chunk() const { return frames_per_chunk_; }
    std::size_t channels() const { return channels_; }
    const FftResampler * converter() const { return converter_.get(); }

private:
    ResampleStage() = default;
    std::optional<std::string> resample_once(ChunkTarget & target, std::uint64_t limit);
    void accumulate(std::span<const float> samples, ChunkTarget & target);
    void deliver_accumulator(ChunkTarget & target, std::size_t frames);

    std::unique_ptr<FftResampler> converter_;
    std::vector<float> input_;       // up to 1024 frames waiting for the converter
    std::vector<float> output_;      // one converter call's output
    std::vector<float> accumulator_; // the chunk being filled
    std::size_t channels_ = 1;
    std::size_t frames_per_chunk_ = 1;
    std::uint32_t device_rate_ = 0;
    std::uint32_t output_rate_ = 0;
    std::uint64_t frames_fed_ = 0;
    std::uint64_t frames_produced_ = 0; // kept output frames, after the ramp-up
    std::uint64_t ramp_left_ = 0;
};

} // namespace recorder
