#pragma once

// Cohere ASR (conformer encoder, transformer decoder) from a transformers checkpoint folder.

#include "model_convert/file_type.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

std::expected<GgufBuilder, std::string> build_cohere(const std::filesystem::path & source_dir,
                                                     FileType file_type);

} // namespace sonvera::model_convert
