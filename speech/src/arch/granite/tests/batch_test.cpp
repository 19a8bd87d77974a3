// The batched run against the single run utterance by utterance, the per-utterance statuses, and the
// roads that hand the batch to the single run.

#include "core/dump.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace granite_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Owns the samples and offers them in the pointer and count arrays that run_batch takes. pointers
// refer to the buffers inside audio, so audio must not change after construction, and a copy would
// still point into the batch it was copied from.
struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pointers;
    std::vector<int> counts;

    explicit Batch(std::vector<std::vector<float>> a) : audio(std::move(a)) {
        for (const auto & x : audio) {
            // Reads the member, not the moved-from argument. An empty vector becomes a null
            // pointer with count 0, which is how a test asks for an invalid utterance.
            pointers.push_back(x.empty() ? nullptr : x.data());
            counts.push_back(static_cast<int>(x.size()));
        }
    }
    int size() const { return static_cast<int>(audio.size()); }
};

Batch three_utterances() {
    return Batch({speech(), speech_prefix(30000), speech_prefix(20000)});
}

murmex_status run_batch(const Session & s, const Batch & b, const murmex_run_params & p = run_params()) {
    // gr::run_batch appends to batch_results, so results of an earlier call on the same session
    // would shift the indices the tests rely on.
    inner(s).batch_results.clear();
    return gr::run_batch(s.get(), b.pointers.data(), b.counts.data(), b.size(), p);
}

// The single runs share a second session, so neither road can see the other's caches. Status, raw
// text and final text must all agree for three different lengths, which also shows that padding
// the shorter prompts does not alter their output.
TEST(GraniteBatch, EachUtteranceMatchesItsSingleRun) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Batch batch = three_utterances();
    const Session batched = open_session(model.get());
    ASSERT_EQ(run_batch(batched, batch), MURMEX_STATUS_OK);
    const gr::GraniteSession & b = inner(batched);
    EXPECT_NE(b.batched_cache.k, nullptr);
    // An unused single cache shows that no utterance was quietly passed to the single run.
    EXPECT_EQ(b.single_cache.k, nullptr);
    EXPECT_EQ(b.batched_cache.capacity, 1024);
    ASSERT_EQ(b.batch_results.size(), 3u);
    const Session single = open_session(model.get());
    for (int i = 0; i < batch.size(); ++i) {
        SCOPED_TRACE(i);
        const murmex_run_params p = run_params();
        const murmex_status status = murmex_run(single.get(), batch.pointers[static_cast<size_t>(i)],
                                                batch.counts[static_cast<size_t>(i)], &p);
        const murmex::UtteranceResult & r = b.batch_results[static_cast<size_t>(i)];
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.raw_text, murmex_raw_text(single.get()));
        EXPECT_EQ(r.text, murmex_full_text(single.get()));
        ASSERT_EQ(r.segments.size(), 1u);
        // The segment ends with the utterance's own audio, not with the longest in the batch:
        // 30000 samples give 1875 ms and 20000 give 1250 ms.
        EXPECT_EQ(r.segments[0].t1_ms, batch.counts[static_cast<size_t>(i)] * 1000 / 16000);
    }
}

TEST(GraniteBatch, FailedUtterancesKeepTheirStatusAndTheOthersDecode) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    // Failures sit between two good utterances, so a shifted index would show. Entry 1 is null and
    // refused before the features. Entry 2 has 50 samples, which give a single frame and therefore
    // no pair to stack.
    const Batch batch({speech(), {}, std::vector<float>(50, 0.1f), speech_prefix(20000)});
    const Session session = open_session(model.get());
    ASSERT_EQ(run_batch(session, batch), MURMEX_STATUS_OK);
    const auto & results = inner(session).batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(results[1].raw_text.empty());
    EXPECT_FALSE(results[0].raw_text.empty());
    EXPECT_FALSE(results[3].raw_text.empty());

    // 30 audio tokens and the prompt need 412 positions; the shorter one fits a context of 400.
    const Session tight = open_session(model.get(), 400);
    const Batch two({speech(), speech_prefix(4000)});
    ASSERT_EQ(run_batch(tight, two), MURMEX_STATUS_OK);
    const auto & r = inner(tight).batch_results;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(r[0].raw_text.empty());
    // Only the length status is excluded, because in so small a context the output may still end
    // as truncated.
    EXPECT_NE(r[1].status, MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_FALSE(r[1].raw_text.empty());
}

TEST(GraniteBatch, OneUtteranceOrNoFlashRunsSerially) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session one = open_session(model.get());
    ASSERT_EQ(run_batch(one, Batch({speech_prefix(20000)})), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(one).batched_cache.k, nullptr);
    EXPECT_NE(inner(one).single_cache.k, nullptr);
    EXPECT_EQ(inner(one).batch_results.size(), 1u);

    // The variable has to be set before the session is opened, since flash_decoder is already
    // settled when open_session returns.
    const ScopedEnv no_flash("MURMEX_NO_FLASH", "1");
    const Session plain = open_session(model.get());
    EXPECT_FALSE(inner(plain).flash_decoder);
    ASSERT_EQ(run_batch(plain, three_utterances()), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(plain).batched_cache.k, nullptr);
    EXPECT_EQ(inner(plain).batch_results.size(), 3u);
}

TEST(GraniteBatch, KeywordsWithoutRoomHandTheBatchToTheSingleRun) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    // 400 keywords cannot fit beside the audio in a context of 1000. The terms point into words,
    // which therefore has to outlive the run.
    std::vector<std::string> words(400, "alpha");
    std::vector<const char *> terms;
    for (const auto & w : words) {
        terms.push_back(w.c_str());
    }
    murmex_run_params p = run_params();
    p.vocabulary = terms.data();
    p.n_vocabulary = static_cast<int32_t>(terms.size());
    const Session session = open_session(model.get(), 1000);
    const LogCapture log;
    ASSERT_EQ(run_batch(session, three_utterances(), p), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batched_cache.k, nullptr);
    EXPECT_EQ(inner(session).batch_results.size(), 3u);
    // The message must come from the single run and none from the batched one, which shows that
    // the batch was handed over before its own length check could report anything. The call is
    // still OK, with one result per utterance.
    EXPECT_TRUE(log.contains("granite run: input too long"));
    EXPECT_FALSE(log.contains("granite run_batch:"));
}

TEST(GraniteBatch, DumpingRunsSerially) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "granite_dump_test";
    std::filesystem::create_directories(dir);
    const ScopedEnv dump("MURMEX_DUMP_DIR", dir.c_str());
    // The switch is read once per process, so this works only if no earlier test has read it with
    // the variable unset. Otherwise the test is skipped rather than failed.
    if (!murmex::dump_init()) {
        GTEST_SKIP() << "an earlier test of this process read the dump switch";
    }
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_EQ(run_batch(session, Batch({speech_prefix(20000), speech_prefix(16000)})), MURMEX_STATUS_OK);
    EXPECT_EQ(inner(session).batched_cache.k, nullptr);
    EXPECT_EQ(inner(session).batch_results.size(), 2u);
    // One file is expected from each stage, from the features through encoder and projector to the
    // decoder.
    for (const char * name : {"enc.mel.in", "enc.out", "proj.out", "dec.logits_raw", "dec.block.1.out"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / (std::string(name) + ".f32"))) << name;
    }
}

} // namespace
} // namespace granite_test
