#pragma once

#include "cli/cli_args.h"

namespace sonvera::headless {

// The headless role: builds the model manager and the batch path, runs the job and answers the status
// to exit with. Needs no display.
int run_headless(const cli::CliArgs & args);

} // namespace sonvera::headless
