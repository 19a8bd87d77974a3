// Runs of the family on the small model: the reflect-padding bound, repeated runs of other lengths.

#include "fixtures.h"
#include "log_capture.h"

#include <gtest/gtest.h>

namespace ecapa_test {
namespace {

// Candidates are stored by label, not in the order the session lists them, so vectors from two
// runs compare element by element. The size 5 fits the five codes of SmallModel.
std::vector<float> logits_of(murmex_langid_session * session, const std::vector<float> & samples) {
    EXPECT_EQ(murmex_langid_run(session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
    std::vector<float> out(5);
    for (const Candidate & c : candidates(session)) {
        out[static_cast<size_t>(c.label)] = c.logit;
    }
    return out;
}

TEST(EcapaRun, AnInputOneFrameLongerThanTheLargestPadRunsAndOneAsLongFails) {
    SmallModel small;
    // Kernel 3 spans 2 * 51 frames beyond its centre, half of them on each side.
    small.dilations[2] = 51; // block 2 pads 51 frames on each side
    ModelPtr model = load_small(small);
    ASSERT_NE(model, nullptr);
    SessionPtr session = open_session(model.get());
    const std::vector<float> clip = clip_samples(1.0, 2);
    struct Case {
        int samples; // 160 per frame, plus one frame
        murmex_status expected;
    };
    // 8000 / 160 + 1 = 51 frames equals the pad and fails; 8160 gives 52. Reflection does not
    // repeat the edge frame, so a pad of 51 needs 52 frames.
    for (const Case c : {Case{8000, MURMEX_STATUS_INPUT_TOO_SHORT}, Case{8160, MURMEX_STATUS_OK}}) {
        SCOPED_TRACE(c.samples);
        murmex_test::LogCapture log;
        EXPECT_EQ(murmex_langid_run(session.get(), clip.data(), c.samples, nullptr), c.expected);
        EXPECT_EQ(log.contains(MURMEX_LOG_ERROR, "ecapa_tdnn run: T=51 is too short for reflect padding 51"),
                  c.expected != MURMEX_STATUS_OK);
        EXPECT_EQ(candidates(session.get()).size(), c.expected == MURMEX_STATUS_OK ? 5u : 0u);
    }
}

TEST(EcapaRun, RunsOfOtherLengthsOnOneSessionMatchFreshSessions) {
    ModelPtr model = load_small(SmallModel{});
    ASSERT_NE(model, nullptr);
    SessionPtr reused = open_session(model.get());
    const std::vector<float> short_clip = clip_samples(1.0, 4);
    const std::vector<float> long_clip = clip_samples(2.5, 5);
    const std::vector<float> first = logits_of(reused.get(), short_clip);
    const std::vector<float> second = logits_of(reused.get(), long_clip);
    // This session takes the long clip first, the opposite order, so each length is compared
    // between a first and a second run.
    SessionPtr fresh = open_session(model.get(), 2);
    EXPECT_LT(relative_difference(second, logits_of(fresh.get(), long_clip)), 1e-5f);
    EXPECT_LT(relative_difference(first, logits_of(fresh.get(), short_clip)), 1e-5f);
    // Guards the comparisons above: logits that ignored the input would pass them too.
    EXPECT_NE(first, second);
}

} // namespace
} // namespace ecapa_test
