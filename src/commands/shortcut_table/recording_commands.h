#pragma once
// The capture of a new key combination with the key library while the settings page asks for one.

#include <hotkeys/recording.h>

#include <desktop/app.h>

#include <expected>
#include <memory>
#include <string>

namespace sonvera::commands {

inline constexpr const char * settings_window_label = "main";

// The hooks of a capture in this application; `window` receives the recorded keys.
hotkeys::RecordingHooks recording_hooks(desktop::App & app, std::shared_ptr<hotkeys::RecordingWindow> window);

// While Secure Event Input is on the key library hears nothing: the first refused capture of an episode
// raises the secure-input warning. True when the capture must be refused.
bool refuse_recording_under_secure_input(desktop::App & app);

std::expected<void, std::string> start_tarvo_keys_recording(desktop::App & app,
                                                            const std::string & binding_id);
std::expected<void, std::string> stop_tarvo_keys_recording(desktop::App & app);

} // namespace sonvera::commands
