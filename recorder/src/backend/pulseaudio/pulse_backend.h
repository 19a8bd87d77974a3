#pragma once

// The PulseAudio input back end. Sources are the input devices; a source's name is its stable id
// ("pulseaudio:<name>") and its description the display name. Streams always ask the server for 32-bit
// float at the source's own rate and channel count, so the engine's resampler does any rate change.

#include "backend/headset/headset_hold.h"
#include "backend/pulseaudio/connection.h"
#include "recorder/backend.h"

#include <memory>
#include <mutex>

namespace recorder {

inline constexpr std::string_view pulse_backend_name = "PulseAudio";
inline constexpr std::string_view pulse_id_word = "pulseaudio";

class PulseBackend final : public InputBackend {
public:
    std::string_view name() const override { return pulse_backend_name; }
    std::expected<std::vector<InputDevice>, BackendError> list_input_devices() override;
    std::expected<std::unique_ptr<ResolvedInput>, BackendError>
    open_device(const std::optional<std::string> & id) override;
    std::expected<std::unique_ptr<DeviceWatch>, BackendError>
    watch_devices(DeviceNoticeCallback callback) override;

    // The live connection; a dead one is replaced, so a server that came back is found again.
    std::expected<std::shared_ptr<PulseConnection>, BackendError> connection();

private:
    std::mutex lock_;
    std::shared_ptr<PulseConnection> current_;
};

// A running record stream on one source.
std::expected<std::unique_ptr<InputStream>, BackendError>
start_pulse_stream(std::shared_ptr<PulseConnection> connection, const SourceFacts & source, DataCallback data,
                   ErrorCallback error, HeadsetHold hold);

std::shared_ptr<CardProfiles> pulse_card_profiles(std::shared_ptr<PulseConnection> connection);

std::expected<std::unique_ptr<DeviceWatch>, BackendError> start_pulse_watch(DeviceNoticeCallback callback);

} // namespace recorder
