#pragma once

#include "json/value.h"

#include <optional>
#include <string_view>

namespace sonvera::settings {

// What can still be read of a damaged store file: the longest start of it that, closed after a
// complete member of the top object or of an object inside it, reads as a JSON object. A file cut
// short or overwritten with NUL bytes gives its members up to the damage; a member whose value was
// damaged is left out whole. None when not one member survives.
std::optional<json::Value> salvage_json_object(std::string_view text);

} // namespace sonvera::settings
