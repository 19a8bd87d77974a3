// Single and batched runs: a padded batch equals the single runs, a batch with an utterance that cannot
// be featurised falls back to one run each, an abort stops the run.

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace granite5_ctc_test {
namespace {

// What one utterance yields when it is run alone, copied out of the session so that it outlives
// it. The batch tests take these values as their reference.
struct Single {
    std::vector<int32_t> ids;
    std::vector<float> p;
    std::string text;
    std::vector<float> logits;
};

class Granite5CtcRun : public ::testing::Test {
protected:
    // A fatal ASSERT here makes gtest skip the test body, so the tests may use the model and the
    // audio without checking them again. Each test gets its own fixture object, so a test that
    // edits params does not affect the next.
    void SetUp() override {
        load(small_model_path(), m);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        GgufData golden(golden_dir() + "/reference.gguf");
        audio = golden.floats("audio");
        ASSERT_FALSE(audio.empty());
        murmex_run_params_init(&params);
    }
    // A new session for each call keeps results of an earlier run out of this one. The status
    // check is EXPECT because ASSERT macros cannot be used in a function that returns a value.
    Single single(const float * samples, int n) {
        Session s(m.model, 1);
        Single out;
        EXPECT_EQ(murmex::granite5_ctc::run(s.session, samples, n, params), MURMEX_STATUS_OK);
        for (const auto & token : s.session->tokens) {
            out.ids.push_back(token.id);
            out.p.push_back(token.p);
        }
        out.text = s.session->text;
        out.logits = s.get().logits;
        return out;
    }
    Loaded m;
    std::vector<float> audio;
    murmex_run_params params;
};

TEST_F(Granite5CtcRun, PaddedBatchEqualsSingleRuns) {
    // 30 and 25 encoder frames: the second is decoded with its own 12 final frames, not the padded 15.
    const int counts[] = {static_cast<int>(audio.size()), 8000};
    // The second utterance starts 1600 samples in and takes 8000, so the golden audio must hold at
    // least 9600 samples.
    const float * samples[] = {audio.data(), audio.data() + 1600};
    Session s(m.model, 2);
    ASSERT_EQ(murmex::granite5_ctc::run_batch(s.session, samples, counts, 2, params), MURMEX_STATUS_OK);
    ASSERT_EQ(s.session->batch_results.size(), 2u);
    // A reference into the batch session. It stays valid through the loop because single() runs in
    // a session of its own.
    const std::vector<float> & batch_logits = s.get().logits;
    const size_t v = m.get().hparams.output_dim;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Single want = single(samples[i], counts[i]);
        const auto & got = s.session->batch_results[static_cast<size_t>(i)];
        EXPECT_EQ(got.status, MURMEX_STATUS_OK);
        EXPECT_EQ(got.text, want.text);
        ASSERT_EQ(got.tokens.size(), want.ids.size());
        for (size_t k = 0; k < want.ids.size(); ++k) {
            EXPECT_EQ(got.tokens[k].id, want.ids[k]);
            EXPECT_NEAR(got.tokens[k].p, want.p[k], 1e-4f);
        }
        // Frames of utterance i in the batch's [V, 15, 2] logits.
        float worst = 0.0f;
        // The bound is the single run's size, so the padding of the shorter utterance is left out.
        // Utterance 1 starts at 15 * v and is compared over 12 * v values, which leaves its frames
        // 12 to 14 unread.
        for (size_t j = 0; j < want.logits.size(); ++j) {
            worst = std::max(worst,
                             std::fabs(batch_logits[static_cast<size_t>(i) * 15 * v + j] - want.logits[j]));
        }
        EXPECT_LT(worst, 1e-3f);
    }
}

TEST_F(Granite5CtcRun, BatchFallsBackToSingleRunsPerUtterance) {
    const Single first = single(audio.data(), static_cast<int>(audio.size()));
    const int counts[] = {static_cast<int>(audio.size()), 100, 4000};
    // The third entry pairs a plausible count with a null pointer, so it is the missing pointer
    // and not the length that must be refused.
    const float * samples[] = {audio.data(), audio.data(), nullptr};
    Session s(m.model, 1);
    // The call as a whole returns OK although two utterances fail. Their errors show up in the
    // status of each batch result.
    ASSERT_EQ(murmex::granite5_ctc::run_batch(s.session, samples, counts, 3, params), MURMEX_STATUS_OK);
    ASSERT_EQ(s.session->batch_results.size(), 3u);
    EXPECT_EQ(s.session->batch_results[0].status, MURMEX_STATUS_OK);
    EXPECT_EQ(s.session->batch_results[0].text, first.text);
    EXPECT_EQ(s.session->batch_results[1].status, MURMEX_STATUS_INVALID_ARGUMENT); // shorter than one hop
    EXPECT_EQ(s.session->batch_results[2].status, MURMEX_STATUS_INVALID_ARGUMENT); // no samples
    EXPECT_TRUE(s.session->batch_results[2].text.empty());
}

TEST_F(Granite5CtcRun, RunParametersChangeNothingAndAbortStops) {
    const Single plain = single(audio.data(), static_cast<int>(audio.size()));
    params.language = "fr";
    params.timestamps = MURMEX_TIMESTAMPS_WORD;
    EXPECT_EQ(single(audio.data(), static_cast<int>(audio.size())).text, plain.text);

    Session s(m.model, 1);
    // Asks for an abort at each poll, so the run cannot complete.
    s.session->abort_callback = [](void *) { return 1; };
    EXPECT_EQ(murmex::granite5_ctc::run(s.session, audio.data(), static_cast<int>(audio.size()), params),
              MURMEX_STATUS_ABORTED);
    EXPECT_EQ(s.session->aborted, 1);
    // The callback is still set, so this also pins the order of checks: an empty input is reported
    // as an invalid argument and not as an abort.
    EXPECT_EQ(murmex::granite5_ctc::run(s.session, audio.data(), 0, params), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace granite5_ctc_test
