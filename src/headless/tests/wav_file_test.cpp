#include "headless/wav_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace sonvera::headless;

namespace {

fs::path write_bytes(const std::string & name, const std::string & bytes) {
    const fs::path path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".wav");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string le(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return "fmt " + le(16, 4) + le(tag, 2) + le(channels, 2) + le(rate, 4) +
           le(rate * channels * bits / 8, 4) + le(channels * bits / 8, 2) + le(bits, 2);
}

} // namespace

TEST(WavFile, ChunksBeforeDataAreSkippedAndSizesChecked) {
    const std::string list = "LIST" + le(3, 4) + "abc" + std::string(1, '\0'); // odd size, padded
    const std::string samples = le(1, 2) + le(0xFFFF, 2);
    const fs::path good = write_bytes("good", "RIFF" + le(0, 4) + "WAVE" + fmt_chunk(1, 1, 16000, 16) + list +
                                                  "data" + le(4, 4) + samples);
    const auto spec = read_wav_header(good);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->sample_rate, 16000u);
    const auto read = read_wav_samples(good, *spec);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_FLOAT_EQ((*read)[1], -1.0f / 32767.0f);

    // A data chunk that claims more than the file holds fails in the read, not in an allocation.
    const fs::path truncated =
        write_bytes("truncated", "RIFF" + le(0, 4) + "WAVE" + fmt_chunk(1, 1, 16000, 16) + "data" +
                                     le(0xFFFFFFF0u, 4) + samples);
    const auto truncated_spec = read_wav_header(truncated);
    ASSERT_TRUE(truncated_spec);
    EXPECT_FALSE(read_wav_samples(truncated, *truncated_spec));

    const fs::path no_data = write_bytes("nodata", "RIFF" + le(0, 4) + "WAVE" + fmt_chunk(1, 1, 16000, 16));
    EXPECT_FALSE(read_wav_header(no_data));
    const fs::path adpcm =
        write_bytes("adpcm", "RIFF" + le(0, 4) + "WAVE" + fmt_chunk(2, 1, 16000, 4) + "data" + le(0, 4));
    EXPECT_FALSE(read_wav_header(adpcm));
    EXPECT_FALSE(read_wav_header(fs::temp_directory_path()));
    // A header written through a pipe leaves the size open; the samples run to the end of the file.
    const fs::path streamed =
        write_bytes("streamed", "RIFF" + le(0xFFFFFFFFu, 4) + "WAVE" + fmt_chunk(1, 1, 16000, 16) + "data" +
                                    le(0xFFFFFFFFu, 4) + samples + "x");
    const auto streamed_spec = read_wav_header(streamed);
    ASSERT_TRUE(streamed_spec);
    const auto streamed_samples = read_wav_samples(streamed, *streamed_spec);
    ASSERT_TRUE(streamed_samples) << streamed_samples.error();
    EXPECT_EQ(streamed_samples->size(), 2u);
    // The largest odd chunk size, padded, does not wrap around to an empty chunk whose bytes would be
    // read as the chunks that follow it.
    const fs::path wrapping = write_bytes("wrapping", "RIFF" + le(0, 4) + "WAVE" + "junk" + le(0xFFFFFFFFu, 4) +
                                                          fmt_chunk(1, 1, 16000, 16) + "data" + le(4, 4) + samples);
    const auto wrapping_spec = read_wav_header(wrapping);
    ASSERT_FALSE(wrapping_spec);
    EXPECT_EQ(wrapping_spec.error(), "truncated chunk");
    for (const auto & p : {good, truncated, no_data, adpcm, streamed, wrapping})
        fs::remove(p);
}
