#pragma once

// Frames: a 4-byte little-endian length, the JSON section, a 4-byte little-endian length, the PCM section
// (little-endian 32-bit floats). Each section is at most 2^30 bytes.

#include "worker_protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonvera::worker_protocol {

inline constexpr std::uint32_t max_section_bytes = 1u << 30;
inline constexpr std::size_t reader_buffer_bytes = 8192;
// Whole minutes of 16 kHz audio that fit in one PCM section.
inline constexpr std::uint64_t max_audio_minutes = 279;

// A buffered reader on a descriptor it does not own. Reads are retried when interrupted.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    FrameReader(const FrameReader &) = delete;
    FrameReader & operator=(const FrameReader &) = delete;

    enum class Fill { complete, ended_at_start, ended_inside };
    // Fills `out` completely unless the input ends first; an error carries the system's text.
    std::expected<Fill, std::string> read_exact(std::span<std::byte> out);

private:
    std::expected<std::size_t, std::string> read_some(std::byte * out, std::size_t size);

    int fd_;
    std::byte buffer_[reader_buffer_bytes];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The bytes of one section. The buffer is not cleared first: its memory is only touched as bytes arrive,
// so a peer that announces a large section and sends little costs little.
struct Section {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
};

// A section of `length` bytes; refused unread above the limit.
std::expected<Section, std::string> read_frame_section(FrameReader & reader, std::uint32_t length);

template <typename Message> struct Frame {
    Message message;
    std::vector<float> samples;
};

// Nothing when the input ends before a frame begins; an error when it ends inside one, a length is over
// the limit, the JSON is not a valid message (the PCM section is then left unread) or the PCM section is
// not whole floats.
std::expected<std::optional<Frame<Request>>, std::string> read_request_frame(FrameReader & reader);
std::expected<std::optional<Frame<Response>>, std::string> read_response_frame(FrameReader & reader);

// Encodes the response as one frame with an empty PCM section and writes it whole.
std::expected<void, std::string> write_frame(int fd, const Response & response);

// One complete request frame in one buffer. Errors read "failed to encode request: {}".
std::expected<std::vector<std::byte>, std::string> encode_request_frame(const Request & request,
                                                                        std::span<const float> samples = {});

// The refusal of a PCM section for this many samples, if it is too long.
std::optional<std::string> audio_length_refusal(std::uint64_t sample_count);

// Writes all of `bytes`, in pieces the system accepts, retrying interrupted writes.
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes);

} // namespace sonvera::worker_protocol
