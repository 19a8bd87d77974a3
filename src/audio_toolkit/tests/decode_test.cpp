/*
 * Generates media files with the sox and ffmpeg programs, decodes them and checks length, level
 * and position of the sound at 16 kHz mono. Further tests pin down which inputs are refused and
 * with what message, and compare the bytes of written WAV files with expected values before
 * decoding them again. The last part damages a file on purpose to see how broken packets are
 * handled. Both programs must be installed, and each test works in a temporary directory of its
 * own.
 */
#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "fixtures.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sonvera::audio_toolkit {
namespace {

using testing::run_program;
using testing::TempDir;

// Covers the half-open range from `from` to `to`, which must not be empty, since its length is the
// divisor.
double rms(const std::vector<float> & samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

// A 440 Hz tone of amplitude 0.5, `seconds` long, made by sox in the given shape.
std::filesystem::path sox_tone(const TempDir & dir, const std::string & name, const std::string & rate,
                               const std::string & channels, std::vector<std::string> encoding,
                               const std::string & seconds = "1") {
    const auto path = dir / name;
    std::vector<std::string> argv = {"sox", "-n", "-r", rate, "-c", channels};
    argv.insert(argv.end(), encoding.begin(), encoding.end());
    argv.insert(argv.end(), {path.string(), "synth", seconds, "sine", "440", "vol", "0.5"});
    // EXPECT and not ASSERT, because ASSERT needs a function returning void; on failure the path
    // is returned all the same and the decode that follows fails too.
    EXPECT_TRUE(run_program(argv)) << name;
    return path;
}

std::filesystem::path ffmpeg_convert(const TempDir & dir, const std::filesystem::path & source,
                                     const std::string & name, std::vector<std::string> options) {
    const auto path = dir / name;
    // -nostdin keeps ffmpeg from reading the test's own input, and -y overwrites without asking.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path.string());
    EXPECT_TRUE(run_program(argv)) << name;
    return path;
}

// One row of the format table. An empty sox_encoding selects the route through ffmpeg, and
// ffmpeg_options matters for those rows alone.
struct Format {
    std::string name;
    std::string rate;
    std::string channels;
    std::vector<std::string> sox_encoding; // empty: made by ffmpeg from a 16-bit WAV
    std::vector<std::string> ffmpeg_options;
    // Decides between an exact length and a tolerance, and how closely the level must match.
    bool lossless;
};

TEST(DecodeMedia, EveryFormatComesOutAt16kMono) {
    TempDir dir;
    const std::vector<Format> formats = {
        {"u8.wav", "44100", "1", {"-b", "8", "-e", "unsigned-integer"}, {}, true},
        {"s16.wav", "44100", "2", {"-b", "16"}, {}, true},
        {"s24.wav", "48000", "1", {"-b", "24"}, {}, true},
        {"s32.wav", "48000", "2", {"-b", "32"}, {}, true},
        {"f32.wav", "44100", "1", {"-b", "32", "-e", "floating-point"}, {}, true},
        {"f64.wav", "48000", "2", {"-b", "64", "-e", "floating-point"}, {}, true},
        {"tone.flac", "44100", "2", {"-b", "16"}, {}, true},
        {"tone.mp3", "44100", "2", {}, {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
        {"tone.ogg", "48000", "1", {}, {"-c:a", "libvorbis"}, false},
        {"tone.m4a", "44100", "2", {}, {"-c:a", "aac", "-b:a", "128k"}, false},
    };
    for (const Format & format : formats) {
        SCOPED_TRACE(format.name);
        std::filesystem::path path;
        if (!format.sox_encoding.empty()) {
            path = sox_tone(dir, format.name, format.rate, format.channels, format.sox_encoding);
        } else {
            // Appending .wav to the full name, as in tone.mp3.wav, keeps each source apart from
            // the converted files.
            const auto source =
                sox_tone(dir, format.name + ".wav", format.rate, format.channels, {"-b", "16"});
            path = ffmpeg_convert(dir, source, format.name, format.ffmpeg_options);
        }
        auto decoded = decode_media_to_mono(path);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        // Lossy encoders work in fixed blocks and may add padding, so their length may be off by
        // 1200 samples, which is 75 ms.
        if (format.lossless)
            EXPECT_EQ(decoded->size(), 16000u);
        else
            EXPECT_NEAR(double(decoded->size()), 16000.0, 1200.0);
        // A sine of amplitude 0.5 has an RMS of 0.354, in every channel and so in the mix.
        const std::size_t n = std::min<std::size_t>(decoded->size(), 16000);
        EXPECT_NEAR(rms(*decoded, 1600, n - 1600), 0.3536, format.lossless ? 0.01 : 0.03);
    }
}

TEST(DecodeMedia, SixteenKilohertzMonoWavComesBackSampleForSample) {
    TempDir dir;
    const auto path = sox_tone(dir, "plain.wav", "16000", "1", {"-b", "16"}, "0.5");
    const auto raw = dir / "plain.s16";
    // sox writes the same samples without a header, which gives a reference that does not depend
    // on the decoder.
    ASSERT_TRUE(run_program({"sox", path.string(), "-t", "s16", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    // Half a second at 16 kHz is 8000 samples of two bytes each.
    std::vector<int16_t> pcm(8000);
    in.read(reinterpret_cast<char *>(pcm.data()), std::streamsize(pcm.size() * 2));
    auto decoded = decode_media_to_mono(path);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), pcm.size());
    // Dividing a 16-bit value by 32768 is exact in a float, so the comparison can ask for
    // equality.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        ASSERT_EQ((*decoded)[i], float(pcm[i]) / 32768.0f) << i;
}

TEST(DecodeMedia, StereoIsAveragedAndTheEndIsKept) {
    TempDir dir;
    // 3 s at 48 kHz: left 0.4 and right 0.2 of the same tone, which starts at exactly 1 s and plays to the
    // end.
    const auto left = dir / "left.wav";
    const auto right = dir / "right.wav";
    for (auto [path, volume] : {std::pair{left, "0.4"}, std::pair{right, "0.2"}}) {
        // pad 1 0 puts one second of silence before the two-second tone and none after it.
        ASSERT_TRUE(run_program({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth",
                                 "2", "sine", "440", "vol", volume, "pad", "1", "0"}));
    }
    const auto stereo = dir / "stereo.wav";
    // -M merges the two mono files into the left and right channel of one file.
    ASSERT_TRUE(run_program({"sox", "-M", left.string(), right.string(), stereo.string()}));

    auto decoded = decode_media_to_mono(stereo);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(decoded->size(), 48000u);
    // The window stops 100 samples before the onset, because a resampling filter can spread a
    // little of the tone ahead of it.
    EXPECT_LT(rms(*decoded, 0, 15900), 0.002) << "nothing before the tone";
    // The mean of 0.4 and 0.2 is an amplitude of 0.3, which as a sine has an RMS of about 0.212.
    // Taking one channel alone would give 0.283 or 0.141, and a sum 0.424.
    EXPECT_NEAR(rms(*decoded, 16100, 20000), 0.3 / std::sqrt(2.0), 0.005) << "the mean of both channels";
    // The last few milliseconds still hold the tone: the resampler's delay was dropped and its tail flushed.
    EXPECT_NEAR(rms(*decoded, 47800, 48000), 0.3 / std::sqrt(2.0), 0.02);
    // The onset sits where it was, not shifted by the resampler's delay.
    std::size_t onset = 0;
    // A 440 Hz sine of amplitude 0.3 passes 0.05 about one sample after it starts, so this finds
    // the onset closely; the tolerance of 30 samples is just under 2 ms.
    while (onset < decoded->size() && std::fabs((*decoded)[onset]) < 0.05f)
        ++onset;
    EXPECT_NEAR(double(onset), 16000.0, 30.0);
}

TEST(DecodeMedia, UsesTheFirstAudioTrackOfAVideo) {
    TempDir dir;
    const auto tone = sox_tone(dir, "tone.wav", "44100", "1", {"-b", "16"});
    const auto video = dir / "clip.mp4";
    // The picture is mapped first and the tone second, so the audio is not the file's first stream
    // and has to be looked for.
    ASSERT_TRUE(run_program({"ffmpeg", "-nostdin",    "-loglevel",
                             "error",  "-y",          "-f",
                             "lavfi",  "-i",          "testsrc=size=64x48:rate=10:duration=1",
                             "-i",     tone.string(), "-map",
                             "0:v",    "-map",        "1:a",
                             "-c:v",   "mpeg4",       "-c:a",
                             "aac",    video.string()}));
    auto decoded = decode_media_to_mono(video);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_NEAR(double(decoded->size()), 16000.0, 800.0);

    // The same picture without sound opens as media but has nothing to decode.
    const auto silent_video = dir / "silent.mp4";
    ASSERT_TRUE(
        run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", silent_video.string()}));
    EXPECT_EQ(decode_media_to_mono(silent_video).error().message, "The file has no audio track");
}

TEST(DecodeMedia, RefusesWhatIsNotAPlainLocalMediaFile) {
    TempDir dir;
    const auto missing = decode_media_to_mono(dir / "missing.wav");
    // The message names the path and the cause carries the system's reason, so the two are checked
    // apart.
    EXPECT_EQ(missing.error().message, "Failed to open " + (dir / "missing.wav").string());
    EXPECT_EQ(missing.error().cause, "No such file or directory");

    const auto text = dir / "notes.mp3";
    // The name ends in .mp3 but the content is plain text, which shows that the extension alone is
    // not enough.
    std::ofstream(text) << "These are my meeting notes, not an MP3 file at all.\n";
    EXPECT_EQ(decode_media_to_mono(text).error().message, "Not a supported audio or video file");

    // Playlists and concatenation scripts would open other files on the file's say-so, here files that
    // sit beside them in the working directory.
    sox_tone(dir, "tone.wav", "16000", "1", {"-b", "16"});
    const auto concat = dir / "list.ffconcat";
    std::ofstream(concat) << "ffconcat version 1.0\nfile 'tone.wav'\n";
    const auto playlist = dir / "list.m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ntone.wav\n#EXT-X-ENDLIST\n";
    const auto previous_directory = std::filesystem::current_path();
    // The scripts name tone.wav by a relative path, so the working directory is changed to where
    // that file exists; a refusal is then not just due to a missing file.
    std::filesystem::current_path(dir.path());
    const auto from_concat = decode_media_to_mono(concat);
    const auto from_playlist = decode_media_to_mono(playlist);
    // Restored before the first ASSERT, which would return early and leave the whole process in
    // this directory.
    std::filesystem::current_path(previous_directory);
    ASSERT_FALSE(from_concat.has_value());
    EXPECT_EQ(from_concat.error().message, "Not a supported audio or video file");
    ASSERT_FALSE(from_playlist.has_value());
    EXPECT_EQ(from_playlist.error().message, "Not a supported audio or video file");

    // A file of zero bytes gets the same answer as unknown content.
    const auto empty = dir / "empty.wav";
    std::ofstream(empty).close();
    EXPECT_EQ(decode_media_to_mono(empty).error().message, "Not a supported audio or video file");

    // A pipe would keep the file transcription waiting for a writer.
    const auto fifo = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto from_fifo = decode_media_to_mono(fifo);
    ASSERT_FALSE(from_fifo.has_value());
    // to_string() joins the message and the cause with a colon.
    EXPECT_EQ(from_fifo.error().to_string(), "Failed to open " + fifo.string() + ": not a regular file");
}

TEST(DecodeMedia, RefusesFilesLongerThanTheCap) {
    TempDir dir;
    const auto path = sox_tone(dir, "long.flac", "44100", "1", {"-b", "16"}, "3");
    // The same 3 s file passes a cap of 4 s and is refused at 2 s, so the cap makes the difference
    // and not the file.
    EXPECT_TRUE(decode_media_to_mono(path, DecodeLimits{4.0}).has_value());
    const auto refused = decode_media_to_mono(path, DecodeLimits{2.0});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("longer than"), std::string::npos) << refused.error().message;
}

std::vector<unsigned char> file_bytes(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    // The bytes are returned as unsigned, so that values from 0x80 up do not become negative when
    // the header fields are put together by shifting.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WriteWav, WritesSixteenBitPcmWithExactLengths) {
    TempDir dir;
    const auto path = dir / "out.wav";
    // Covers full scale, values beyond it on both sides, NaN, a huge value and one too small to
    // reach a single step.
    const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 2.0f, -2.0f, std::nanf(""), 1e12f, -0.00001f};
    ASSERT_TRUE(write_wav_samples(path, samples).has_value());
    const auto bytes = file_bytes(path);
    // A plain PCM header takes 44 bytes, and each sample adds two.
    ASSERT_EQ(bytes.size(), 44u + 2u * samples.size());
    // WAV stores its numbers with the lowest byte first.
    auto u32 = [&](std::size_t at) {
        return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24);
    };
    auto s16 = [&](std::size_t i) { return int16_t(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8); };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out its own field and the tag before it, eight bytes together.
    EXPECT_EQ(u32(4), bytes.size() - 8);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u32(24), 16000u);
    // The byte rate is 16000 samples of two bytes each.
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(40), 2u * samples.size());
    // Samples are scaled by 32767 and cut off toward zero, so 0.5 gives 16383.5 and is stored as
    // 16383. 2.0 and 1e12 stop at 32767, -2.0 stops at -32768, and NaN becomes 0.
    const std::vector<int16_t> expected = {32767, -32767, 16383, 32767, -32768, 0, 32767, 0};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(s16(i), expected[i]) << i;

    // The decoder reads it back without resampling.
    auto decoded = decode_media_to_mono(path);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), samples.size());
    // Writing scales by 32767 but reading divides by 32768, so 0.5 comes back slightly smaller.
    EXPECT_EQ((*decoded)[2], 16383.0f / 32768.0f);
}

TEST(WriteWav, EmptyRecordingAndUnwritablePath) {
    TempDir dir;
    const auto path = dir / "empty.wav";
    ASSERT_TRUE(write_wav_samples(path, {}).has_value());
    const auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 44u);
    // The combined bytes are zero exactly when each byte of the data size is zero.
    EXPECT_EQ(bytes[40] | bytes[41] | bytes[42] | bytes[43], 0);
    // Missing parent directories are not created; the system's reason appears in the error.
    const auto failed = write_wav_samples(dir / "no" / "such" / "dir.wav", std::vector<float>{0.1f});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
}

} // namespace
} // namespace sonvera::audio_toolkit

namespace sonvera::audio_toolkit {
namespace {

// Overwrites the media data of a mono AAC MP4 file, leaving its index intact: every packet then opens
// with a channel-pair element that a mono stream cannot hold.
void scramble_mdat(const std::filesystem::path & path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string content(bytes.begin(), bytes.end());
    const auto at = content.find("mdat");
    // This returns from the helper alone, so the calling test goes on with the file unchanged.
    ASSERT_NE(at, std::string::npos);
    // An MP4 box begins with its size, highest byte first, in the four bytes before its type.
    const auto size = uint32_t(uint8_t(bytes[at - 4])) << 24 | uint32_t(uint8_t(bytes[at - 3])) << 16 |
                      uint32_t(uint8_t(bytes[at - 2])) << 8 | uint32_t(uint8_t(bytes[at - 1]));
    // The size includes the eight header bytes. With at 44 and a size of 1008, the box ends before
    // byte 1048, and the 1000 bytes from 48 to 1047 are overwritten.
    for (std::size_t i = at + 4; i < at - 4 + size && i < bytes.size(); ++i)
        bytes[i] = char(0x20);
    // Goes back to the start to write over the old content; the length stays the same, so the
    // positions in the index still fit.
    file.seekp(0);
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

TEST(DecodeMedia, SkipsMalformedPacketsAndReportsNoAudio) {
    TempDir dir;
    const auto source = sox_tone(dir, "tone.wav", "44100", "1", {"-b", "16"});
    const auto path = ffmpeg_convert(dir, source, "broken.m4a", {"-c:a", "aac"});
    scramble_mdat(path);
    std::ostringstream captured;
    auto logger = std::make_shared<spdlog::logger>(
        "decode", std::make_shared<spdlog::sinks::ostream_sink_mt>(captured));
    auto previous = spdlog::default_logger();
    // The decoder's warnings are caught by replacing the default logger, which is put back right
    // after the decode so that a failed check cannot leave it in place.
    spdlog::set_default_logger(logger);
    const auto decoded = decode_media_to_mono(path);
    spdlog::set_default_logger(previous);
    std::size_t warnings = 0;
    // Counts the occurrences by searching on from one character after each match.
    for (auto at = captured.str().find("Skipping an undecodable packet: "); at != std::string::npos;
         at = captured.str().find("Skipping an undecodable packet: ", at + 1))
        ++warnings;
    // AAC commonly packs 1024 samples into a packet, so one second at 44.1 kHz makes about 43; the
    // bound of 40 leaves some room.
    EXPECT_GE(warnings, 40u) << "one per packet of a second of AAC";
    ASSERT_FALSE(decoded.has_value());
    // When no packet yields sound, the result is an error and not an empty list of samples.
    EXPECT_EQ(decoded.error().to_string(), "The file has no audio");
}

} // namespace
} // namespace sonvera::audio_toolkit
