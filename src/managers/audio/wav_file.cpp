/*
 * Loads a whole WAV file into memory, walks its chunks for the format and the sample bytes, and
 * converts the samples to floats. Conversion starts only after the walk, when format, channels,
 * rate and data have been checked together. Failures come back as a message containing the path.
 */
#include "managers/audio/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace sonvera::audio {
namespace {

// The top byte is widened to unsigned first, as shifting a value of 128 or more by 24 would not
// fit an int.
std::uint32_t le32(const unsigned char * p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char * p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

} // namespace

std::expected<WavSound, std::string> read_wav_file(const std::filesystem::path & path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::unexpected("cannot open " + path.string());
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                           std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return std::unexpected(path.string() + " is not a WAV file");
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char * data = nullptr;
    std::size_t data_size = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::size_t size = le32(&bytes[at + 4]);
        const std::size_t body = at + 8;
        // A chunk may claim more bytes than the file holds; limiting it keeps reads inside the
        // buffer and lets a truncated file yield what it has.
        const std::size_t available = std::min(size, bytes.size() - body);
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
            format = le16(&bytes[body]);
            channels = le16(&bytes[body + 2]);
            rate = le32(&bytes[body + 4]);
            bits = le16(&bytes[body + 14]);
            if (format == 0xFFFE && available >= 26)
                format = le16(&bytes[body + 24]); // the sub-format of an extensible header
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            data = &bytes[body];
            data_size = available;
        }
        // Chunks are padded to an even length: one of 5 bytes takes up 6.
        at = body + size + (size & 1);
    }
    const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool float32 = format == 3 && bits == 32;
    if (!data || channels == 0 || rate == 0 || !(pcm || float32))
        return std::unexpected(path.string() + " holds no PCM or float audio this player reads");
    const std::size_t width = bits / 8;
    WavSound sound{rate, channels, {}};
    // Rounds down to whole frames: 10 bytes of 16-bit stereo hold 5 samples, of which 4 are used.
    const std::size_t count = data_size / width / channels * channels;
    sound.samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char * p = data + i * width;
        float value = 0.0f;
        if (float32) {
            const std::uint32_t raw = le32(p);
            std::memcpy(&value, &raw, 4);
        } else if (bits == 8) {
            // 8-bit samples are unsigned around 128, so 0 gives -1 and 128 gives 0.
            value = (static_cast<int>(p[0]) - 128) / 128.0f;
        } else if (bits == 16) {
            value = static_cast<std::int16_t>(le16(p)) / 32768.0f;
        } else if (bits == 24) {
            // Placing the three bytes at the top puts their sign bit in bit 31, so the shift back
            // by 8 extends the sign: FF FF FF becomes -256, then -1.
            const std::int32_t raw =
                static_cast<std::int32_t>((p[0] << 8 | p[1] << 16 | std::uint32_t(p[2]) << 24));
            value = static_cast<float>(raw >> 8) / 8388608.0f;
        } else {
            value = static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
        }
        sound.samples.push_back(value);
    }
    return sound;
}

} // namespace sonvera::audio
