#pragma once

// Readers for the committed golden files: 16-bit mono WAVs and raw little-endian f32 arrays.

#include <filesystem>
#include <string>
#include <vector>

namespace golden {

std::filesystem::path dir();
// Samples scaled to [-1, 1) as f32; fails the calling test on a file that is not 16-bit mono PCM.
std::vector<float> read_wav(const std::filesystem::path & path);
std::vector<float> read_f32(const std::filesystem::path & path);

} // namespace golden
