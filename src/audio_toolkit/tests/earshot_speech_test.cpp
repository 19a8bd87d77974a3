/*
 * Measures how often EarshotVad calls a 256-sample frame speech, using audio whose nature is known
 * beforehand. Apart from a block of zeros built in memory, the clips come from espeak-ng and sox
 * through files in a TempDir and are read back as 16 kHz mono floats. Spoken clips must score
 * above 0.6, while noise and sine tones must stay below 0.02, so the detector is bounded from both
 * sides.
 */
#include "audio_toolkit/vad/earshot_vad.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sonvera::audio_toolkit {
namespace {

using testing::TempDir;

// Share of 256-sample frames called speech, over frames whose level passes `min_rms` (0: all frames).
double speech_share(const std::vector<float> & audio, float min_rms = 0.0f) {
    // A new detector for each clip keeps the frames of one clip from influencing the verdicts on
    // the next.
    EarshotVad vad;
    std::size_t counted = 0;
    std::size_t speech = 0;
    // A tail shorter than a frame is left out: 600 samples give two frames and 88 unread samples.
    for (std::size_t at = 0; at + 256 <= audio.size(); at += 256) {
        std::span<const float> frame(audio.data() + at, 256);
        // The detector gets each frame before the level check, so that it hears contiguous audio
        // even where quiet frames are not counted.
        const bool voice = *vad.is_voice(frame);
        double energy = 0.0;
        for (float s : frame)
            energy += double(s) * s;
        if (std::sqrt(energy / 256.0) < min_rms)
            continue;
        ++counted;
        speech += voice;
    }
    // With no counted frame the share is 0.0 instead of a division by zero.
    return counted ? double(speech) / double(counted) : 0.0;
}

std::vector<float> sox_noise(const TempDir & dir, const std::string & colour, const std::string & volume) {
    const auto raw = dir / (colour + ".f32");
    // EXPECT is needed here because ASSERT returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-t", "f32", raw.string(),
                                      "synth", "4", colour, "vol", volume}));
    return testing::read_f32(raw);
}

TEST(EarshotSpeech, TellsSpokenWordsFromSilenceAndNoise) {
    TempDir dir;
    const auto speech =
        testing::speech_16k(dir, "The quick brown fox jumps over the lazy dog. Please write this down.");
    ASSERT_GT(speech.size(), 16000u);
    const double share = speech_share(speech, 0.02f);
    EXPECT_GT(share, 0.6) << "audible speech frames";
    RecordProperty("speech_share", std::to_string(share));

    EXPECT_EQ(speech_share(std::vector<float>(64000, 0.0f)), 0.0);
    for (const char * colour : {"whitenoise", "pinknoise", "brownnoise"}) {
        for (const char * volume : {"0.05", "0.5"}) {
            const auto noise = sox_noise(dir, colour, volume);
            // Four seconds at 16 kHz are 64000 samples. Without this floor an empty clip would
            // score 0.0 and pass the check below.
            ASSERT_GT(noise.size(), 60000u);
            EXPECT_LT(speech_share(noise), 0.02) << colour << " at " << volume;
        }
    }
}

TEST(EarshotSpeech, SteadyTonesAreNotSpeech) {
    TempDir dir;
    for (const char * hz : {"50", "200", "440", "1000", "3000"}) {
        const auto raw = dir / (std::string(hz) + ".f32");
        ASSERT_TRUE(testing::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-t", "f32", raw.string(),
                                          "synth", "3", "sine", hz, "vol", "0.3"}));
        EXPECT_LT(speech_share(testing::read_f32(raw)), 0.02) << hz << " Hz";
    }
}

TEST(EarshotSpeech, QuietSpeechAndLoudSpeechAreBothFound) {
    TempDir dir;
    auto speech = testing::speech_16k(dir, "Seven hundred and twenty five");
    for (float gain : {0.1f, 3.0f}) { // the loud copy clips beyond 1 and is clamped
        std::vector<float> scaled(speech);
        for (float & s : scaled)
            s *= gain;
        // The level floor moves with the gain, 0.002 for the quiet copy and 0.06 for the loud one,
        // so that pauses are left out at both volumes.
        EXPECT_GT(speech_share(scaled, 0.02f * gain), 0.6) << gain;
    }
}

} // namespace
} // namespace sonvera::audio_toolkit
