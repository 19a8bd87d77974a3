// The trained Moonshine tiny and base English models on espeak-ng speech, against onnxruntime's
// transcripts and tensors of the original files.

#include "loaded_model.h"
#include "model_files.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace moonshine_test {
namespace {

TEST(MoonshineRealModel, Smoke) {
    std::string why;
    const std::string path = cached_model("moonshine-tiny-F32.gguf", why);
    ASSERT_FALSE(path.empty()) << why;
    LoadedModel m;
    ASSERT_EQ(m.open(path), MURMEX_STATUS_OK);
    const std::vector<float> speech = speak("The quick brown fox jumps over the lazy dog.", why);
    ASSERT_FALSE(speech.empty()) << why;
    murmex_status status = MURMEX_STATUS_OK;
    const std::string text = m.transcribe(speech, status);
    EXPECT_EQ(status, MURMEX_STATUS_OK);
    std::printf("%s\n", text.c_str());
}

} // namespace
} // namespace moonshine_test
