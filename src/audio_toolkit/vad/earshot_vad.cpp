/*
 * Turns 256-sample frames into speech verdicts or raw probabilities. Both go through predict(),
 * which vets the samples and feeds one shared predictor. That predictor remembers the previous
 * frame and a decaying probability, so frames must arrive in order and a result depends on those
 * before it.
 */
#include "audio_toolkit/vad/earshot_vad.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace sonvera::audio_toolkit {

// Expects exactly frame_samples samples, which both callers see to. A non-finite sample is refused
// before the predictor runs, leaving its state untouched.
std::expected<float, VadError> EarshotVad::predict(std::span<const float> frame) {
    bool needs_clamp = false;
    for (float s : frame) {
        if (!std::isfinite(s))
            return std::unexpected("Earshot VAD input contained a non-finite sample");
        if (std::fabs(s) > 1.0f)
            needs_clamp = true;
    }
    // Copies only when a sample lies outside [-1, 1], the range the predictor expects; 1.2 becomes
    // 1.0.
    if (needs_clamp) {
        std::transform(frame.begin(), frame.end(), clamp_buffer_.begin(),
                       [](float s) { return std::clamp(s, -1.0f, 1.0f); });
        frame = clamp_buffer_;
    }
    return predict_speech(predictor_, frame);
}

std::expected<bool, VadError> EarshotVad::is_voice(std::span<const float> frame) {
    if (frame.size() != frame_samples)
        return std::unexpected(fmt::format("expected {} samples, got {}", frame_samples, frame.size()));
    auto probability = predict(frame);
    if (!probability)
        return std::unexpected(probability.error());
    return *probability >= threshold; // NaN compares false
}

VadFrameResult EarshotVad::push_frame(std::span<const float> frame) {
    auto voice = is_voice(frame);
    if (!voice)
        return std::unexpected(voice.error());
    if (!*voice)
        return std::optional<std::span<const float>>{};
    // Hands back the caller's samples, not the clamped copy, so the span lives as long as the
    // caller's buffer.
    return std::optional<std::span<const float>>{frame};
}

// 512 samples give two values, 300 are refused and none give an empty result. If a later frame
// fails, the values so far are dropped, but the predictor has already moved past those frames.
std::expected<std::vector<float>, VadError> EarshotVad::probabilities(std::span<const float> samples) {
    if (samples.size() % frame_samples != 0)
        return std::unexpected(
            fmt::format("expected whole {}-sample frames, got {} samples", frame_samples, samples.size()));
    std::vector<float> result;
    result.reserve(samples.size() / frame_samples);
    for (std::size_t at = 0; at < samples.size(); at += frame_samples) {
        auto probability = predict(samples.subspan(at, frame_samples));
        if (!probability)
            return std::unexpected(probability.error());
        result.push_back(*probability);
    }
    return result;
}

} // namespace sonvera::audio_toolkit
