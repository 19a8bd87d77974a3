// The batched run against GraniteSpeechPlusForConditionalGeneration.generate() on one padded batch with its
// feature mask and left-padded prompts (tools/reference/granite_speech_batch_reference.py): each
// utterance's text begins with the reference's greedy tokens.
#include "batch_stretches.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace granite_test {
namespace {

// Compares text rather than token ids: the reference tokens go through the model's own vocabulary,
// and the result must be a prefix of the batch's raw text.
TEST(GraniteBatchReference, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    const test_support::GoldenFile reference_batch(golden("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    const std::vector<const float *> samples = murmex_test::batch_stretches(speech(), starts, counts);
    ASSERT_EQ(samples.size(), 3u);
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    const murmex_run_params params = run_params();
    ASSERT_EQ(gr::run_batch(session.get(), samples.data(), counts.data(), 3, params), MURMEX_STATUS_OK);
    // A fallback to the single run would also return OK with three results, so the allocated cache
    // is the proof that the batched road was taken.
    ASSERT_NE(inner(session).batched_cache.k, nullptr) << "the batch took the single run";
    const auto & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t u = 0; u < results.size(); ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(u));
        // An empty or very short reference would match nearly any text, so at least 8 tokens are
        // required.
        ASSERT_GE(tokens.size(), 8u);
        const std::string want =
            inner(model).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        // The batch may decode further than the reference, so only the first want.size() bytes
        // count. A shorter raw text fails, since substr then returns less than want.
        EXPECT_EQ(results[u].raw_text.substr(0, want.size()), want);
    }
}

} // namespace
} // namespace granite_test
