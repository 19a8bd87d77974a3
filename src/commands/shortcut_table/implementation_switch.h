#pragma once
// Switching the keyboard implementation while the application runs.

#include "json/value.h"

#include <desktop/app.h>

#include <expected>
#include <string>
#include <vector>

namespace sonvera::commands {

struct ImplementationChangeResult {
    bool success = true;
    std::vector<std::string> reset_bindings; // bindings put back to their defaults, in visiting order
};
json::Value to_json(const ImplementationChangeResult & result);

std::expected<ImplementationChangeResult, std::string>
change_keyboard_implementation_setting(desktop::App & app, const std::string & implementation);
// "tarvo_keys" or "os_shortcuts".
std::expected<std::string, std::string> get_keyboard_implementation(desktop::App & app);

} // namespace sonvera::commands
