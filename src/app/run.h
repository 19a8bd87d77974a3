#pragma once

#include "cli/cli_args.h"

namespace sonvera::app {

// The interactive application: builds the framework from the compiled context, registers the plugins,
// the command table and the typed events, hands a second launch to the running instance, and runs the
// event loop with the set-up step. `argv` is the whole command line a second launch forwards.
int run(const cli::CliArgs & args, int argc, char ** argv);

} // namespace sonvera::app
