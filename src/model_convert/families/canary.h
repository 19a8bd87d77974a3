#pragma once

// Canary (FastConformer encoder, prompted transformer decoder) from the one NeMo EncDecMultiTaskModel
// archive of a checkpoint folder, as NVIDIA publishes it.

#include "model_convert/file_type.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

std::expected<GgufBuilder, std::string> build_canary(const std::filesystem::path & source_dir,
                                                     FileType file_type);

} // namespace sonvera::model_convert
