#pragma once

// Which input device a stream opens: the lid-closed microphone, the chosen one by name through a
// one-entry cache, or the system default; and opening the engine with a channel fallback.

#include "managers/audio/audio_app.h"

#include <recorder/recorder.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace sonvera::audio {

struct DeviceCacheEntry {
    std::string name;
    std::string device_id;
};

struct DeviceCache {
    std::mutex lock;
    std::optional<DeviceCacheEntry> entry;

    void invalidate();
};

struct ResolvedDevice {
    std::optional<std::string> device_id; // none: the system default
    std::optional<std::string> missing_microphone;
    bool from_cache = false;
};

// How resolution reaches the platform; tests put fakes here.
struct DeviceEnvironment {
    std::function<std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>()> list_devices;
    std::function<bool()> lid_closed;
    recorder::EngineEnvironment engine;
};

DeviceEnvironment default_device_environment();

ResolvedDevice resolve_device(DeviceCache & cache, const settings::AppSettings & settings,
                              const DeviceEnvironment & env);

std::expected<recorder::CaptureEngine, recorder::RecorderError>
open_recorder(const std::optional<std::string> & device_id, std::optional<std::uint16_t> channel,
              std::size_t frames_per_chunk, const DeviceEnvironment & env);

// After a successful open: clears `selected_microphone` when it still names the missing device and tells
// the front end.
void forget_missing_microphone(const AudioAppHandle & app, const std::string & missing);

} // namespace sonvera::audio
