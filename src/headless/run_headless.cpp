#include "headless/run_headless.h"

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
    AppJobServices services(std::shared_ptr<models::ModelManager>(std::move(*manager)), app,
                            make_unavailable_transcriber());
    return run_cli_mode(services, args, std::cout, std::cerr);
}

} // namespace sonvera::headless
