#pragma once

// The audio manager's view of the running desktop application: its settings store, events and folders.

#include "managers/audio/audio_app.h"

#include <desktop/app.h>

#include <memory>

namespace sonvera::audio {

std::shared_ptr<const AudioAppHandle> desktop_audio_app(const std::shared_ptr<desktop::App> & app,
                                                        std::filesystem::path resource_dir,
                                                        std::filesystem::path app_data_dir);

} // namespace sonvera::audio
