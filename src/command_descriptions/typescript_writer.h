#pragma once

#include <string>

namespace sonvera::command_descriptions {

// The front end's bindings module (ui/src/bindings.ts) for the whole description table.
std::string write_typescript();

// snake_case to lowerCamelCase: provider_id -> providerId.
std::string camel_case(const std::string& snake);

}  // namespace sonvera::command_descriptions
