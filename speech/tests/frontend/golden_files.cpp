/*
 * Reads the reference data of the front-end tests into float vectors. Both readers load the whole
 * file first; the WAV reader then walks the chunks until it has seen a matching format and the
 * samples, while the raw reader just copies the bytes. Problems are recorded as non-fatal test
 * failures and the reader still returns, usually with an empty vector, so callers should compare
 * sizes before indexing.
 */
#include "golden_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace golden {
namespace {

std::vector<char> read_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copying avoids reading through a pointer that may not be aligned for the integer type.
uint32_t le32(const char * p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t le16(const char * p) {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

} // namespace

std::filesystem::path dir() {
    return MURMEX_GOLDEN_DIR;
}

std::vector<float> read_wav(const std::filesystem::path & path) {
    const std::vector<char> bytes = read_bytes(path);
    std::vector<float> samples;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return samples;
    }
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = le32(bytes.data() + at + 4);
        const char * body = bytes.data() + at + 8;
        // A chunk that claims more bytes than the file holds ends the walk, which leads to the
        // failure at the bottom.
        if (at + 8 + size > bytes.size())
            break;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            // Accepts format tag 1 (PCM), one channel and 16 bits per sample. The sample rate is
            // not looked at.
            format_ok = le16(body) == 1 && le16(body + 2) == 1 && le16(body + 14) == 16;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && format_ok) {
            samples.resize(size / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                // Going through int16_t restores the sign: 0x8000 becomes -32768 and so -1.0,
                // while 32767 stays just below 1.
                samples[i] = static_cast<float>(static_cast<int16_t>(le16(body + 2 * i))) / 32768.0f;
            }
            return samples;
        }
        // RIFF chunks are padded to an even length, and the size field leaves the pad byte out: a
        // chunk of size 5 moves the position by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    // Reached when there is no data chunk, when the format does not match, or when the data comes
    // before its format chunk.
    ADD_FAILURE() << path << " holds no 16-bit mono PCM data";
    return samples;
}

std::vector<float> read_f32(const std::filesystem::path & path) {
    const std::vector<char> bytes = read_bytes(path);
    // Whole floats only: a file of 10 bytes gives two values and drops the last two bytes.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

} // namespace golden
