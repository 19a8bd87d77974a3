/*
 * Adapts the speech library's streaming session to the detector interface. push_frame asks
 * is_voice, which thresholds the single value from probabilities, where the samples are fed and
 * the results read. All three share one session, and errors pass up unchanged.
 */
#include "library_silero.h"

#include <string>

namespace vad_gate_test {

using sonvera::audio_toolkit::VadError;

// A constructor cannot return an error, so a failure leaves the frame size at 0 or the session
// null, and probabilities reports it on first use.
LibrarySilero::LibrarySilero(murmex_model * model) {
    murmex_vad_info info;
    murmex_vad_info_init(&info);
    if (murmex_vad_get_info(model, &info) == MURMEX_STATUS_OK) {
        frame_samples_ = static_cast<std::size_t>(info.frame_samples);
    }
    murmex_vad_session_params params;
    murmex_vad_session_params_init(&params);
    params.n_threads = 1;
    murmex_vad_session_init(model, &params, &session_);
}

LibrarySilero::~LibrarySilero() {
    murmex_vad_session_free(session_);
}

std::expected<std::vector<float>, VadError> LibrarySilero::probabilities(std::span<const float> samples) {
    if (session_ == nullptr || frame_samples_ == 0 || samples.size() % frame_samples_ != 0) {
        return std::unexpected("expected whole frames");
    }
    const murmex_status status =
        murmex_vad_stream_feed(session_, samples.data(), static_cast<int>(samples.size()));
    if (status != MURMEX_STATUS_OK) {
        return std::unexpected(std::string("vad stream feed: ") + murmex_status_string(status));
    }
    murmex_vad_result result;
    murmex_vad_result_init(&result);
    murmex_vad_get_result(session_, &result);
    const float * probs = murmex_vad_probs(session_);
    // A null pointer gives an empty vector, which the size check below turns into an error.
    std::vector<float> out(probs, probs + (probs != nullptr ? result.n_probs : 0));
    if (out.size() != samples.size() / frame_samples_) {
        return std::unexpected("probabilities for a different number of frames");
    }
    return out;
}

std::expected<bool, VadError> LibrarySilero::is_voice(std::span<const float> frame) {
    if (frame.size() != frame_samples_) {
        return std::unexpected("expected one frame");
    }
    auto probs = probabilities(frame);
    if (!probs) {
        return std::unexpected(probs.error());
    }
    // Index 0 exists: probabilities rejects a zero frame size, and one whole frame must give
    // exactly one value.
    return (*probs)[0] > threshold;
}

sonvera::audio_toolkit::VadFrameResult LibrarySilero::push_frame(std::span<const float> frame) {
    auto voice = is_voice(frame);
    if (!voice) {
        return std::unexpected(voice.error());
    }
    // No voice is a success holding nullopt, distinct from an error.
    return *voice ? std::optional<std::span<const float>>(frame) : std::nullopt;
}

} // namespace vad_gate_test
