#pragma once

#include "managers/model/model_info.h"
#include "json/value.h"

#include <string>
#include <vector>

namespace sonvera::models {

// JSON forms: keys in declaration order, the source externally tagged ("Local" as a bare string),
// scores as the shortest text of the 32-bit value, null when not finite.
json::Value model_source_json(const ModelSource & source);
json::Value model_info_json(const ModelInfo & info);
std::string to_json_text(const ModelInfo & info);
std::string to_json_text(const std::vector<ModelInfo> & models);

} // namespace sonvera::models
