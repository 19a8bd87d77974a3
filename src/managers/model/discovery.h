#pragma once

#include "managers/model/model_info.h"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace sonvera::models {

// "whisper-large_v3" -> "Whisper Large V3".
std::string title_case_model_name(std::string_view stem);

// Adds records for model files in the models folder that no record names yet: further quantisations of
// catalog models and custom GGUF or Whisper files. Fails only when the folder exists but cannot be listed.
std::expected<void, std::string> discover_custom_models(const std::filesystem::path & models_dir,
                                                        ModelMap & map);

// Adds records for GGUF files in the hub caches: catalog quantisations and models of known families.
void scan_hf_cache(std::span<const std::filesystem::path> roots, ModelMap & map);

} // namespace sonvera::models
