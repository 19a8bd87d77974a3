#pragma once

namespace sonvera::app {

// The interactive application: builds the framework from the compiled context, registers the plugins,
// the command table and the typed events, creates the main window and runs the event loop.
int run(int argc, char ** argv);

} // namespace sonvera::app
