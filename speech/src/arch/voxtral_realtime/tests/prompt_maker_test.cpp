// The maker's own offline streaming request (mistral-common over the converter's small tekken.json, and
// the realtime extractor on its padded audio; tools/reference/prompt_maker_reference.py) against our
// prompt, padding and front end on the same clips and delays.

#include "support.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <string>

namespace vr_test {
namespace {

constexpr int clips[] = {48640, 48641};
constexpr int delays[] = {6, 30};

const test_support::GoldenFile & maker() {
    static const test_support::GoldenFile g(golden("prompt_maker.gguf"));
    return g;
}

// The speech repeated to `n` samples, as the reference writer cuts it.
std::vector<float> clip(int n) {
    const std::vector<float> speech = test_support::read_wav(VOXTRAL_REALTIME_SPEECH_WAV);
    std::vector<float> out;
    while (out.size() < static_cast<size_t>(n)) {
        out.insert(out.end(), speech.begin(), speech.end());
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(VoxtralRealtimePromptMaker, OfflinePromptAndPaddingFollowTheRequest) {
    ASSERT_TRUE(maker().ok());
    const Model model = load(golden("tekken_fixture.gguf"));
    ASSERT_TRUE(model);
    const vr::Model & m = inner(model);
    for (const int n : clips) {
        for (const int delay : delays) {
            const std::string key = std::to_string(n) + "." + std::to_string(delay);
            SCOPED_TRACE(key);
            EXPECT_EQ(vr::offline_prompt(m, delay), maker().ints("ids." + key));
            EXPECT_EQ(vr::padded_samples(m.hparams, n, delay), maker().ints("samples." + key).at(0));
        }
    }
}

// The features of the padded clip within the spread of two float32 front ends.
TEST(VoxtralRealtimePromptMaker, FeaturesOfThePaddedClipAreTheExtractors) {
    ASSERT_TRUE(maker().ok());
    const Model model = load(golden("tekken_fixture.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    for (const int n : clips) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = clip(n);
        int32_t frames = 0;
        ASSERT_EQ(vr::offline_features(inner(session), inner(model), audio.data(), n, delays[0], frames),
                  MURMEX_STATUS_OK);
        const std::vector<float> expected = maker().floats("mel." + std::to_string(n));
        ASSERT_EQ(inner(session).mel.size(), expected.size()) << frames << " frames";
        EXPECT_LT(relative_error(inner(session).mel, expected), 5e-5);
    }
}

} // namespace
} // namespace vr_test
