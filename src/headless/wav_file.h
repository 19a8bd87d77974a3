#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::headless {

enum class SampleFormat { Int, Float };

struct WavSpec {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    SampleFormat sample_format = SampleFormat::Int;
    std::uint64_t data_offset = 0; // where the samples begin
    std::uint64_t data_size = 0;   // bytes of samples the header declares
};

// The data size a writer that streams (and cannot seek back) puts in the header.
inline constexpr std::uint64_t unknown_data_size = 0xFFFFFFFF;

std::string_view sample_format_name(SampleFormat format);

// The header of a RIFF/WAVE file, or why the file cannot be opened or is not one.
std::expected<WavSpec, std::string> read_wav_header(const std::filesystem::path & path);

// Every sample of a 16-bit mono file as a float (divided by 32767), or why it cannot be read; the
// data of an open-sized header runs to the end of the file. Files longer than the application takes
// are refused before they are read.
std::expected<std::vector<float>, std::string> read_wav_samples(const std::filesystem::path & path,
                                                                const WavSpec & spec);

} // namespace sonvera::headless
