// The padded batch run against the gigaam package's encoder on one padded batch with its lengths
// (tools/reference/gigaam_batch_reference.py): every utterance's encoder output over its own frames within
// ten times the spread of the reference's float32 run from its float64 one, and its greedy transducer and CTC
// tokens, frames and text exactly.

#include "arch/gigaam/gigaam.h"
#include "batch_stretches.h"
#include "small_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gigaam_test {
namespace {

using murmex::gigaam::GigaamSession;

TEST(GigaamBatchReference, PaddedBatchMatchesThePackagesBatch) {
    const Golden speech;
    const Golden g("batch_reference.gguf");
    ASSERT_NE(speech.data, nullptr);
    ASSERT_NE(g.data, nullptr);
    const std::vector<float> audio = speech.floats("audio");
    const std::vector<int32_t> starts = g.ints("batch.starts");
    const std::vector<int32_t> counts = g.ints("batch.counts");
    const std::vector<const float *> samples = murmex_test::batch_stretches(audio, starts, counts);
    ASSERT_EQ(samples.size(), 3u);
    for (const char * kind : {"rnnt", "ctc"}) {
        SCOPED_TRACE(kind);
        const std::string k = kind;
        Loaded m(golden_path((k + ".gguf").c_str()), 2);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        murmex_run_params params;
        murmex_run_params_init(&params);
        ASSERT_EQ(murmex::gigaam::run_batch(m.session, samples.data(), counts.data(), 3, params),
                  MURMEX_STATUS_OK);
        const auto & s = *static_cast<const GigaamSession *>(m.session);
        ASSERT_EQ(s.batch_results.size(), 3u);
        const size_t stride = s.encoded.size() / 3;
        for (size_t u = 0; u < 3; ++u) {
            SCOPED_TRACE("utterance " + std::to_string(u));
            const std::string key = k + "." + std::to_string(u);
            const std::vector<float> want = g.floats((key + ".encoded").c_str());
            ASSERT_LE(want.size(), stride);
            const auto first = s.encoded.begin() + static_cast<long>(u * stride);
            const double spread = g.number((key + ".spread").c_str());
            ASSERT_GT(spread, 0.0);
            EXPECT_LT(relative_error(std::vector<float>(first, first + static_cast<long>(want.size())), want),
                      10.0 * spread);
            const murmex::UtteranceResult & r = s.batch_results[u];
            EXPECT_EQ(r.status, MURMEX_STATUS_OK);
            const std::vector<int32_t> ids = g.ints((key + ".ids").c_str());
            const std::vector<int32_t> frames = g.ints((key + ".frames").c_str());
            ASSERT_EQ(r.tokens.size(), ids.size());
            for (size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(r.tokens[i].id, ids[i]) << i;
                EXPECT_EQ(r.tokens[i].t0_ms, 40 * frames[i]) << i;
            }
            EXPECT_EQ(r.raw_text, g.text((key + ".text").c_str()));
        }
    }
}

} // namespace
} // namespace gigaam_test
