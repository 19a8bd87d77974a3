/*
 * Tests a model file by loading it on the CPU in a worker of its own, which is shut down after a
 * successful load. The EngineShared is local to the call, so the running engine's published model
 * and GPU flag stay untouched.
 */
#include "engine_supervisor/model_check.h"

#include "engine_supervisor/loaded_worker.h"

namespace sonvera::engine_supervisor {

std::expected<worker_protocol::LoadedInfo, std::string> check_model_loads(const EngineConfig & config,
                                                                          const std::string & path) {
    EngineShared shared;
    shared.identity = config.identity;
    shared.launch = config.launch;
    shared.timings = config.timings;
    shared.gpu_capable = false;
    auto loaded = spawn_loaded_worker(shared, path, {}, worker_protocol::BackendKind::Cpu);
    if (!loaded)
        return std::unexpected(to_string(loaded.error()));
    loaded->worker.shutdown();
    return std::move(loaded->info);
}

std::function<std::expected<void, std::string>(const std::filesystem::path &)>
model_load_check(EngineConfig config) {
    // The closure owns its copy of the configuration, so it can outlive the caller; every call
    // starts a new worker.
    return
        [config = std::move(config)](const std::filesystem::path & path) -> std::expected<void, std::string> {
            auto loaded = check_model_loads(config, path.string());
            if (!loaded)
                return std::unexpected(std::move(loaded.error()));
            return {};
        };
}

} // namespace sonvera::engine_supervisor
