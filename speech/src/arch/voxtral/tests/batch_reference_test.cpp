// The batch run against VoxtralForConditionalGeneration.generate() on one batch of left-padded prompts with
// their attention mask (tools/reference/voxtral_batch_reference.py): each utterance's text begins with the
// reference's greedy tokens.
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxtral_test {
namespace {

TEST(VoxtralBatchReference, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    // A random model repeats itself; with the guard on its texts would stop short of the reference's.
    const murmex_test::ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const murmex_test::ScopedEnv flash("MURMEX_NO_FLASH", nullptr);
    const test_support::GoldenFile reference_batch(golden("voxtral_batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> utterances = reference_batch.ints("batch.utterances");
    ASSERT_EQ(utterances.size(), 3u);
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const int32_t n : utterances) {
        ASSERT_LT(static_cast<size_t>(n), inputs().size());
        samples.push_back(inputs()[static_cast<size_t>(n)].data());
        counts.push_back(static_cast<int>(inputs()[static_cast<size_t>(n)].size()));
    }
    const Model model = load(golden("voxtral.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1);
    ASSERT_EQ(vx::ops.run_batch(session.get(), samples.data(), counts.data(), 3, transcribe_params("en")),
              MURMEX_STATUS_OK);
    EXPECT_NE(inner(session).batch_kv.k, nullptr) << "the batch took the batched road";
    const auto & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t u = 0; u < results.size(); ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(u));
        ASSERT_FALSE(tokens.empty());
        const std::string want =
            inner(model).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        EXPECT_EQ(results[u].raw_text.substr(0, want.size()), want);
    }
}

} // namespace
} // namespace voxtral_test
