#pragma once

// A pickled configuration (a .ckpt's training config: dicts with text keys, lists, numbers, texts) as a
// JSON value tree, so that the typed member reads of config_json.h serve it as they serve the JSON files.

#include "model_convert/pickle_value.h"
#include "json/value.h"

#include <expected>
#include <string>

namespace sonvera::model_convert {

// Refuses anything else a pickle may hold (tensors, bytes, globals, a dict key that is not a text).
std::expected<json::Value, std::string> pickle_to_json(const PickleValue & value);

} // namespace sonvera::model_convert
