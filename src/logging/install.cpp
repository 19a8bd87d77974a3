/*
 * Assembles the process's default logger from a console, a file and a front-end sink, and keeps
 * the last of these reachable for the window layer. Trouble with the log folder or file does not
 * stop the set-up; it is remembered and logged once the new logger is in place.
 */
#include "logging/install.h"

#include <spdlog/spdlog.h>

#include <unistd.h>

namespace sonvera::logging {
namespace {

std::shared_ptr<FrontEndSink> & installed_front_end() {
    static std::shared_ptr<FrontEndSink> sink;
    return sink;
}

} // namespace

void install_logging(ConsoleFilterBuild console, bool headless,
                     const std::expected<std::filesystem::path, std::string> & log_dir) {
    auto console_sink =
        std::make_shared<ConsoleSink>(headless ? STDERR_FILENO : STDOUT_FILENO, std::move(console.filter));
    std::string file_problem;
    std::shared_ptr<FileSink> file_sink;
    if (log_dir) {
        std::error_code ec;
        // The error code is not examined: if the folder could not be made, opening the file below
        // fails and is reported there.
        std::filesystem::create_directories(*log_dir, ec);
        const int lock_fd = claim_log_rotation(*log_dir);
        auto file = std::make_unique<LogFile>(*log_dir / log_file_name, lock_fd >= 0);
        if (!file->is_open())
            file_problem = "Could not open the log file " + (*log_dir / log_file_name).string();
        file_sink = std::make_shared<FileSink>(std::move(file), lock_fd);
    } else {
        file_problem = "No log folder: " + log_dir.error();
    }
    auto front_end = std::make_shared<FrontEndSink>();
    installed_front_end() = front_end;

    std::vector<spdlog::sink_ptr> sinks{console_sink};
    if (file_sink)
        sinks.push_back(file_sink);
    sinks.push_back(front_end);
    auto logger = std::make_shared<spdlog::logger>(app_log_target, sinks.begin(), sinks.end());
    // The logger passes every level on, so the console filter narrows the console's output without
    // thinning what the other sinks receive.
    logger->set_level(spdlog::level::trace);
    // Flushes after each record, so the latest lines are not left in a buffer if the process dies.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);

    // Both warnings wait until here so that they go through the new sinks; a file problem can
    // still be seen on the console.
    if (console.warning)
        logger->warn("{}", *console.warning);
    if (!file_problem.empty())
        logger->warn("{}", file_problem);
}

std::shared_ptr<FrontEndSink> front_end_sink() {
    return installed_front_end();
}

} // namespace sonvera::logging
