#include "app/run.h"
#include "cli/parse.h"
#include "convert_child/child_arguments.h"
#include "convert_child/convert_worker.h"
#include "data_location/data_location.h"
#include "engine_supervisor/log.h"
#include "headless/run_headless.h"
#include "logging/install.h"
#include "worker/worker.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

namespace {

void write_text(std::FILE * stream, const std::string & text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char ** argv) {
    // Only the first argument selects a worker role, before anything is parsed.
    if (argc > 1 && std::string_view(argv[1]) == "--transcribe-worker")
        return sonvera::worker::run_transcribe_worker(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == sonvera::convert_child::convert_worker_switch)
        return sonvera::convert_child::run_convert_worker(argc, argv);

    const auto parsed = sonvera::cli::parse_command_line(std::span<const char * const>(argv + 1, argc - 1));
    if (const auto * help = std::get_if<sonvera::cli::HelpRequested>(&parsed)) {
        write_text(stdout, help->text);
        return 0;
    }
    if (const auto * error = std::get_if<sonvera::cli::ParseError>(&parsed)) {
        write_text(stderr, error->text);
        return 2;
    }
    const auto & args = std::get<sonvera::cli::CliArgs>(parsed);
    const bool headless = sonvera::cli::headless_job_requested(args);

    sonvera::data_location::record_startup_hf_home();
    sonvera::data_location::detect_portable_mode();
    auto console = sonvera::logging::build_console_filter();
    // A job's console carries its own diagnostics; what the worker says stays in the log file, unless
    // the user chose the console's levels.
    if (headless && !std::getenv(sonvera::logging::log_filter_variable))
        console.filter = sonvera::logging::with_target_limit(
            std::move(console.filter), sonvera::engine_supervisor::worker_output_target, spdlog::level::warn);
    sonvera::logging::install_logging(std::move(console), headless, sonvera::data_location::resolve_log_dir());

    const int status = headless ? sonvera::headless::run_headless(args) : sonvera::app::run(args, argc, argv);
    spdlog::default_logger()->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads of the managers may still run; leave without running static destructors under them.
    std::_Exit(status);
}
