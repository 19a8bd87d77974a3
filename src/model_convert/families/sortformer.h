#pragma once

// The Sortformer diarizer's keys and tensors, shared by its own file and by a Parakeet file it is
// embedded in.

#include "model_convert/config_json.h"
#include "model_convert/families/sources.h"
#include "model_convert/gguf_builder.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sonvera::model_convert {

// The stt.sortformer.* keys from a SortformerEncLabelModel configuration, and the front end's keys when
// `frontend` (a host model's front end serves an embedded diarizer).
std::expected<void, std::string> write_sortformer_keys(GgufBuilder & builder, const JsonFile & config,
                                                       bool frontend);
std::expected<GgufBuilder, std::string> build_sortformer(const std::filesystem::path & source_dir,
                                                         FileType file_type);

// A copy of the model file `host` (a Parakeet file, whose front end serves both) with the diarizer of the
// .nemo archive in `source_dir` embedded: its keys, "stt.parakeet.diarizer.embedded" and
// "stt.parakeet.diarizer.tensor_prefix", and its tensors under `prefix`, stored by `file_type`.
std::expected<GgufBuilder, std::string> build_sortformer_into(const std::filesystem::path & source_dir,
                                                              const std::filesystem::path & host,
                                                              FileType file_type,
                                                              std::string_view prefix = "sortformer.");

// The diarizer's tensors under our names, each prefixed with `prefix`.
std::expected<void, std::string>
add_sortformer_tensors(GgufBuilder & builder, const SharedCheckpoint & weights, std::string_view prefix);

} // namespace sonvera::model_convert
