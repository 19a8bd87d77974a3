#pragma once

#include <desktop/app.h>

#include <memory>

namespace sonvera::app {

// Gives the logger's front-end target its way to the pages: each forwarded record becomes the event
// "log://log" to every window. Holds the application weakly, so records after its end are dropped.
void forward_log_to_pages(const std::shared_ptr<desktop::App> & app);

} // namespace sonvera::app
