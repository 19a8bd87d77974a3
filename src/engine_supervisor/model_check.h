#pragma once

// Whether a model file loads: a worker of its own loads it on the CPU, exactly as the engine would, and
// stops again. The engine's own worker and its model are not touched.

#include "engine_supervisor/engine_supervisor.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace sonvera::engine_supervisor {

// Blocks for the load (up to the load time bound): run it off the main thread. The error is the
// worker's own text, which carries the speech library's reason.
std::expected<worker_protocol::LoadedInfo, std::string> check_model_loads(const EngineConfig & config,
                                                                          const std::string & path);

// check_model_loads over `config` as a plain check of a path, for those who only need to know.
std::function<std::expected<void, std::string>(const std::filesystem::path &)>
model_load_check(EngineConfig config);

} // namespace sonvera::engine_supervisor
