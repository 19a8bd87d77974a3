/*
 * Saves samples as a 16 kHz mono 16-bit PCM WAV file. The header is written first with empty
 * length fields, the samples follow, and the lengths are then patched in by seeking back. Each
 * write, seek, flush and close is checked, and a failure returns a message with the system's error
 * text.
 */
#include "audio_toolkit/audio/utils.h"

#include "audio_toolkit/log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace sonvera::audio_toolkit {
namespace {

constexpr std::string_view utils_target = "tarvo_app_lib::audio_toolkit::audio::utils";
constexpr std::size_t header_bytes = 44;
constexpr std::size_t write_buffer_bytes = 8192;

// Serves the early error returns; the successful path closes the file itself to see the result.
struct UtilsFileCloser {
    void operator()(std::FILE * file) const { std::fclose(file); }
};

// Writing byte by byte gives WAV's little-endian order on any host.
void put_u16(unsigned char * at, uint16_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

void put_u32(unsigned char * at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}

int16_t to_pcm16(float s) {
    // Truncation toward zero with saturation; NaN becomes 0.
    const float scaled = s * 32767.0f;
    // The range is tested before the cast because converting an out-of-range float to an integer
    // is undefined. 1.0 gives 32767, 0.5 gives 16383, and 1.5 saturates at 32767.
    int32_t v = 0;
    if (std::isnan(scaled))
        v = 0;
    else if (scaled >= 2147483647.0f)
        v = std::numeric_limits<int32_t>::max();
    else if (scaled <= -2147483648.0f)
        v = std::numeric_limits<int32_t>::min();
    else
        v = int32_t(scaled);
    return int16_t(std::clamp(v, -32768, 32767));
}

// Reads errno, so it must be called right after the failing call.
std::string failure(const std::filesystem::path & path) {
    return fmt::format("Failed to write WAV file {}: {}", path.string(), std::strerror(errno));
}

} // namespace

std::expected<void, std::string> write_wav_samples(const std::filesystem::path & path,
                                                   std::span<const float> samples) {
    // The data length must fit the 32-bit RIFF length fields.
    if (samples.size() > (std::numeric_limits<uint32_t>::max() - header_bytes) / 2)
        return std::unexpected(
            fmt::format("Failed to write WAV file {}: too many samples for WAV", path.string()));
    // Opening truncates an existing file, so the size check comes first.
    std::unique_ptr<std::FILE, UtilsFileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return std::unexpected(failure(path));
    // Must precede any other operation on the stream.
    std::setvbuf(file.get(), nullptr, _IOFBF, write_buffer_bytes);

    const uint32_t data_bytes = uint32_t(samples.size() * 2);
    std::array<unsigned char, header_bytes> header{};
    std::memcpy(header.data(), "RIFF", 4);
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    put_u32(header.data() + 16, 16);
    put_u16(header.data() + 20, 1);
    put_u16(header.data() + 22, 1);
    put_u32(header.data() + 24, 16000);
    // Bytes per second: 16000 samples of 2 bytes.
    put_u32(header.data() + 28, 32000);
    put_u16(header.data() + 32, 2);
    put_u16(header.data() + 34, 16);
    std::memcpy(header.data() + 36, "data", 4);
    if (std::fwrite(header.data(), 1, header.size(), file.get()) != header.size())
        return std::unexpected(failure(path));

    for (float s : samples) {
        unsigned char bytes[2];
        // The unsigned cast keeps the two's complement bits: -1 is stored as FF FF.
        put_u16(bytes, uint16_t(to_pcm16(s)));
        if (std::fwrite(bytes, 1, 2, file.get()) != 2)
            return std::unexpected(failure(path));
    }

    // The two lengths are known only after the last sample.
    unsigned char length[4];
    // The RIFF length omits the first 8 bytes: 16000 samples make 32000 data bytes and 32036 here.
    put_u32(length, uint32_t(header_bytes - 8) + data_bytes);
    if (std::fseek(file.get(), 4, SEEK_SET) != 0 || std::fwrite(length, 1, 4, file.get()) != 4)
        return std::unexpected(failure(path));
    put_u32(length, data_bytes);
    if (std::fseek(file.get(), 40, SEEK_SET) != 0 || std::fwrite(length, 1, 4, file.get()) != 4)
        return std::unexpected(failure(path));
    if (std::fflush(file.get()) != 0)
        return std::unexpected(failure(path));
    // release hands the pointer over so the deleter can't close it again.
    if (std::fclose(file.release()) != 0)
        return std::unexpected(failure(path));
    log_debug(utils_target, "Saved WAV file: {}", path.string());
    return {};
}

} // namespace sonvera::audio_toolkit
