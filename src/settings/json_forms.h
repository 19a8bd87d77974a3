#pragma once

#include "settings/records.h"
#include "json/error.h"
#include "json/value.h"

#include <expected>
#include <string>
#include <vector>

namespace sonvera::settings {

// The stored form: all 66 keys, every object's members in ascending byte order, API keys as empty
// strings, the volume widened to 64 bits, non-finite floats as null.
json::Value to_json_value(const AppSettings & settings);

// The answer form: compact text, members in declaration order, the volume printed from the 32-bit float,
// API keys in full.
std::expected<std::string, json::Error> write_json(const AppSettings & settings);

// {"id", "name", "description", "default_binding", "current_binding"}, in that order.
json::Value binding_to_json(const ShortcutBinding & binding);

json::Value strings_to_json_array(const std::vector<std::string> & strings);

// "AppSettings { ... }" with every field; non-empty API keys shown as "[REDACTED]".
std::string debug_text(const AppSettings & settings);

// Sorts the members of every object inside the value by ascending byte order of their names.
void sort_members(json::Value & value);

} // namespace sonvera::settings
