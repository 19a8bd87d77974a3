#pragma once
// The application's own worker as the download load check runs it: the sonvera executable of this build.

#include "engine_supervisor/model_check.h"

namespace sonvera::models::testing {

inline engine_supervisor::EngineConfig application_worker() {
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    return config;
}

} // namespace sonvera::models::testing
