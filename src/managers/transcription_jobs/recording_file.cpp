/*
 * Walks the chunks of a WAV file until it reaches the sample data and returns that as floats.
 * After the 12-byte RIFF header comes a loop over 8-byte chunk headers: the format chunk is
 * remembered, unknown chunks are skipped, and the data chunk ends the walk, so the format has to
 * come before the data. The data size is only a claim and is checked against the real file size
 * before memory is reserved for it.
 */
#include "managers/transcription_jobs/recording_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace sonvera::transcription_jobs {
namespace {

// WAV numbers are little-endian: the bytes 80 3E 00 00 give 0x3E80, which is 16000. Going through
// uint8_t keeps a signed char of 0x80 or more from extending its sign over the higher bits.
std::uint32_t u32_at(const char * bytes) {
    return std::uint32_t(std::uint8_t(bytes[0])) | std::uint32_t(std::uint8_t(bytes[1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[2])) << 16 | std::uint32_t(std::uint8_t(bytes[3])) << 24;
}
std::uint16_t u16_at(const char * bytes) {
    return std::uint16_t(std::uint8_t(bytes[0]) | std::uint8_t(bytes[1]) << 8);
}

} // namespace

std::expected<std::vector<float>, std::string> read_recording(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(std::string("cannot open ") + path.string());
    std::array<char, 12> riff{};
    if (!in.read(riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return std::unexpected(std::string("not a WAV file"));
    std::uint16_t format = 0, bits = 0;
    bool have_format = false;
    for (;;) {
        std::array<char, 8> header{};
        if (!in.read(header.data(), header.size()))
            return std::unexpected(std::string("the WAV file has no data chunk"));
        const std::uint32_t size = u32_at(header.data() + 4);
        if (std::memcmp(header.data(), "fmt ", 4) == 0) {
            std::array<char, 16> fmt{};
            if (size < fmt.size() || !in.read(fmt.data(), fmt.size()))
                return std::unexpected(std::string("the WAV format chunk is too short"));
            format = u16_at(fmt.data());
            bits = u16_at(fmt.data() + 14);
            have_format = true;
            // Skips any format bytes past the 16 read, plus the pad byte of an odd size: 18 skips
            // 2, and 17 skips 1 + 1.
            in.seekg(std::streamoff(size - fmt.size() + (size & 1)), std::ios::cur);
        } else if (std::memcmp(header.data(), "data", 4) == 0) {
            if (!have_format || format != 1 || bits != 16)
                return std::unexpected(std::string("the WAV file does not hold 16-bit PCM samples"));
            std::error_code ec;
            const auto file_size = std::filesystem::file_size(path, ec);
            // A failed tellg gives -1, which turns into the largest uintmax_t and so counts as
            // beyond the file.
            const auto at = static_cast<std::uintmax_t>(in.tellg());
            // A header may claim more than the file holds (a recording cut short): read what is there.
            const std::size_t wanted =
                ec || at > file_size ? 0 : std::size_t(std::min<std::uintmax_t>(size, file_size - at));
            // A block at a time, so that only the samples take the recording's size in memory.
            std::vector<float> samples;
            samples.reserve(wanted / 2);
            std::vector<char> block(std::size_t{1} << 20);
            // An odd count loses its last byte, which is half a sample: 7 bytes are read as 6,
            // giving 3 samples.
            for (std::size_t left = wanted & ~std::size_t{1}; left > 0;) {
                in.read(block.data(), std::streamsize(std::min(block.size(), left)));
                const std::size_t got = static_cast<std::size_t>(in.gcount()) & ~std::size_t{1};
                // Full scale 32767 becomes 1.0, while -32768 lands just below -1.0.
                for (std::size_t i = 0; i < got; i += 2)
                    samples.push_back(float(std::int16_t(u16_at(block.data() + i))) / 32767.0f);
                if (got == 0)
                    break;
                left -= got;
            }
            return samples;
        } else {
            // Padded in 64 bits: a size of 0xFFFFFFFF must not wrap to an empty chunk, whose bytes would
            // then be read as the chunks after it.
            const std::uint64_t skip = std::uint64_t(size) + (size & 1);
            std::error_code ec;
            const auto file_size = std::filesystem::file_size(path, ec);
            const auto at = static_cast<std::uintmax_t>(in.tellg());
            // Compared up front because seeking past the end of a file does not itself fail.
            if (ec || at > file_size || skip > file_size - at)
                return std::unexpected(std::string("the WAV file is cut short"));
            in.seekg(std::streamoff(skip), std::ios::cur);
        }
        if (!in)
            return std::unexpected(std::string("the WAV file is cut short"));
    }
}

} // namespace sonvera::transcription_jobs
