#pragma once

// The converted real Whisper files in the model cache (scripts/fetch-models) and WAV input.

#include <string>
#include <vector>

namespace whisper_test {

// The cached file `name`; empty with `why` set when it is missing.
std::string cached_model(const std::string & name, std::string & why);

// 16-bit PCM mono 16 kHz WAV samples; empty with `why` set otherwise.
std::vector<float> read_wav(const std::string & path, std::string & why);

} // namespace whisper_test
