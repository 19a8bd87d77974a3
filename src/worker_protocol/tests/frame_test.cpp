// Frames through real pipes.
#include "worker_protocol/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace sonvera::worker_protocol {
namespace {

// Owns both descriptors of one pipe, with -1 marking an end that is closed or never opened. A test
// can close one end early, to signal end of input or a lost reader, and the destructor closes
// whatever remains. Do not copy a Pipe: both copies would close the same descriptors.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_write() {
        if (write_end >= 0)
            ::close(write_end);
        // Resetting to -1 makes a second call do nothing. Without it the destructor would close
        // the same number again, which by then may belong to another descriptor.
        write_end = -1;
    }
    void close_read() {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
    // Runs on the calling thread, usually before anything reads, so the bytes must fit in the
    // pipe's own capacity or the write blocks forever. A failed ASSERT leaves only this helper,
    // not the test that called it.
    void send(std::string_view bytes) {
        ASSERT_TRUE(write_all(write_end, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    }
};

// Copies the integer in the host's byte order; on a little-endian machine 6 becomes 06 00 00 00.
std::string u32_bytes(std::uint32_t v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}

// Builds the expected layout by hand, independently of the encoder: JSON length, JSON, PCM length,
// PCM. "Feed" in its quotes with 8 PCM bytes gives 4 + 6 + 4 + 8 = 22 bytes. The PCM length is
// present even when there are no samples.
std::string frame_bytes(std::string_view json, std::string_view pcm = {}) {
    return u32_bytes(static_cast<std::uint32_t>(json.size())) + std::string(json) +
           u32_bytes(static_cast<std::uint32_t>(pcm.size())) + std::string(pcm);
}

std::string as_string(const std::vector<std::byte> & bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// What is left in the pipe after a failed read: the reader must not have consumed it.
std::string next_bytes(FrameReader & reader, std::size_t n) {
    std::string out(n, '\0');
    // Goes through the reader rather than the descriptor, because the reader may already hold
    // these bytes in its buffer.
    auto filled = reader.read_exact(std::as_writable_bytes(std::span(out.data(), out.size())));
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(filled && *filled == FrameReader::Fill::complete);
    return out;
}

TEST(Frames, RequestWithSamplesCrossesAPipeUnchanged) {
    Pipe pipe;
    // More than one reader buffer, with values no range check may touch.
    std::vector<float> samples(5000, 0.25f);
    samples[0] = std::numeric_limits<float>::quiet_NaN();
    samples[1] = std::numeric_limits<float>::infinity();
    samples[2] = -std::numeric_limits<float>::infinity();
    auto frame = encode_request_frame(request::Run{}, samples);
    ASSERT_TRUE(frame) << frame.error();
    // Two frames of over 20000 bytes each may exceed what the pipe holds, so writing needs its own
    // thread while this one reads.
    std::thread writer([&] {
        ASSERT_TRUE(write_all(pipe.write_end, *frame));
        ASSERT_TRUE(write_all(pipe.write_end, *frame));
        // Closing the write end is what lets the third read below see end of input instead of
        // blocking.
        pipe.close_write();
    });
    FrameReader reader(pipe.read_end);
    for (int i = 0; i < 2; ++i) {
        auto read = read_request_frame(reader);
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value());
        EXPECT_TRUE(std::holds_alternative<request::Run>((*read)->message));
        ASSERT_EQ((*read)->samples.size(), samples.size());
        // Compared as bytes because NaN is unequal to itself, so comparing floats would fail on
        // samples[0].
        EXPECT_EQ(std::memcmp((*read)->samples.data(), samples.data(), samples.size() * 4), 0);
    }
    auto end = read_request_frame(reader);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
    writer.join();
}

TEST(Frames, EndOfInputBetweenFramesIsOrderlyInsideALengthIsAnError) {
    {
        Pipe pipe;
        pipe.close_write();
        FrameReader reader(pipe.read_end);
        auto read = read_request_frame(reader);
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->has_value());
    }
    {
        Pipe pipe;
        // Two of the four length bytes, then end of input.
        pipe.send(std::string("\x06\x00", 2));
        pipe.close_write();
        FrameReader reader(pipe.read_end);
        auto read = read_request_frame(reader);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "unexpected end of input");
    }
    {
        Pipe pipe; // inside the PCM length
        pipe.send(u32_bytes(6) + "\"Feed\"" + std::string("\x01", 1));
        pipe.close_write();
        FrameReader reader(pipe.read_end);
        auto read = read_request_frame(reader);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "unexpected end of input");
    }
}

TEST(Frames, OverLimitLengthsAreRefusedWithoutReadingTheSection) {
    Pipe pipe;
    // The limit is 1073741824 bytes, so this length is one too many. Only the four length bytes
    // may be consumed, which leaves NEXT as the next thing to read.
    pipe.send(u32_bytes(max_section_bytes + 1) + "NEXT");
    FrameReader reader(pipe.read_end);
    auto read = read_request_frame(reader);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "frame section too large: 1073741825");
    EXPECT_EQ(next_bytes(reader, 4), "NEXT");

    // The same reader carries on after the refusal. This time the JSON section is acceptable and
    // the PCM length is the one over the limit.
    pipe.send(u32_bytes(6) + "\"Feed\"" + u32_bytes(max_section_bytes + 1) + "REST");
    read = read_request_frame(reader);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "frame section too large: 1073741825");
    EXPECT_EQ(next_bytes(reader, 4), "REST");
}

TEST(Frames, AJsonErrorLeavesTheSamplesUnread) {
    struct Case {
        std::string json;
        std::string error_start;
    };
    const std::array<Case, 3> cases = {{
        {"", "EOF while parsing"},
        {"\"Feed\"x", ""},
        {"\"Hello\"", "invalid type"},
    }};
    for (const Case & c : cases) {
        Pipe pipe;
        pipe.send(frame_bytes(c.json, "SAMPLES!"));
        FrameReader reader(pipe.read_end);
        auto read = read_request_frame(reader);
        ASSERT_FALSE(read) << c.json;
        EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
        // The 12 bytes are the 4-byte PCM length and the 8 sample bytes: a JSON error is reported
        // before even that length is read.
        EXPECT_EQ(next_bytes(reader, 12), u32_bytes(8) + "SAMPLES!") << c.json;
    }
}

TEST(Frames, PcmSectionMustBeWholeFloats) {
    Pipe pipe;
    // Six bytes are one float and two bytes over. The second frame shows that the stream is still
    // aligned after the error.
    pipe.send(frame_bytes("\"Feed\"", "abcdef") + frame_bytes("\"Feed\""));
    FrameReader reader(pipe.read_end);
    auto read = read_request_frame(reader);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "PCM section is not a whole number of f32s");
    // The section was consumed; the next frame follows.
    read = read_request_frame(reader);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_TRUE((*read)->samples.empty());
}

TEST(Frames, OnlyWhitespaceMayFollowTheJson) {
    Pipe pipe;
    pipe.send(frame_bytes("\"Feed\" \n\t\r"));
    pipe.send(frame_bytes("\"Feed\" ,"));
    FrameReader reader(pipe.read_end);
    auto read = read_request_frame(reader);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_FALSE(read_request_frame(reader));
}

TEST(Frames, NestingBudgetIs127Levels) {
    // Two levels for the message itself, the rest in an unknown member that the reader skips.
    const auto nested = [](int levels) {
        // The two enclosing objects count towards the depth, so nested(127) holds 125 arrays and
        // nested(128) holds 126. The argument must be at least 2.
        std::string arrays = std::string(levels - 2, '[') + std::string(levels - 2, ']');
        return "{\"Hello\":{\"list_devices\":true,\"extra\":" + arrays + "}}";
    };
    Pipe pipe;
    pipe.send(frame_bytes(nested(127)));
    pipe.send(frame_bytes(nested(128)));
    FrameReader reader(pipe.read_end);
    auto read = read_request_frame(reader);
    ASSERT_TRUE(read) << read.error();
    read = read_request_frame(reader);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("recursion limit exceeded"), std::string::npos) << read.error();
}

TEST(Frames, ResponseFramesEndInFourZeroBytesAndReadBack) {
    Pipe pipe;
    ASSERT_TRUE(write_frame(pipe.write_end, response::Ok{}));
    std::array<std::byte, 12> raw{};
    // Reads the descriptor directly, which is sound only because no FrameReader exists yet to
    // buffer from it. The 12 bytes are 4 of length, 4 of JSON and 4 of zero PCM length.
    ASSERT_EQ(::read(pipe.read_end, raw.data(), raw.size()), 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw.data()), 12),
              u32_bytes(4) + "\"Ok\"" + u32_bytes(0));

    ASSERT_TRUE(write_frame(pipe.write_end, response::Error{"no model loaded"}));
    // A response that carries samples is still read, the samples handed on.
    pipe.send(frame_bytes("\"Ok\"", std::string(8, '\0')));
    pipe.send(frame_bytes("\"Ok\"", std::string(3, '\0')));
    FrameReader reader(pipe.read_end);
    auto read = read_response_frame(reader);
    ASSERT_TRUE(read && read->has_value());
    ASSERT_TRUE(std::holds_alternative<response::Error>((*read)->message));
    EXPECT_EQ(std::get<response::Error>((*read)->message).message, "no model loaded");
    read = read_response_frame(reader);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->samples.size(), 2u);
    EXPECT_FALSE(read_response_frame(reader));
}

TEST(Frames, WritingToAClosedPipeFails) {
    Pipe pipe;
    pipe.close_read();
    // By default SIGPIPE would end the whole test process; ignored, the write fails with an error
    // that can be checked. The setting stays in force for later tests in the process.
    signal(SIGPIPE, SIG_IGN);
    auto wrote = write_frame(pipe.write_end, response::Ok{});
    ASSERT_FALSE(wrote);
    EXPECT_NE(wrote.error().find("Broken pipe"), std::string::npos) << wrote.error();
}

TEST(RequestEncoding, HelloIsThirtyNineBytes) {
    auto frame = encode_request_frame(request::Hello{true});
    ASSERT_TRUE(frame);
    EXPECT_EQ(as_string(*frame), frame_bytes("{\"Hello\":{\"list_devices\":true}}"));
    // 31 bytes of JSON and two 4-byte lengths.
    EXPECT_EQ(frame->size(), 39u);
    const std::vector<float> none;
    EXPECT_EQ(*encode_request_frame(request::Feed{}, none), *encode_request_frame(request::Feed{}));
    EXPECT_EQ(as_string(*encode_request_frame(request::Feed{})), frame_bytes("\"Feed\""));
}

TEST(RequestEncoding, AudioLimitIsWholeFloatsOfTheSectionLimit) {
    // 268435456 floats of 4 bytes are exactly 1073741824 bytes, the section limit. At 16000
    // samples a second that is about 279.6 minutes, so one sample more still prints 279 on both
    // sides of the message.
    EXPECT_FALSE(audio_length_refusal(268'435'456));
    EXPECT_EQ(audio_length_refusal(268'435'457),
              "audio too long for one transcription: 279 minutes (limit 279 minutes)");
    // One sample over the limit, in memory that is never touched.
    const std::size_t count = 268'435'457;
    void * space = mmap(nullptr, count * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(space, MAP_FAILED);
    auto refused = encode_request_frame(request::Run{}, std::span(static_cast<const float *>(space), count));
    // Unmapped before the assertions, so that a failing one cannot return with the mapping still
    // in place.
    munmap(space, count * 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        "failed to encode request: audio too long for one transcription: 279 minutes (limit 279 minutes)");

    std::vector<float> one_second(16000, 0.5f);
    auto frame = encode_request_frame(request::Run{}, one_second);
    ASSERT_TRUE(frame);
    std::uint32_t pcm_length;
    // Found from the end: the PCM is the last 16000 * 4 = 64000 bytes and its length is the 4
    // bytes before. memcpy is used as that position need not be aligned for an integer.
    std::memcpy(&pcm_length, frame->data() + frame->size() - 64000 - 4, 4);
    EXPECT_EQ(pcm_length, 64000u);
}

TEST(RequestEncoding, PathThatIsNotUtf8CannotBeEncoded) {
    // The byte 0xff never occurs in valid UTF-8, so the path has no JSON string form and encoding
    // must report an error.
    auto frame = encode_request_frame(request::Load{"/models/\xff.gguf", BackendKind::Auto, {}});
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), "failed to encode request: string is not valid UTF-8");
}

} // namespace
} // namespace sonvera::worker_protocol
