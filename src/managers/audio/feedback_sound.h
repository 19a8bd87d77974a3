#pragma once

// The start and stop sounds of a dictation: where their files are, and playing one on the chosen output
// device at the chosen volume.

#include "managers/audio/audio_app.h"

#include <filesystem>
#include <optional>

namespace sonvera::audio {

enum class FeedbackSound : std::uint8_t { Start = 0, Stop = 1 };

inline constexpr std::string_view feedback_target = "tarvo_app_lib::audio_feedback";

// The file for a theme's sound; whether it exists is left to playback.
std::optional<std::filesystem::path>
resolve_feedback_sound_path(const AudioAppHandle & app, settings::SoundTheme theme, FeedbackSound sound);
// Plays to the end on the calling thread.
std::expected<void, std::string> run_feedback_playback(const AudioAppHandle & app,
                                                       const std::filesystem::path & path);
// Plays on the calling thread; a failure is logged.
void start_feedback_sound(const AudioAppHandle & app, const std::filesystem::path & path);
// Plays on a thread of its own; nothing waits for it.
void spawn_feedback_playback(std::shared_ptr<const AudioAppHandle> app, std::filesystem::path path);

} // namespace sonvera::audio
