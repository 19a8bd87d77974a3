/*
 * Reads WAV files in two steps: one walks the RIFF chunks to find the format and the place of the
 * samples, the other turns those samples into floats. The WavSpec returned by the first step is
 * the only state passed to the second, which opens the file again and seeks straight to
 * data_offset. Sizes found in the file are compared with its real length before they decide a skip
 * or an allocation. Failures come back as short texts in std::expected, without the path.
 */
#include "headless/wav_file.h"

#include "audio_toolkit/audio/decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonvera::headless {
namespace {

std::uint32_t u32_at(const unsigned char * p) {
    // The top byte is widened before the shift, since a value of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t u16_at(const unsigned char * p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_float = 3;
constexpr std::uint16_t format_extensible = 0xFFFE;

// The file, close-on-exec so no worker started meanwhile inherits it.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path & path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~InputFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is off because two objects would close the same descriptor.
    InputFile(const InputFile &) = delete;
    InputFile & operator=(const InputFile &) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    // Succeeds only when all the bytes have arrived: short reads continue where they stopped, an
    // interrupted read is repeated, and the end of the file before that counts as failure.
    bool read_exact(unsigned char * into, std::size_t size) {
        while (size > 0) {
            const ssize_t got = ::read(fd_, into, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    bool seek(std::uint64_t offset) { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0; }

private:
    int fd_;
};

bool read_exact(InputFile & in, unsigned char * into, std::size_t size) {
    return in.read_exact(into, size);
}

std::string open_failure() {
    return std::strerror(errno);
}

} // namespace

std::string_view sample_format_name(SampleFormat format) {
    return format == SampleFormat::Float ? "Float" : "Int";
}

std::expected<WavSpec, std::string> read_wav_header(const std::filesystem::path & path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing path passes both checks here, so the open below fails and supplies the system's
    // reason.
    if (std::filesystem::is_directory(status))
        return std::unexpected(std::string("is a directory"));
    // A pipe or a device would block the job or never end.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return std::unexpected(std::string("not a regular file"));
    InputFile in(path);
    if (!in)
        return std::unexpected(open_failure());
    unsigned char riff[12];
    if (!read_exact(in, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return std::unexpected(std::string("not a RIFF/WAVE file"));

    const auto file_size = std::filesystem::file_size(path, ec);
    // Counts from the start of the file and is moved by declared sizes, not by bytes read. With a
    // 16-byte fmt chunk, it goes from 12 to 20 after the header and to 36 after the body.
    std::uint64_t offset = 12;
    bool have_format = false;
    WavSpec spec;
    while (true) {
        unsigned char header[8];
        // Running out of chunks ends the walk; the message depends on whether a format was already
        // seen.
        if (!read_exact(in, header, sizeof header))
            return std::unexpected(std::string(have_format ? "no data chunk" : "no fmt chunk"));
        offset += 8;
        const std::uint32_t size = u32_at(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            // The lower bound covers the fields read below, the last ending at byte 16; the upper
            // one is the size of the fmt buffer.
            if (size < 16 || size > 64)
                return std::unexpected(std::string("malformed fmt chunk"));
            unsigned char fmt[64];
            if (!read_exact(in, fmt, size))
                return std::unexpected(std::string("truncated fmt chunk"));
            std::uint16_t tag = u16_at(fmt);
            spec.channels = u16_at(fmt + 2);
            spec.sample_rate = u32_at(fmt + 4);
            spec.bits_per_sample = u16_at(fmt + 14);
            if (tag == format_extensible) {
                // The 16-byte GUID starts at byte 24, so it is complete only from 40 bytes on.
                if (size < 40)
                    return std::unexpected(std::string("malformed extensible fmt chunk"));
                tag = u16_at(fmt + 24); // the sub-format GUID begins with the plain format tag
            }
            if (tag == format_pcm)
                spec.sample_format = SampleFormat::Int;
            else if (tag == format_float)
                spec.sample_format = SampleFormat::Float;
            else
                return std::unexpected("unsupported sample format tag " + std::to_string(tag));
            if (spec.channels == 0 || spec.bits_per_sample == 0)
                return std::unexpected(std::string("malformed fmt chunk"));
            have_format = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!have_format)
                return std::unexpected(std::string("data chunk before the fmt chunk"));
            // The walk stops at the first data chunk, and its declared size is passed on
            // unchecked; read_wav_samples compares it with the file.
            spec.data_offset = offset;
            spec.data_size = size;
            return spec;
        } else {
            // Chunks are padded to an even size (in 64 bits: the largest odd size would wrap to 0).
            const std::uint64_t skip = std::uint64_t{size} + (size & 1u);
            // Seeking past the end of a file succeeds, so the length has to be compared here. A
            // chunk of 3 bytes takes 4 with its padding. If the file's length could not be read,
            // no unknown chunk is skipped.
            if (ec || offset + skip > file_size)
                return std::unexpected(std::string("truncated chunk"));
        }
        offset += std::uint64_t{size} + (size & 1u);
        if (!in.seek(offset))
            return std::unexpected(std::string("truncated chunk"));
    }
}

// Treats the data as 16-bit little-endian integers and does not look at the format, bit depth or
// channel count in spec, so the caller has to make sure they fit. Samples of several channels
// would come out interleaved in one vector.
std::expected<std::vector<float>, std::string> read_wav_samples(const std::filesystem::path & path,
                                                                const WavSpec & spec) {
    InputFile in(path);
    if (!in)
        return std::unexpected(open_failure());
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::unexpected(ec.message());
    // Must come before the subtractions below, which are unsigned and would wrap to a huge size.
    if (spec.data_offset > file_size)
        return std::unexpected(std::string("unexpected end of file in the data chunk"));
    std::uint64_t data_size = spec.data_size;
    // A writer that could not seek back (a pipe) leaves the size open: the data runs to the end.
    if (data_size == unknown_data_size)
        data_size = (file_size - spec.data_offset) & ~std::uint64_t(1);
    // A declared size beyond the file is not trusted for the allocation.
    if (data_size > file_size - spec.data_offset)
        return std::unexpected(std::string("unexpected end of file in the data chunk"));
    if (data_size % 2 != 0)
        return std::unexpected(std::string("the data chunk ends inside a sample"));
    // The limit is in seconds, so it is scaled by the sample rate and compared with the number of
    // samples before memory is taken for them.
    if (static_cast<double>(data_size / 2) > audio_toolkit::DecodeLimits{}.max_seconds * spec.sample_rate)
        return std::unexpected(audio_toolkit::too_long_text());
    if (!in.seek(spec.data_offset))
        return std::unexpected(std::string("unexpected end of file in the data chunk"));
    // Read a block at a time, so that only the samples take the file's size in memory.
    std::vector<float> samples(data_size / 2);
    std::vector<unsigned char> block(std::size_t{1} << 20);
    for (std::size_t at = 0; at < samples.size();) {
        // A full block of 1 MiB holds 524288 samples; the last round takes what is left.
        const std::size_t count = std::min(block.size() / 2, samples.size() - at);
        if (!read_exact(in, block.data(), count * 2))
            return std::unexpected(std::string("unexpected end of file in the data chunk"));
        for (std::size_t i = 0; i < count; ++i) {
            // The cast restores the sign: bytes FF FF give 65535, then -1, and so -1/32767. The
            // lowest value, -32768, lands slightly below -1.0.
            const auto value = static_cast<std::int16_t>(u16_at(block.data() + 2 * i));
            samples[at + i] = static_cast<float>(value) / 32767.0f;
        }
        at += count;
    }
    return samples;
}

} // namespace sonvera::headless
