// The maker's own transcription request (mistral-common over the converter's small tekken.json, and the
// feature extractor as VoxtralProcessor runs it; tools/reference/prompt_maker_reference.py) against our
// prompt builder, padding and front end on the same clips.

#include "small_model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace voxtral_test {
namespace {

constexpr int clips[] = {16000, 480001};

const test_support::GoldenFile & maker() {
    static const test_support::GoldenFile g(golden("prompt_maker.gguf"));
    return g;
}

std::vector<float> clip(int n) {
    std::vector<float> out;
    while (out.size() < static_cast<size_t>(n)) {
        out.insert(out.end(), speech().begin(), speech().end());
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

int audio_tokens(const std::vector<int32_t> & ids, int32_t audio_id) {
    return static_cast<int>(std::count(ids.begin(), ids.end(), audio_id));
}

TEST(VoxtralPromptMaker, TranscriptionRequestIdsWithAndWithoutLanguage) {
    ASSERT_TRUE(maker().ok());
    const Model model = load(golden("tekken_fixture.gguf"));
    ASSERT_TRUE(model);
    const vx::VoxtralModel & m = inner(model);
    for (const int n : clips) {
        for (const char * language : {"en", static_cast<const char *>(nullptr)}) {
            const std::string key = std::to_string(n) + "." + (language != nullptr ? language : "none");
            SCOPED_TRACE(key);
            const std::vector<int32_t> expected = maker().ints("ids." + key);
            ASSERT_FALSE(expected.empty());
            const murmex_run_params params = transcribe_params(language);
            vx::Prompt ours;
            ASSERT_EQ(vx::build_prompt(m, &params, audio_tokens(expected, m.hparams.audio_token_id), ours),
                      MURMEX_STATUS_OK);
            EXPECT_EQ(ours.ids, expected);
        }
    }
}

// The clip padded to whole windows, and its features within the spread of float32 log-mel: the maker's
// extractor runs in float32 too, and the two differ by about 2e-5 at most on values near -1 to 1.
TEST(VoxtralPromptMaker, ClipsPadToTheMakersLengthAndFeatures) {
    ASSERT_TRUE(maker().ok());
    const Model model = load(golden("tekken_fixture.gguf"));
    ASSERT_TRUE(model);
    const vx::VoxtralModel & m = inner(model);
    const vx::HParams & hp = m.hparams;
    for (const int n : clips) {
        SCOPED_TRACE(n);
        const int64_t windows = vx::window_count(hp, n);
        const int64_t padded = windows * vx::window_samples(hp);
        ASSERT_EQ(padded, maker().ints("samples." + std::to_string(n)).at(0));

        std::vector<float> audio = clip(n);
        audio.resize(static_cast<size_t>(padded), 0.0f);
        std::vector<float> mel;
        int32_t bins = 0;
        int32_t frames = 0;
        ASSERT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, &bins, &frames, 2, 0),
                  MURMEX_STATUS_OK);
        ASSERT_EQ(bins, hp.num_mel_bins);
        ASSERT_EQ(frames, windows * vx::frames_per_window(hp));
        const std::vector<float> expected = maker().floats("mel." + std::to_string(n));
        EXPECT_LT(relative_error(mel, bin_major(expected, static_cast<size_t>(bins),
                                                static_cast<size_t>(vx::frames_per_window(hp)))),
                  5e-5);
    }
}

// The released window geometry gives as many audio tokens a window as the maker's 12.5 a second.
TEST(VoxtralPromptMaker, ReleasedGeometryGivesTheMakersAudioTokenCount) {
    ASSERT_TRUE(maker().ok());
    const std::string path = temp_path("prompt_maker");
    std::string why;
    ASSERT_TRUE(SmallModel{}.write(path, why)) << why;
    const Model model = load(path);
    std::remove(path.c_str());
    ASSERT_TRUE(model);
    const vx::HParams & hp = inner(model).hparams;
    for (const int n : clips) {
        SCOPED_TRACE(n);
        // The fixture's [AUDIO] is 5.
        const int expected = audio_tokens(maker().ints("ids." + std::to_string(n) + ".none"), 5);
        EXPECT_EQ(vx::window_count(hp, n) * vx::tokens_per_window(hp), expected);
    }
}

} // namespace
} // namespace voxtral_test
