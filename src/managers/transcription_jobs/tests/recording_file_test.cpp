// History recordings read back for a job: chunks before the samples are skipped by their padded size,
// and a size that reaches past the file is refused rather than read as the chunks after it.
#include "managers/transcription_jobs/recording_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace sonvera::transcription_jobs {
namespace {

namespace fs = std::filesystem;

void put_u32(std::string & out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string & out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

std::string chunk(const std::string & id, const std::string & body, std::uint32_t claimed) {
    std::string out = id;
    put_u32(out, claimed);
    return out + body;
}

std::string fmt_chunk() {
    std::string body;
    put_u16(body, 1);     // PCM
    put_u16(body, 1);     // mono
    put_u32(body, 16000); // rate
    put_u32(body, 32000); // bytes per second
    put_u16(body, 2);     // block
    put_u16(body, 16);    // bits
    return chunk("fmt ", body, 16);
}

std::string data_chunk(std::initializer_list<std::int16_t> samples) {
    std::string body;
    for (auto s : samples)
        put_u16(body, std::uint16_t(s));
    return chunk("data", body, std::uint32_t(body.size()));
}

fs::path write_wav(const std::string & chunks) {
    std::string file = "RIFF";
    put_u32(file, std::uint32_t(4 + chunks.size()));
    file += "WAVE" + chunks;
    const fs::path path = fs::temp_directory_path() / ("recording-" + std::to_string(::getpid()) + ".wav");
    std::ofstream(path, std::ios::binary) << file;
    return path;
}

TEST(RecordingFile, OddChunksAreSkippedByTheirPaddedSize) {
    const auto path = write_wav(fmt_chunk() + chunk("LIST", "abc", 3) + std::string(1, '\0') +
                                data_chunk({32767, -32767, 0}));
    const auto samples = read_recording(path);
    fs::remove(path);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(*samples, (std::vector<float>{1.0f, -1.0f, 0.0f}));
}

TEST(RecordingFile, AChunkSizeThatReachesPastTheFileIsRefused) {
    // 0xFFFFFFFF padded in 32 bits wraps to nothing: the "data" chunk inside the junk would be read.
    const auto path = write_wav(fmt_chunk() + chunk("junk", data_chunk({1000, 2000}), 0xFFFFFFFFu));
    const auto samples = read_recording(path);
    fs::remove(path);
    ASSERT_FALSE(samples) << samples->size() << " samples read from inside a chunk";
    EXPECT_EQ(samples.error(), "the WAV file is cut short");
}

} // namespace
} // namespace sonvera::transcription_jobs
