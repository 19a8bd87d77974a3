/*
 * Turns messages into length-prefixed byte frames and back, over a raw descriptor. Reading is
 * layered: read_frame asks for a length, then that many bytes, twice over, and each request goes
 * through the FrameReader's buffer. That buffer may already hold the start of the next frame, so
 * successive frames from one descriptor must come through the same reader. Writing builds the
 * whole frame in memory first, so an encoding or size error is found before a byte is sent.
 * Failures travel as text in std::expected, and a clean end of input is an empty optional instead.
 */
#include "worker_protocol/frame.h"

#include "worker_protocol/messages_json.h"

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace sonvera::worker_protocol {
namespace {

// put_u32, read_length and the sample copies all move raw memory without swapping bytes, so they
// match the wire format only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "frames are written in the machine's byte order");

constexpr std::string_view unexpected_end = "unexpected end of input";

std::string system_error_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Takes 64 bits so that a size_t too big for the wire's 32-bit length is still reported in full.
std::string section_too_large(std::uint64_t length) {
    return fmt::format("frame section too large: {}", length);
}

// Copies bytewise because the second length follows the JSON text and can fall on an unaligned
// address.
void put_u32(std::byte * at, std::uint32_t v) {
    std::memcpy(at, &v, sizeof v);
}

// Only an end before the first byte of a length with frame_start set gives nullopt. Two bytes and
// then the end is an error in either case. With frame_start false a successful result therefore
// holds a value, which read_frame relies on when it dereferences the PCM length.
std::expected<std::optional<std::uint32_t>, std::string> read_length(FrameReader & reader, bool frame_start) {
    std::byte bytes[4];
    auto filled = reader.read_exact(bytes);
    if (!filled)
        return std::unexpected(std::move(filled.error()));
    if (*filled == FrameReader::Fill::ended_at_start && frame_start)
        return std::nullopt;
    if (*filled != FrameReader::Fill::complete)
        return std::unexpected(std::string(unexpected_end));
    std::uint32_t length;
    std::memcpy(&length, bytes, sizeof length);
    return length;
}

template <typename Message, typename Decode>
std::expected<std::optional<Frame<Message>>, std::string> read_frame(FrameReader & reader, Decode decode) {
    auto json_length = read_length(reader, true);
    if (!json_length)
        return std::unexpected(std::move(json_length.error()));
    if (!*json_length)
        return std::nullopt;
    auto json = read_frame_section(reader, **json_length);
    if (!json)
        return std::unexpected(std::move(json.error()));
    // A zero-length JSON section has a null pointer and size 0, which makes a valid empty view for
    // the decoder to judge. If decoding fails, the reader is left at the PCM length, not at a
    // frame boundary.
    auto message = decode(std::string_view(reinterpret_cast<const char *>(json->bytes.get()), json->size));
    if (!message)
        return std::unexpected(message.error().to_string());
    // Frees the JSON text, up to 1 GiB, before the PCM section is allocated.
    json->bytes.reset();

    auto pcm_length = read_length(reader, false);
    if (!pcm_length)
        return std::unexpected(std::move(pcm_length.error()));
    auto pcm = read_frame_section(reader, **pcm_length);
    if (!pcm)
        return std::unexpected(std::move(pcm.error()));
    // For example, 12 bytes give 3 samples, while 10 bytes are refused rather than cut to 2.
    if (pcm->size % sizeof(float) != 0)
        return std::unexpected(std::string("PCM section is not a whole number of f32s"));
    std::vector<float> samples(pcm->size / sizeof(float));
    // An empty section has no buffer, so there is no source pointer to copy from.
    if (!samples.empty())
        std::memcpy(samples.data(), pcm->bytes.get(), pcm->size);
    return Frame<Message>{std::move(*message), std::move(samples)};
}

} // namespace

// Returns after one successful read, possibly with fewer bytes than asked; 0 means the input has
// ended.
std::expected<std::size_t, std::string> FrameReader::read_some(std::byte * out, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_, out, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::unexpected(system_error_text(errno));
    }
}

// Drains the buffer before reading again. With 100 bytes buffered and 10000 wanted, it copies 100,
// then reads the other 9900 directly; if 5000 arrive, the last 4900 go through the buffer, and any
// surplus stays there for the next call. An empty `out` is complete without touching the
// descriptor.
std::expected<FrameReader::Fill, std::string> FrameReader::read_exact(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (begin_ < end_) {
            const std::size_t take = std::min(end_ - begin_, out.size() - done);
            std::memcpy(out.data() + done, buffer_ + begin_, take);
            begin_ += take;
            done += take;
            continue;
        }
        // Large remainders go straight into the caller's buffer.
        const std::size_t wanted = out.size() - done;
        const bool direct = wanted >= reader_buffer_bytes;
        auto got = direct ? read_some(out.data() + done, wanted) : read_some(buffer_, reader_buffer_bytes);
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            return done == 0 ? Fill::ended_at_start : Fill::ended_inside;
        if (direct) {
            done += *got;
        } else {
            // The buffer is fully consumed here, so refilling from its start overwrites nothing
            // unread.
            begin_ = 0;
            end_ = *got;
        }
    }
    return Fill::complete;
}

std::expected<Section, std::string> read_frame_section(FrameReader & reader, std::uint32_t length) {
    if (length > max_section_bytes)
        return std::unexpected(section_too_large(length));
    Section section;
    if (length == 0)
        return section;
    section.bytes = std::make_unique_for_overwrite<std::byte[]>(length);
    section.size = length;
    auto filled = reader.read_exact({section.bytes.get(), section.size});
    if (!filled)
        return std::unexpected(std::move(filled.error()));
    // Even an end before the first byte is an error here, since the length has promised data.
    if (*filled != FrameReader::Fill::complete)
        return std::unexpected(std::string(unexpected_end));
    return section;
}

std::expected<std::optional<Frame<Request>>, std::string> read_request_frame(FrameReader & reader) {
    return read_frame<Request>(reader, decode_request_json);
}

std::expected<std::optional<Frame<Response>>, std::string> read_response_frame(FrameReader & reader) {
    return read_frame<Response>(reader, decode_response_json);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        // A request frame with both sections full is 2^31 + 8 bytes, more than INT_MAX, so it
        // takes at least two writes.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t wrote = ::write(fd, bytes.data(), piece);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        // Without this exit, a write that accepts nothing would repeat forever.
        if (wrote == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(wrote));
    }
    return {};
}

std::expected<void, std::string> write_frame(int fd, const Response & response) {
    auto json = encode_response_json(response);
    if (!json)
        return std::unexpected(json.error().to_string());
    // Checked before the cast below, which would otherwise drop the high bits of a larger size.
    if (json->size() > max_section_bytes)
        return std::unexpected(section_too_large(json->size()));
    // The 8 extra bytes are the two lengths: 5 bytes of JSON make a 13-byte frame, with the zero
    // PCM length at offset 9.
    std::vector<std::byte> frame(json->size() + 8);
    put_u32(frame.data(), static_cast<std::uint32_t>(json->size()));
    std::memcpy(frame.data() + 4, json->data(), json->size());
    put_u32(frame.data() + 4 + json->size(), 0);
    return write_all(fd, frame);
}

std::optional<std::string> audio_length_refusal(std::uint64_t sample_count) {
    // The limit is 2^30 / 4 = 268435456 samples. At 960000 samples a minute, 300 minutes is
    // 288000000 samples and is refused.
    if (sample_count <= max_section_bytes / sizeof(float))
        return std::nullopt;
    return fmt::format("audio too long for one transcription: {} minutes (limit {} minutes)",
                       sample_count / 960'000, max_audio_minutes);
}

std::expected<std::vector<std::byte>, std::string> encode_request_frame(const Request & request,
                                                                        std::span<const float> samples) {
    const auto failed = [](const std::string & why) {
        return std::unexpected(fmt::format("failed to encode request: {}", why));
    };
    auto json = encode_request_json(request);
    if (!json)
        return failed(json.error().to_string());
    if (json->size() > max_section_bytes)
        return failed(section_too_large(json->size()));
    // Passing this check keeps the PCM size within 2^30 bytes, so the buffer size and the 32-bit
    // cast below cannot overflow.
    if (auto refusal = audio_length_refusal(samples.size()))
        return failed(*refusal);
    const std::size_t pcm_bytes = samples.size_bytes();
    std::vector<std::byte> frame(json->size() + pcm_bytes + 8);
    std::byte * at = frame.data();
    put_u32(at, static_cast<std::uint32_t>(json->size()));
    std::memcpy(at + 4, json->data(), json->size());
    at += 4 + json->size();
    put_u32(at, static_cast<std::uint32_t>(pcm_bytes));
    if (pcm_bytes != 0)
        std::memcpy(at + 4, samples.data(), pcm_bytes);
    return frame;
}

} // namespace sonvera::worker_protocol
