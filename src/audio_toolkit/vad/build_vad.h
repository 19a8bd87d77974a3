#pragma once

#include "audio_toolkit/vad/voice_activity_detector.h"
#include "settings/enums.h"

#include <functional>
#include <memory>

namespace sonvera::audio_toolkit {

using VadBackend = settings::VadBackend;

using VadBackendResult = std::expected<std::unique_ptr<VoiceActivityDetector>, VadError>;

// What building a backend needs of the application. The Silero detector lives with the speech library;
// its binding supplies the factory (which resolves the model resource and opens the session).
struct VadEnvironment {
    std::function<VadBackendResult()> make_silero;
};

VadBackendResult build_vad_backend(VadBackend backend, const VadEnvironment & environment);

// The detector lent to each recording's capture sink, with its two hangover choices (450 ms, 1650 ms).
struct CaptureVad {
    std::unique_ptr<VoiceActivityDetector> vad;
    std::size_t short_hangover_frames = 0;
    std::size_t long_hangover_frames = 0;
};

std::expected<CaptureVad, VadError> build_capture_vad(VadBackend backend, const VadEnvironment & environment);

} // namespace sonvera::audio_toolkit
