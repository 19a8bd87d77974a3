#include "support.h"

#include "log_capture.h"

#include <gtest/gtest.h>

namespace canary_qwen_test {
namespace {

TEST(CanaryQwenLoad, SmallModelLoadsAndRuns) {
    const ModelFile file(SmallModel{});
    murmex_status st = MURMEX_STATUS_OK;
    const Model m = load(file.path(), &st);
    ASSERT_EQ(st, MURMEX_STATUS_OK);
    const Session s = open_session(m.get());
    ASSERT_NE(s, nullptr);
    const murmex_status r = run(s, speech());
    EXPECT_TRUE(r == MURMEX_STATUS_OK || r == MURMEX_STATUS_OUTPUT_TRUNCATED || r == MURMEX_STATUS_OUTPUT_REPETITION)
        << r;
}

} // namespace
} // namespace canary_qwen_test
