#pragma once

#include "cli/cli_args.h"

namespace sonvera {

// The interactive desktop application: builds it from the parsed command line and runs its event loop.
// Returns the process's exit status when the application quits.
int run_application(const cli::CliArgs & args);

} // namespace sonvera
