#pragma once

// Safetensors checkpoints: one file (an 8-byte header length, a JSON header, the data), or a sharded set
// named by `model.safetensors.index.json`. Every offset, shape and length is checked against the others
// and against the file before anything is read.

#include "model_convert/checkpoint.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace sonvera::model_convert {

// The most header bytes a file may declare, and what its value tree may take in memory; real headers are
// well below a megabyte.
inline constexpr std::uint64_t max_safetensors_header = 16ull << 20;
inline constexpr std::uint64_t max_safetensors_header_tree = 64ull << 20;

std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors(const std::filesystem::path & file);

// The shards an index names, read from the index's folder; a shard named by anything but a plain file
// name in that folder is refused.
std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors_index(const std::filesystem::path & index);

// `dir/<stem>.safetensors` when it exists, else `dir/<stem>.safetensors.index.json`.
std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors_in(const std::filesystem::path & dir, std::string_view stem = "model");

} // namespace sonvera::model_convert
