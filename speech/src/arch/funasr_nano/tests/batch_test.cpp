// The batched run: agreeing with single runs, when it goes serial, and per-utterance statuses.

#include "batch_stretches.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include "arch/funasr_nano/prompt.h"

#include <gtest/gtest.h>

#include <string>

namespace funasr_nano_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Copies are joined without a gap, so the length is exactly `times` the original and expected
// durations can be worked out from the sample count.
std::vector<float> repeated(const std::vector<float> & x, int times) {
    std::vector<float> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), x.begin(), x.end());
    }
    return out;
}

// A null clip is passed on as a null pointer with count 0, which is how a test puts a missing
// utterance in the middle of a batch. The results land in the session's batch_results.
murmex_status run_batch(const Session & s, const std::vector<const std::vector<float> *> & clips,
                        const murmex_run_params & params) {
    std::vector<const float *> pointers;
    std::vector<int> counts;
    for (const std::vector<float> * c : clips) {
        pointers.push_back(c != nullptr ? c->data() : nullptr);
        counts.push_back(c != nullptr ? static_cast<int>(c->size()) : 0);
    }
    return fn::run_batch(s.get(), pointers.data(), counts.data(), static_cast<int>(clips.size()), params);
}

// The model is loaded anew for each test, while each test opens its own sessions, since context
// size and environment differ between them.
class FunAsrNanoBatch : public ::testing::Test {
protected:
    void SetUp() override {
        model = load(golden("funasr_nano.gguf"));
        ASSERT_TRUE(model);
    }
    Model model;
    const std::vector<float> half{speech().begin(),
                                  speech().begin() + static_cast<std::ptrdiff_t>(speech().size() / 2)};
    const std::vector<float> twice = repeated(speech(), 2);
};

// The clips differ in length on purpose: the shorter ones share a batch with a longer one, and
// neither that nor their position may change their result.
TEST_F(FunAsrNanoBatch, ThreeUtterancesEqualThreeSingleRuns) {
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    const murmex_run_params params = run_params();
    ASSERT_EQ(run_batch(session, {&speech(), &half, &twice}, params), MURMEX_STATUS_OK);
    const std::vector<murmex::UtteranceResult> batch = inner(session).batch_results;
    ASSERT_EQ(batch.size(), 3u);
    // Without this check a fallback to serial runs would make the comparison below pass without
    // exercising the batch.
    EXPECT_NE(inner(session).batch_kv.k, nullptr); // the batched road
    // A separate session keeps the single runs apart from the batch's caches; it is reused for all
    // three clips.
    const Session single = open_session(model.get());
    int index = 0;
    for (const std::vector<float> * clip : {&speech(), &half, &twice}) {
        SCOPED_TRACE(index);
        // The status is compared, not required to be OK, because both roads must also agree on any
        // other outcome.
        const murmex_status status = run(single, *clip, &params);
        EXPECT_EQ(batch[static_cast<size_t>(index)].status, status);
        EXPECT_EQ(batch[static_cast<size_t>(index)].text, inner(single).text);
        ASSERT_EQ(batch[static_cast<size_t>(index)].segments.size(), 1u);
        // At 16 samples per millisecond, a clip of 16000 samples must end at 1000 ms.
        EXPECT_EQ(batch[static_cast<size_t>(index)].segments[0].t1_ms,
                  static_cast<int64_t>(clip->size()) / 16);
        ++index;
    }
}

// Against the class's encoder and adaptor on one padded, masked batch and its generate() over left-padded
// prompts (tools/reference/funasr_nano_batch_reference.py): each utterance's raw text begins with the
// reference batch's greedy tokens.
TEST_F(FunAsrNanoBatch, PaddedBatchBeginsWithTheReferenceBatchTokens) {
    const test_support::GoldenFile reference_batch(golden("batch_reference.gguf"));
    ASSERT_TRUE(reference_batch.ok());
    const std::vector<int32_t> starts = reference_batch.ints("batch.starts");
    const std::vector<int32_t> counts = reference_batch.ints("batch.counts");
    // The reference file stores where each utterance was cut from the speech, so both sides work
    // on the same samples.
    const std::vector<const float *> first = murmex_test::batch_stretches(speech(), starts, counts);
    ASSERT_EQ(first.size(), 3u);
    std::vector<std::vector<float>> stretches;
    for (size_t i = 0; i < first.size(); ++i) {
        stretches.emplace_back(first[i], first[i] + counts[i]);
    }
    // The reference is plain greedy output, so the repetition guard is switched off before the
    // session opens and stays off until the test ends.
    const ScopedEnv guard_off("MURMEX_NO_REPETITION_GUARD", "1");
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    // The addresses are taken only after `stretches` has stopped growing, as a reallocation would
    // leave them dangling.
    ASSERT_EQ(run_batch(session, {&stretches[0], &stretches[1], &stretches[2]}, run_params()),
              MURMEX_STATUS_OK);
    EXPECT_NE(inner(session).batch_kv.k, nullptr); // the batched road
    const std::vector<murmex::UtteranceResult> & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<int32_t> tokens = reference_batch.ints("tokens." + std::to_string(i));
        const std::string want =
            inner(model).vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
        // Only the beginning has to match, since our run may generate more than the reference did.
        // If raw_text is shorter than `want`, substr returns all of it and the comparison fails
        // instead of throwing.
        EXPECT_EQ(results[i].raw_text.substr(0, want.size()), want);
    }
}

TEST_F(FunAsrNanoBatch, OneUtteranceAndNoFlashGoSerial) {
    const murmex_run_params params = run_params();
    {
        const Session session = open_session(model.get());
        ASSERT_EQ(run_batch(session, {&speech()}, params), MURMEX_STATUS_OK);
        EXPECT_EQ(inner(session).batch_results.size(), 1u);
        EXPECT_EQ(inner(session).batch_kv.k, nullptr);
    }
    // Two utterances are used here, so the serial road can come only from the variable and not
    // from the batch size.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Session session = open_session(model.get());
    ASSERT_EQ(run_batch(session, {&speech(), &half}, params), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batch_results.size(), 2u);
    EXPECT_EQ(inner(session).batch_kv.k, nullptr);
}

TEST_F(FunAsrNanoBatch, MissingAndTooLongUtterancesKeepTheirStatus) {
    // A context that holds the short clip's prompt and 256 outputs but not the long clip's.
    const fn::FunAsrNanoModel & m = inner(model);
    std::vector<int32_t> prompt;
    int32_t prefix = 0;
    ASSERT_EQ(fn::build_prompt_tokens(m.vocab, m.chat_ids, "", nullptr, false, 2, prompt, prefix),
              MURMEX_STATUS_OK);
    const std::vector<float> long_clip = repeated(speech(), 12); // 6 s, about 17 audio tokens
    // The prompt is measured with 2 audio tokens, and 4 positions are spare beyond the 256
    // outputs. About 17 audio tokens need some 15 more positions, which overruns the 4, so only
    // the long clip is refused.
    const Session session = open_session(model.get(), 1, static_cast<int>(prompt.size()) + 256 + 4);
    ASSERT_TRUE(session);
    LogCapture logs;
    // The call as a whole succeeds although two of its utterances fail; their failures show only
    // in their own entries.
    ASSERT_EQ(run_batch(session, {&speech(), nullptr, &long_clip}, run_params()), MURMEX_STATUS_OK);
    const auto & r = inner(session).batch_results;
    ASSERT_EQ(r.size(), 3u);
    // The short clip may end with a status other than OK; what counts is that its neighbours'
    // failures do not cost it its result.
    EXPECT_NE(r[0].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[0].has_result, 1);
    EXPECT_EQ(r[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, MURMEX_STATUS_INPUT_TOO_LONG);
    // The number is the zero-based position in the caller's list, still counting the null
    // utterance before it.
    EXPECT_TRUE(logs.contains("funasr_nano run_batch: utterance 2 input too long"));
}

TEST_F(FunAsrNanoBatch, HotWordsTooLongBesideOneUtteranceMakeItSerial) {
    // Terms that fit n_ctx - 304 but not after the long clip's audio tokens.
    const std::vector<float> long_clip = repeated(speech(), 12);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        words.push_back("Sonvera" + std::to_string(i));
    }
    // Collected in a second loop because growing `words` can move its strings, and short ones keep
    // their characters inside the object, so earlier c_str() pointers would dangle.
    std::vector<const char *> pointers;
    for (const std::string & w : words) {
        pointers.push_back(w.c_str());
    }
    murmex_run_params params = run_params();
    params.vocabulary = pointers.data();
    const fn::FunAsrNanoModel & m = inner(model);
    // The number of terms whose section takes the whole room of a run without audio.
    int fitting = 0;
    for (int n = 1; n <= 400; ++n) {
        params.n_vocabulary = n;
        murmex::FittedPrompt hot;
        // A room of 1 << 20 tokens keeps the builder from trimming, so the size measured is that
        // of all n terms.
        ASSERT_EQ(fn::build_vocabulary_prompt(m.vocab, &params, 1 << 20, "test", hot), MURMEX_STATUS_OK);
        // The limit is 1024 - 304 - 10 = 710 tokens. The scan stops at the first n above it and
        // keeps the last one that fitted. The margin of 10 is less than the long clip's roughly 17
        // audio tokens.
        if (static_cast<int64_t>(hot.vocabulary_ids.size()) > 1024 - 304 - 10) {
            break;
        }
        fitting = n;
    }
    ASSERT_GT(fitting, 2);
    params.n_vocabulary = fitting;
    const Session session = open_session(model.get());
    LogCapture logs;
    // With two utterances the batch size is no reason to go serial, which leaves the hot words as
    // the cause.
    ASSERT_EQ(run_batch(session, {&half, &long_clip}, params), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batch_results.size(), 2u);
    EXPECT_EQ(inner(session).batch_kv.k, nullptr); // serial
    EXPECT_TRUE(logs.contains("funasr_nano run")); // the single runs trim the terms per utterance
}

} // namespace
} // namespace funasr_nano_test
