#pragma once

// The test recordings: the 16-bit samples of a mono WAV file's data chunk as floats in [-1, 1).

#include <string>
#include <vector>

namespace test_support {

// Empty when the file does not read or has no data chunk.
std::vector<float> read_wav(const std::string & path);

} // namespace test_support
