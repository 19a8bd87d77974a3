#include "cli/run.h"

namespace sonvera {

// Stands in until the desktop application is built: the interactive role starts nothing yet.
int run_application(const cli::CliArgs &) {
    return 0;
}

} // namespace sonvera
