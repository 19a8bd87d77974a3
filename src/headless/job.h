#pragma once

#include "cli/cli_args.h"
#include "headless/job_services.h"

#include <ostream>

namespace sonvera::headless {

// Lists the devices, lists the models, transcribes the file, each when asked, in that order; results go
// to `out` and errors to `err`, as whole lines. Answers the exit status: 0, 2 for a bad input file or
// no model choice, 1 for every other failure.
int run_cli_job(JobServices & services, const cli::CliArgs & args, std::ostream & out, std::ostream & err);

// The job, then unloading the model and flushing both streams; answers the status to exit with.
int run_cli_mode(JobServices & services, const cli::CliArgs & args, std::ostream & out, std::ostream & err);

} // namespace sonvera::headless
