/*
 * Brings device audio to the output rate and cuts it into chunks of frames_per_chunk frames for a
 * ChunkTarget. With differing rates, samples gather in input_, pass through the converter, lose
 * its ramp-up and then reach accumulator_; with equal rates they go there directly. feed is called
 * repeatedly and flush once at the end, which pushes out the converter's tail and the last partial
 * chunk. flush leaves the counters and the converter as they are, so reset must come before
 * another stream.
 */
#include "capture/resampler/stage.h"

#include <algorithm>
#include <limits>

namespace recorder {

std::expected<ResampleStage, std::string> ResampleStage::create(std::uint32_t device_rate,
                                                                std::uint32_t output_rate,
                                                                std::size_t channels,
                                                                std::size_t frames_per_chunk) {
    ResampleStage s;
    s.channels_ = channels;
    s.frames_per_chunk_ = frames_per_chunk;
    s.device_rate_ = device_rate;
    s.output_rate_ = output_rate;
    if (device_rate != output_rate) {
        auto converter = FftResampler::create(device_rate, output_rate, converter_input_frames, channels);
        if (!converter)
            return std::unexpected(converter.error());
        s.converter_ = std::move(*converter);
        // Room for the largest possible result, which keeps process from refusing the buffer as
        // too small.
        s.output_.assign(s.converter_->max_output_frames() * channels, 0.0f);
        s.input_.reserve(converter_input_frames * channels);
    }
    s.accumulator_.reserve(frames_per_chunk * channels);
    s.reset();
    return s;
}

void ResampleStage::reset() {
    input_.clear();
    accumulator_.clear();
    frames_fed_ = 0;
    frames_produced_ = 0;
    if (converter_) {
        converter_->reset();
        // The converter's first output_delay() frames are ramp-up, so each stream has to skip them
        // again.
        ramp_left_ = converter_->output_delay();
    }
}

// The chunk only views accumulator_, which is cleared right after, so its samples hold just for
// the duration of deliver. frames counts the real ones and is smaller than the span when flush has
// padded it.
void ResampleStage::deliver_accumulator(ChunkTarget & target, std::size_t frames) {
    AudioChunk chunk{std::span<const float>(accumulator_), frames, output_rate_,
                     static_cast<std::uint16_t>(channels_)};
    target.deliver(chunk);
    accumulator_.clear();
}

void ResampleStage::accumulate(std::span<const float> samples, ChunkTarget & target) {
    const std::size_t full = frames_per_chunk_ * channels_;
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), full - accumulator_.size());
        accumulator_.insert(accumulator_.end(), samples.begin(),
                            samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (accumulator_.size() == full)
            deliver_accumulator(target, frames_per_chunk_);
    }
}

// One converter call over the input buffer; at most `limit` kept frames go on.
std::optional<std::string> ResampleStage::resample_once(ChunkTarget & target, std::uint64_t limit) {
    const std::size_t present = input_.size() / channels_;
    auto produced = converter_->process(input_, present, output_);
    input_.clear();
    if (!produced)
        return "resampler error: " + produced.error();
    std::size_t from = 0, frames = *produced;
    // The ramp comes off before the limit, and dropped frames are not counted in frames_produced_,
    // so that count can be compared with the goal in flush.
    const auto ramp = static_cast<std::size_t>(std::min<std::uint64_t>(ramp_left_, frames));
    ramp_left_ -= ramp;
    from += ramp;
    frames -= ramp;
    frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, limit));
    frames_produced_ += frames;
    accumulate(std::span<const float>(output_).subspan(from * channels_, frames * channels_), target);
    return std::nullopt;
}

std::optional<std::string> ResampleStage::feed(std::span<const float> samples, ChunkTarget & target) {
    if (!converter_) {
        accumulate(samples, target);
        return std::nullopt;
    }
    frames_fed_ += samples.size() / channels_;
    const std::size_t full = converter_input_frames * channels_;
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), full - input_.size());
        input_.insert(input_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (input_.size() == full) {
            if (auto error = resample_once(target, std::numeric_limits<std::uint64_t>::max()))
                return error;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ResampleStage::flush(ChunkTarget & target) {
    std::optional<std::string> failure;
    if (converter_ && frames_fed_ > 0) {
        // The length owed for the input, rounded down: 1000 frames from 44100 to 48000 give 1088.
        // The 128-bit product cannot overflow.
        const std::uint64_t goal = static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames_fed_) *
                                                              output_rate_ / device_rate_);
        // Guards the unsigned subtraction when output has already reached the goal.
        auto left = [&] { return goal > frames_produced_ ? goal - frames_produced_ : 0; };
        if (!input_.empty())
            failure = resample_once(target, left());
        // With input_ empty, each call feeds a chunk of silence that pushes delayed audio out. The
        // cap of 8 ends the loop if the goal is not reached.
        for (int call = 0; call < 8 && !failure && frames_produced_ < goal; ++call)
            failure = resample_once(target, left());
        if (!failure && frames_produced_ < goal)
            failure = "resampler tail incomplete: " + std::to_string(frames_produced_) + " of " +
                      std::to_string(goal) + " frames emerged";
    }
    // Runs even after a failure, so audio already converted is still delivered.
    if (!accumulator_.empty()) {
        const std::size_t frames = accumulator_.size() / channels_;
        accumulator_.resize(frames_per_chunk_ * channels_, 0.0f);
        deliver_accumulator(target, frames);
    }
    return failure;
}

} // namespace recorder
