#pragma once
// A reader for the YAML that NeMo writes as model_config.yaml (PyYAML's block style): block mappings,
// block sequences (indented or not), plain, single- and double-quoted scalars folded over lines, and the
// empty flow collections [] and {}. Anchors, tags, block scalars and other flow collections are refused.
// Scalars are typed as YAML 1.1 does: null, booleans, integers and floats; quoted ones stay text.

#include "json/value.h"

#include <expected>
#include <string>
#include <string_view>

namespace sonvera::model_convert {

std::expected<json::Value, std::string> read_yaml_subset(std::string_view text);

} // namespace sonvera::model_convert
