#pragma once

#include "settings/records.h"
#include "json/error.h"
#include "json/value.h"

#include <expected>
#include <optional>
#include <string>

namespace sonvera::settings {

// Reads a record from an object (members by name, in ascending byte order, unknown ones skipped) or from
// an array (element i is field i). Missing fields take their own defaults; the first error ends the read.
std::expected<AppSettings, json::Error> deserialize_settings(const json::Value & value);

std::expected<ShortcutBinding, json::Error> deserialize_binding(const json::Value & value);
std::expected<PostProcessProvider, json::Error> deserialize_provider(const json::Value & value);
std::expected<LLMPrompt, json::Error> deserialize_prompt(const json::Value & value);

// Null, a string, or any number (a device index of older releases, read as absent).
std::expected<std::optional<std::string>, json::Error>
transcribe_gpu_device_from_json(const json::Value & value);

} // namespace sonvera::settings
