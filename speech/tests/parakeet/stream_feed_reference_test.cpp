// The public stream path against transformers (tools/reference/parakeet_stream_feed_reference.py): raw
// audio fed in pieces of several sizes, then finalized, gives the tokens of NemotronAsrStreamingForRNNT's
// streaming generate() on the mel chunks its feature extractor cuts from the same audio, the short last
// chunk included.
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace parakeet_test;

TEST(ParakeetStreamFeedReference, FedPiecesAndFinalizeGiveTheStreamingClassTokens) {
    const GoldenFile golden(std::string(MURMEX_GOLDEN_DIR) + "/parakeet_stream_feed_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> speech = read_pcm16_wav(std::string(PARAKEET_TEST_DATA) + "/quick_fox.wav");
    ModelPtr model = load_model_file(std::string(MURMEX_GOLDEN_DIR) + "/parakeet_stream_rnnt.gguf");
    ASSERT_NE(model, nullptr);
    SessionPtr session = new_session(model);
    for (const int32_t r : {2, 1, 0}) {
        const std::string key = "feed.r" + std::to_string(r);
        const auto expected = golden.tokens(key + ".tokens");
        const int32_t samples = golden.i32(key + ".samples");
        ASSERT_FALSE(expected.empty()) << key;
        ASSERT_GT(samples, 0) << key;
        ASSERT_LE(static_cast<size_t>(samples), speech.size());
        for (const int piece : {160, 1000, 4000, 16000, 777}) {
            SCOPED_TRACE("lookahead " + std::to_string(r) + ", pieces of " + std::to_string(piece));
            ASSERT_EQ(begin_cache_aware(session, r), MURMEX_STATUS_OK);
            for (int32_t at = 0; at < samples; at += piece) {
                const int n = std::min(piece, samples - at);
                ASSERT_EQ(murmex_stream_feed(session.get(), speech.data() + at, n, nullptr),
                          MURMEX_STATUS_OK);
            }
            ASSERT_EQ(murmex_stream_finalize(session.get(), nullptr), MURMEX_STATUS_OK);
            EXPECT_EQ(decoded_rows(session.get()), expected);
            murmex_stream_reset(session.get());
        }
    }
}

} // namespace
