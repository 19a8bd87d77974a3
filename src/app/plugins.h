#pragma once
// The framework plugins the application registers, with the page scripts they carry.

#include "app/context.h"

#include <desktop/app.h>

#include <vector>

namespace sonvera::app {

std::vector<desktop::Plugin> application_plugins(const DataLocation & location);

} // namespace sonvera::app
