// The batch run against CohereAsrForConditionalGeneration.generate() on one padded batch with its
// attention mask (tools/reference/cohere_batch_reference.py), through the small model with the front end
// the converter now writes (zero padding, as the reference's extractor): each utterance's text begins with
// the reference's greedy tokens.
#include "session_support.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cohere_test;

TEST(CohereBatchReference, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    const test_support::GoldenFile reference_batch(golden("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(counts.size(), 3u);
    std::vector<const float *> samples;
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_LE(static_cast<size_t>(starts[i]) + static_cast<size_t>(counts[i]), speech().size());
        samples.push_back(speech().data() + starts[i]);
    }
    const murmex_test::TempDir dir;
    ASSERT_TRUE(write_with_pad_mode(dir.file("cohere.gguf"), "constant"));
    const Model model = load(dir.file("cohere.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get(), 1, 0);
    ASSERT_TRUE(session);
    murmex_run_params params;
    murmex_run_params_init(&params);
    const murmex_status status = ch::run_batch(session.get(), samples.data(), counts.data(), 3, params);
    ASSERT_TRUE(status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED) << status;
    const auto & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t u = 0; u < results.size(); ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(u));
        ASSERT_GE(tokens.size(), 3u);
        const std::string want =
            inner(model).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        EXPECT_EQ(results[u].raw_text.substr(0, want.size()), want);
    }
}

} // namespace
