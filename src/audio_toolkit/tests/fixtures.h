#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::audio_toolkit::testing {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir & operator=(const TempDir &) = delete;
    const std::filesystem::path & path() const { return path_; }
    std::filesystem::path operator/(const std::string & name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a program with a fixed argv (no shell), its output discarded; true when it exits with 0.
bool run_program(const std::vector<std::string> & argv);

// Raw little-endian 32-bit float samples.
std::vector<float> read_f32(const std::filesystem::path & path);
void write_f32(const std::filesystem::path & path, const std::vector<float> & samples);

// `text` spoken by espeak-ng, as 16 kHz mono floats.
std::vector<float> speech_16k(const TempDir & dir, const std::string & text);

} // namespace sonvera::audio_toolkit::testing
