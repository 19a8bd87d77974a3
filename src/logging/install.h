#pragma once

#include "logging/console_filter.h"
#include "logging/sinks.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace sonvera::logging {

inline constexpr const char * app_log_target = "tarvo_app_lib";
inline constexpr const char * log_file_name = "sonvera.log";

// Makes the process's default logger ("tarvo_app_lib", every level) with exactly three targets: the
// console (standard error for a headless job, else standard output), the file "sonvera.log" in
// `log_dir` (created when missing) and the front end. Call before anything else logs: every target's
// logger copies the default logger's sinks when it is first used. Logs the filter's warning, if any.
void install_logging(ConsoleFilterBuild console, bool headless,
                     const std::expected<std::filesystem::path, std::string> & log_dir);

// The front-end target of the installed logger, for the window layer to give its emitter; null before
// install_logging.
std::shared_ptr<FrontEndSink> front_end_sink();

} // namespace sonvera::logging
