// The batch run against the single run on the reference model, with both flash switches on the CPU.

#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

namespace voxtral_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Checks that the batch operation gives the same status and text as a separate single run of the
// same audio, and that batches which do not qualify take the serial path. The run_batch helper
// calls the operation through the ops table, and single supplies the expected values from a
// session of its own. Which path was taken is read from batch_kv.k: it is set once the batched
// cache exists and stays null on a fresh session that ran serially.
struct Single {
    murmex_status status;
    std::string text;
    std::string raw;
};

// The context size must be the one the batch session uses, because it limits how much may be
// generated and so can change both text and status.
Single single(const Model & model, const std::vector<float> & audio, int n_ctx, const murmex_run_params & p) {
    const Session session = open_session(model.get(), 1, n_ctx);
    const murmex_status status = run(session, audio, p);
    // The texts as the session keeps them: a random model writes NUL bytes, where the C strings would end.
    return {status, inner(session).text, inner(session).raw_text};
}

// A null entry becomes a null sample pointer with count 0. Old results are cleared first because
// the operation appends to the list.
murmex_status run_batch(const Session & s, const std::vector<const std::vector<float> *> & audio,
                        const murmex_run_params & p) {
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const std::vector<float> * a : audio) {
        samples.push_back(a != nullptr ? a->data() : nullptr);
        counts.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
    }
    inner(s).batch_results.clear();
    return vx::ops.run_batch(s.get(), samples.data(), counts.data(), static_cast<int>(samples.size()), p);
}

class VoxtralBatch : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load(golden("voxtral.gguf"));
        ASSERT_TRUE(model_);
    }
    Model model_;
    // Members are constructed before SetUp runs, so both switches are in place when the model is
    // loaded.
    const ScopedEnv unguarded_{"MURMEX_NO_REPETITION_GUARD", "1"};
    const ScopedEnv flash_{"MURMEX_NO_FLASH", nullptr};
};

TEST_F(VoxtralBatch, TwoUtterancesAndAnEmptyOneMatchTheirSingleRuns) {
    const std::vector<float> empty;
    const murmex_run_params p = transcribe_params("en");
    const Session session = open_session(model_.get(), 1);
    // The empty input sits in the middle, so a result list that skipped inactive slots would shift
    // the last utterance and fail.
    ASSERT_EQ(run_batch(session, {&inputs()[1], &empty, &inputs()[3]}, p), MURMEX_STATUS_OK);
    EXPECT_NE(inner(session).batch_kv.k, nullptr) << "the batch took the batched road";
    const std::vector<murmex::UtteranceResult> & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[1].has_result, 0);
    for (const size_t i : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(i);
        // Result 0 belongs to input 1 and result 2 to input 3; result 1 is the empty one.
        const Single s = single(model_, inputs()[i == 0 ? 1 : 3], 0, p);
        EXPECT_EQ(results[i].status, s.status);
        EXPECT_EQ(results[i].raw_text, s.raw);
        EXPECT_EQ(results[i].text, s.text);
        ASSERT_EQ(results[i].segments.size(), 1u);
    }
}

TEST_F(VoxtralBatch, AnUtteranceTooLongForTheContextIsRefusedAlone) {
    const murmex_run_params p = transcribe_params();
    const Session session = open_session(model_.get(), 1, 500);
    LogCapture logs;
    // The long utterance comes first, so the accepted one runs in slot 1 beside an inactive slot
    // 0. The 500-token context also cuts the cache window below its starting size of 1024.
    ASSERT_EQ(run_batch(session, {&inputs()[3], &inputs()[1]}, p), MURMEX_STATUS_OK);
    const std::vector<murmex::UtteranceResult> & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(logs.contains("voxtral run_batch: utterance 0 input too long"));
    const Single s = single(model_, inputs()[1], 500, p);
    EXPECT_EQ(results[1].status, s.status);
    EXPECT_EQ(results[1].raw_text, s.raw);
}

TEST_F(VoxtralBatch, BatchesThatDoNotQualifyRunSerially) {
    murmex_run_params instruct = transcribe_params();
    instruct.task = MURMEX_TASK_INSTRUCT;
    instruct.prompt = "Summarise this.";
    struct Case {
        const char * name;
        std::vector<const std::vector<float> *> audio;
        murmex_run_params params;
        const char * chunk;
    };
    const Case cases[] = {
        {"one utterance", {&inputs()[1]}, transcribe_params(), nullptr},
        {"instruction", {&inputs()[1], &inputs()[2]}, instruct, nullptr},
        {"audio over the prefill chunk", {&inputs()[1], &inputs()[3]}, transcribe_params(), "50"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the session is opened and restored at the end of the iteration, so the chunk
        // size does not carry over into another case.
        const ScopedEnv chunk("MURMEX_PREFILL_CHUNK", c.chunk);
        const Session session = open_session(model_.get(), 1, 1024);
        LogCapture logs;
        ASSERT_EQ(run_batch(session, c.audio, c.params), MURMEX_STATUS_OK);
        // Meaningful because the session is new for each case; a cache kept from an earlier batch
        // would make the pointer non-null.
        EXPECT_EQ(inner(session).batch_kv.k, nullptr);
        ASSERT_EQ(inner(session).batch_results.size(), c.audio.size());
        for (size_t i = 0; i < c.audio.size(); ++i) {
            const Single s = single(model_, *c.audio[i], 1024, c.params);
            EXPECT_EQ(inner(session).batch_results[i].status, s.status);
            EXPECT_EQ(inner(session).batch_results[i].raw_text, s.raw);
        }
        if (c.chunk != nullptr) {
            // The message names utterance 1, so the first input fits within 50 tokens and it is
            // the second, with 100 audio tokens, that sends both to the serial run.
            EXPECT_TRUE(logs.contains("voxtral run_batch: utterance 1 needs >= 100 prompt tokens (> 50)"));
        }
    }
}

TEST_F(VoxtralBatch, WithoutFlashTheBatchRunsSerially) {
    // Overrides the fixture's setting for this test only. Just the path and the number of results
    // are checked here, not the texts.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Session session = open_session(model_.get(), 1);
    ASSERT_EQ(run_batch(session, {&inputs()[1], &inputs()[2]}, transcribe_params()), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batch_kv.k, nullptr);
    EXPECT_EQ(inner(session).batch_results.size(), 2u);
}

} // namespace
} // namespace voxtral_test
