/*
 * Plays short start and stop sounds through PulseAudio's blocking simple interface. A path is
 * resolved from the theme first; playback then reads the settings, picks the output, loads the WAV
 * file, scales it and waits until it has been heard. run_feedback_playback returns errors,
 * start_feedback_sound logs them, and spawn_feedback_playback does the same on a thread of its
 * own.
 */
#include "managers/audio/feedback_sound.h"

#include "audio_toolkit/log.h"
#include "managers/audio/output_devices.h"
#include "managers/audio/wav_file.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <fmt/format.h>

#include <memory>
#include <thread>

namespace sonvera::audio {
namespace {

using audio_toolkit::log_at;
using audio_toolkit::log_debug;
using audio_toolkit::log_warn;

// Lets unique_ptr free the stream on each return path, including failed writes and drains; it is
// not called for a null stream.
struct SimpleCloser {
    void operator()(pa_simple * stream) const { pa_simple_free(stream); }
};

// The sink to play on: none for the server's default output.
std::expected<std::optional<std::string>, std::string>
choose_sink(const std::optional<std::string> & wanted) {
    if (!wanted || *wanted == "Default") {
        log_debug(feedback_target, "Using default device");
        return std::nullopt;
    }
    // A failed listing fails the playback, whereas a name that is not in the list falls back to
    // the default output.
    auto devices = list_output_devices();
    if (!devices)
        return std::unexpected(devices.error());
    for (const auto & device : *devices)
        if (device.name && *device.name == *wanted)
            return device.sink;
    log_warn(feedback_target, "Device '{}' not found, using default device", *wanted);
    return std::nullopt;
}

} // namespace

// Gives none when the folder is unknown, rather than a path relative to the working directory. The
// file's existence is not checked here; a missing one shows up when it is read. Theme pop with the
// start sound gives "resources/pop_start.wav" under the resource folder.
std::optional<std::filesystem::path>
resolve_feedback_sound_path(const AudioAppHandle & app, settings::SoundTheme theme, FeedbackSound sound) {
    const bool start = sound == FeedbackSound::Start;
    if (theme == settings::SoundTheme::custom) {
        const auto data = app.app_data_dir();
        if (data.empty())
            return std::nullopt;
        return data / (start ? "custom_start.wav" : "custom_stop.wav");
    }
    const auto resources = app.resource_dir();
    if (resources.empty())
        return std::nullopt;
    const std::string_view name = theme == settings::SoundTheme::pop ? "pop" : "marimba";
    return resources /
           (start ? fmt::format("resources/{}_start.wav", name) : fmt::format("resources/{}_stop.wav", name));
}

std::expected<void, std::string> run_feedback_playback(const AudioAppHandle & app,
                                                       const std::filesystem::path & path) {
    // Read for each playback, so a new output device or volume applies from the next sound on.
    const auto settings = app.get_settings();
    auto sink = choose_sink(settings.selected_output_device);
    // Two layers: the outer one holds an error, the inner one is empty for the default output.
    if (!sink)
        return std::unexpected(sink.error());
    auto sound = read_wav_file(path);
    if (!sound)
        return std::unexpected(sound.error());
    const float volume = settings.audio_feedback_volume;
    // Volume 0.5 turns a sample of 0.8 into 0.4; at exactly 1 the samples stay as read.
    if (volume != 1.0f)
        for (float & s : sound->samples)
            s *= volume;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sound->sample_rate, static_cast<std::uint8_t>(sound->channels)};
    // Refuses a zero rate or zero channels, among others, before a connection is tried.
    if (!pa_sample_spec_valid(&spec))
        return std::unexpected(
            fmt::format("unsupported sound format: {} Hz, {} channels", sound->sample_rate, sound->channels));
    int error = 0;
    // A null sink name asks the server for its default; otherwise the pointer refers into `sink`,
    // which outlives the call.
    std::unique_ptr<pa_simple, SimpleCloser> stream(
        pa_simple_new(nullptr, "Sonvera", PA_STREAM_PLAYBACK, *sink ? (*sink)->c_str() : nullptr,
                      "Feedback sound", &spec, nullptr, nullptr, &error));
    if (!stream)
        return std::unexpected(fmt::format("cannot open the output device: {}", pa_strerror(error)));
    // The length is in bytes: 1,000 samples are 4,000 bytes. A sound without samples skips the
    // write.
    if (!sound->samples.empty() && pa_simple_write(stream.get(), sound->samples.data(),
                                                   sound->samples.size() * sizeof(float), &error) < 0)
        return std::unexpected(fmt::format("playback failed: {}", pa_strerror(error)));
    // The write returns once the data is buffered; without the drain, freeing the stream would cut
    // off the end of the sound.
    if (pa_simple_drain(stream.get(), &error) < 0)
        return std::unexpected(fmt::format("playback failed: {}", pa_strerror(error)));
    return {};
}

// Blocks until the sound has finished or failed.
void start_feedback_sound(const AudioAppHandle & app, const std::filesystem::path & path) {
    if (auto played = run_feedback_playback(app, path); !played)
        log_at(spdlog::level::err, feedback_target, "Failed to play sound '{}': {}", path.string(),
               played.error());
}

void spawn_feedback_playback(std::shared_ptr<const AudioAppHandle> app, std::filesystem::path path) {
    // The thread is never joined, so it owns the path and a share of the handle; the caller may
    // drop both at once.
    std::thread([app = std::move(app), path = std::move(path)] {
        start_feedback_sound(*app, path);
    }).detach();
}

} // namespace sonvera::audio
