#pragma once

// The one .nemo archive of a checkpoint folder, opened: its configuration and its weights.

#include "model_convert/config_json.h"
#include "model_convert/families/sources.h"
#include "model_convert/nemo_archive.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

struct NemoSource {
    std::filesystem::path path;
    NemoArchive archive;
    JsonFile config; // model_config.yaml
    SharedCheckpoint weights;
};

// Refuses a folder with no .nemo file or with more than one.
std::expected<NemoSource, std::string> open_nemo_source(const std::filesystem::path & source_dir);

} // namespace sonvera::model_convert
