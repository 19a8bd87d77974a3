#pragma once
// The settings' detector switch drives the running audio recording manager through this adapter.

#include "commands/settings_table/vad_switch.h"
#include "managers/audio/recording_manager.h"

#include <memory>

namespace sonvera::app {

std::shared_ptr<commands::VadSwitchTarget>
audio_vad_switch(std::shared_ptr<audio::AudioRecordingManager> manager);

} // namespace sonvera::app
