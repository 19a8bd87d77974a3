#pragma once

// An existing model file's keys and tensors, put into a builder unchanged: the keys with their types,
// the tensors as their stored bytes (read when the new file is written). For a model extended with
// another model's parts, as a Parakeet file with an embedded diarizer.

#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>

namespace sonvera::model_convert {

// The file's "general.architecture", or an error when it is no model file we can copy.
std::expected<std::string, std::string> gguf_architecture(const std::filesystem::path & path);

// Every key but "general.architecture" (the caller sets it first, as the file had it), then every tensor,
// in the file's order. Keys of types our files do not use are refused.
std::expected<void, std::string> copy_gguf_into(const std::filesystem::path & path, GgufBuilder & builder);

} // namespace sonvera::model_convert
