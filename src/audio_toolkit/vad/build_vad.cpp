/*
 * Builds the voice detector for captures: the chosen backend, wrapped in a DebouncedVad that gates
 * its verdicts. An error from either stage goes back to the caller as it came. The frame size then
 * turns two fixed durations into the hangover frame counts returned beside the detector.
 */
#include "audio_toolkit/vad/build_vad.h"

#include "audio_toolkit/log.h"
#include "audio_toolkit/vad/debounced_vad.h"
#include "audio_toolkit/vad/earshot_vad.h"

namespace sonvera::audio_toolkit {
namespace {

// Milliseconds times 16000 samples per second: 450 × 16000 = 7,200,000.
constexpr std::size_t short_hangover_ms_times_rate = 7'200'000; // 450 ms
constexpr std::size_t long_hangover_ms_times_rate = 26'400'000; // 1650 ms

} // namespace

VadBackendResult build_vad_backend(VadBackend backend, const VadEnvironment & environment) {
    if (backend == VadBackend::earshot)
        return std::make_unique<EarshotVad>();
    // Calling an empty std::function would throw, so a missing factory is reported as an error
    // value instead.
    if (!environment.make_silero)
        return std::unexpected("Failed to create SileroVad: the speech library's detector is not available");
    return environment.make_silero();
}

std::expected<CaptureVad, VadError> build_capture_vad(VadBackend backend,
                                                      const VadEnvironment & environment) {
    auto inner = build_vad_backend(backend, environment);
    if (!inner)
        return std::unexpected(inner.error());
    auto debounced = DebouncedVad::create(std::move(*inner));
    if (!debounced)
        return std::unexpected(debounced.error());
    const std::size_t frame_size = debounced->frame_size();
    log_info("tarvo_app_lib::managers::audio", "Initialized {} VAD backend ({} samples/frame)",
             backend == VadBackend::silero ? "Silero" : "Earshot", frame_size);
    // With 256-sample frames the counts are 29 and 104, from 28.125 and 103.125 rounded up. The
    // size was read earlier because `debounced` is moved from here.
    return CaptureVad{std::make_unique<DebouncedVad>(std::move(*debounced)),
                      frames_for(short_hangover_ms_times_rate, frame_size),
                      frames_for(long_hangover_ms_times_rate, frame_size)};
}

} // namespace sonvera::audio_toolkit
