/*
 * Turns the microphone settings into a device id and opens the capture engine with it.
 * resolve_device picks the name and looks for its id in the cache, then in a fresh listing;
 * open_recorder takes that id, or none for the system default. When the result names a missing
 * microphone, forget_missing_microphone removes it from the settings, but only after an open has
 * succeeded. The cache is shared state under its own lock.
 */
#include "managers/audio/device_resolution.h"

#include "audio_toolkit/log.h"
#include "managers/audio/lid_state.h"

#include <chrono>

namespace sonvera::audio {
namespace {

using audio_toolkit::log_debug;
using audio_toolkit::log_warn;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

// The next resolve_device for a named microphone then has to list the devices again.
void DeviceCache::invalidate() {
    std::lock_guard guard(lock);
    entry.reset();
}

DeviceEnvironment default_device_environment() {
    return DeviceEnvironment{[] { return recorder::list_input_devices(); }, is_lid_closed, {}};
}

ResolvedDevice resolve_device(DeviceCache & cache, const settings::AppSettings & settings,
                              const DeviceEnvironment & env) {
    std::string wanted;
    std::optional<std::string> candidate;
    bool clamshell = false;
    if (settings.clamshell_microphone) {
        const auto start = Clock::now();
        // The lid is checked only when a microphone is set for it; an empty function counts as an
        // open lid.
        clamshell = env.lid_closed && env.lid_closed();
        log_debug(audio_target, "device resolve: clamshell_check={:.3f}ms (clamshell={})", ms_since(start),
                  clamshell);
        if (clamshell)
            wanted = *settings.clamshell_microphone;
    }
    if (!clamshell) {
        if (!settings.selected_microphone) {
            log_debug(audio_target, "device resolve: no mic configured -> system default");
            return {};
        }
        wanted = *settings.selected_microphone;
        // Set for the chosen microphone only. An absent lid-closed microphone is not reported as
        // missing, since forget_missing_microphone clears just selected_microphone.
        candidate = wanted;
    }
    {
        // The lock covers the lookup and not the listing below, so a slow listing does not hold up
        // other threads. Two threads may then both list, and the later one's entry stays.
        std::lock_guard guard(cache.lock);
        if (cache.entry && cache.entry->name == wanted) {
            log_debug(audio_target, "device resolve: cache hit for '{}'", wanted);
            // The cached id is not compared with the devices now present; from_cache tells the
            // caller that it may be stale.
            return ResolvedDevice{cache.entry->device_id, std::nullopt, true};
        }
    }
    const auto start = Clock::now();
    auto listing =
        env.list_devices
            ? env.list_devices()
            : std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>(std::unexpected(
                  recorder::RecorderError::bare(recorder::RecorderErrorKind::Backend, "no device listing")));
    if (!listing) {
        log_debug(audio_target, "Failed to list devices, using default: {}", listing.error().display());
        // A failed listing does not prove that the microphone is gone, so no missing name is given
        // and the setting survives.
        return {};
    }
    const recorder::InputDevice * found = nullptr;
    for (const auto & device : *listing) {
        // When several devices share a name, the first one listed wins.
        if (device.name == wanted) {
            found = &device;
            break;
        }
    }
    log_debug(audio_target, "device resolve: enumerate={:.3f}ms (found={})", ms_since(start),
              found != nullptr);
    if (found) {
        std::lock_guard guard(cache.lock);
        cache.entry = DeviceCacheEntry{wanted, found->id};
        return ResolvedDevice{found->id, std::nullopt, false};
    }
    return ResolvedDevice{std::nullopt, candidate, false};
}

std::expected<recorder::CaptureEngine, recorder::RecorderError>
open_recorder(const std::optional<std::string> & device_id, std::optional<std::uint16_t> channel,
              std::size_t frames_per_chunk, const DeviceEnvironment & env) {
    recorder::RecorderConfig config;
    config.frames_per_chunk = frames_per_chunk;
    config.device_id = device_id;
    config.sample_rate = 16000;
    config.channels =
        channel ? recorder::ChannelSelection::channel(*channel) : recorder::ChannelSelection::average();
    config.hold_headset = false;
    auto opened = recorder::CaptureEngine::open(config, env.engine);
    // Only a channel the device does not have is worth a second try; other errors go straight
    // back. The result of the averaging attempt is final.
    if (opened || opened.error().kind != recorder::RecorderErrorKind::InvalidChannel)
        return opened;
    log_warn(audio_target, "{}; averaging all input channels instead", opened.error().display());
    config.channels = recorder::ChannelSelection::average();
    return recorder::CaptureEngine::open(config, env.engine);
}

void forget_missing_microphone(const AudioAppHandle & app, const std::string & missing) {
    bool cleared = false;
    auto saved = app.update_settings([&](settings::AppSettings & s) {
        // Compared again inside the update, because the user may have picked another microphone
        // since the device was resolved; that choice must stay.
        if (s.selected_microphone && *s.selected_microphone == missing) {
            s.selected_microphone.reset();
            cleared = true;
        }
    });
    // `cleared` may already be true here, but nothing was saved, so the front end is not told.
    if (!saved) {
        log_warn(audio_target, "Failed to forget the missing microphone: {}", saved.error());
        return;
    }
    if (cleared)
        app.emit("settings-changed", R"({"setting":"selected_microphone","value":"Default"})");
}

} // namespace sonvera::audio
