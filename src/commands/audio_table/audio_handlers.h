#pragma once
// Handlers of the audio commands: microphones, channels and output devices, the microphone mode and the
// test sounds. They reach the audio::AudioRecordingManager and the settings::SettingsEnvironment through
// the managed state.

#include "commands/table/command_table.h"

namespace sonvera::commands {

void install_audio_commands(CommandTable & table);

} // namespace sonvera::commands
