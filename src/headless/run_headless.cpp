/*
 * Assembles the headless job from its parts and returns its exit status: the model manager must
 * exist before the batch path, which is built on it, and both then feed the services through which
 * run_cli_mode does the work.
 */
#include "headless/run_headless.h"

#include "engine_supervisor/model_check.h"
#include "headless/app_services.h"
#include "headless/job.h"

#include <spdlog/spdlog.h>

#include <iostream>

namespace sonvera::headless {

int run_headless(const cli::CliArgs & args) {
    auto app = make_headless_model_app();
    auto manager = models::ModelManager::create(app);
    if (!manager) {
        spdlog::error("Failed to initialize model manager: {}", manager.error());
        std::cerr << "Failed to initialize model manager: " << manager.error() << '\n';
        return 1;
    }
    // Shared from here on, because the batch path and the job services are both given the manager.
    std::shared_ptr<models::ModelManager> models(std::move(*manager));
    auto batch = make_batch_path(models, app);
    if (!batch) {
        spdlog::error("Failed to initialize transcription manager: {}", batch.error());
        std::cerr << "Failed to initialize transcription manager: " << batch.error() << '\n';
        return 1;
    }
    batch->manager->log_compute_devices();
    AppJobServices services(models, app, batch->list_devices, make_manager_transcriber(batch->manager),
                            engine_supervisor::model_load_check({}));
    return run_cli_mode(services, args, std::cout, std::cerr);
}

} // namespace sonvera::headless
