#pragma once

#include "catalog/catalog.h"

#include <filesystem>
#include <optional>

namespace sonvera::models {

class ModelManager;

// The catalog's language detector file when it is on disk: in the hub cache first, then in the models
// folder as a regular file.
std::optional<std::filesystem::path> language_detector_path(const ModelManager & manager);
std::optional<std::filesystem::path> language_detector_path(const ModelManager & manager,
                                                            const catalog::LanguageDetectorSpec & detector);

} // namespace sonvera::models
