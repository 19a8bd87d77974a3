#pragma once

// A fresh worker that has loaded a model file: what the engine keeps, and what the load check of a new
// file asks of a worker of its own.

#include "engine_supervisor/engine_shared.h"
#include "engine_supervisor/worker_error.h"
#include "engine_supervisor/worker_process.h"
#include "worker_protocol/records.h"

#include <expected>
#include <string>

namespace sonvera::engine_supervisor {

struct LoadedWorker {
    WorkerProcess worker;
    worker_protocol::LoadedInfo info;
};

// Starts a worker (CPU-only for the CPU backend) and has it load the file within the load time bound.
std::expected<LoadedWorker, WorkerError> spawn_loaded_worker(EngineShared & shared, const std::string & path,
                                                             const worker_protocol::DeviceSelector & device,
                                                             worker_protocol::BackendKind backend);

} // namespace sonvera::engine_supervisor
