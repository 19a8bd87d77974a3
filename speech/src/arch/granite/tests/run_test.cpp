// Whole runs: results and statuses of the single run, its stop rules on a model whose output norm is zero
// (every step then picks id 0), the context room, and the cache it keeps.

#include "decode/repetition_guard.h"
#include "scoped_env.h"
#include "support.h"

#include <gtest/gtest.h>

namespace granite_test {
namespace {

using murmex_test::ScopedEnv;

// Returns the status unchecked, so each test decides whether a stop rule that fired counts as a
// failure.
murmex_status run(const Session & s, const std::vector<float> & audio,
                  const murmex_run_params & p = run_params()) {
    return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

// id 0 is the end of text in the reference vocabulary; `eos` moves the end elsewhere.
Model silent_model(const char * name, int eos) {
    return load(edited_model(name, [eos](gguf_context * kv, ggml_context * t) {
        // With the last norm zeroed the audio no longer influences which token is picked, so the
        // stop rules can be tested without depending on random weights.
        fill_tensor(t, "dec.output_norm.weight", 0.0f);
        // The end id selects the path under test: 0 matches the first pick and ends the run at
        // once, while 2 is never picked, so the run goes on until the repetition guard or the
        // token budget stops it.
        gguf_set_val_u32(kv, "tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos));
    }));
}

TEST(GraniteRun, EndOfTextFirstGivesAnEmptyTranscriptOverTheWholeAudio) {
    const Model model = silent_model("eos_first", 0);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_EQ(run(session, speech()), MURMEX_STATUS_OK);
    EXPECT_STREQ(murmex_full_text(session.get()), "");
    const gr::GraniteSession & s = inner(session);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t0_ms, 0);
    // Multiplying before dividing keeps the part below one second: 24,000 samples give 1500 ms,
    // where dividing first would give 1000.
    EXPECT_EQ(s.segments[0].t1_ms, static_cast<int64_t>(speech().size()) * 1000 / 16000);
    EXPECT_EQ(s.returned_timestamp_kind, 0);
}

TEST(GraniteRun, ARepeatingOutputStopsWithStatus19) {
    const Model model = silent_model("repeats", 2);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    EXPECT_EQ(run(session, speech()), MURMEX_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(inner(session).repetition, 1);
    // A repetition stop also counts as a truncation, and the partial transcript stays available as
    // a result although the status is not OK.
    EXPECT_EQ(inner(session).truncated, 1);
    EXPECT_EQ(inner(session).has_result, 1);
}

TEST(GraniteRun, WithoutTheGuardTheBudgetStopsWithStatus18) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    // The override only helps if the guard's switch has not been read yet in this process; when it
    // does not show as set, the case cannot be tested and is skipped.
    if (!murmex::repetition_guard_disabled_by_env()) {
        GTEST_SKIP();
    }
    const Model model = silent_model("budget", 2);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    const murmex_status status = run(session, speech());
    // A repetition status here means the guard was still active during the run, so the budget was
    // never reached and the checks below would prove nothing.
    if (status == MURMEX_STATUS_OUTPUT_REPETITION) {
        GTEST_SKIP() << "an earlier test of this process read the guard switch";
    }
    EXPECT_EQ(status, MURMEX_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(inner(session).n_generated, 256);
    EXPECT_EQ(inner(session).repetition, 0);
}

TEST(GraniteRun, ContextRoomAndTheCacheKeptAcrossRuns) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    // 30 audio tokens and a 126-token prompt leave no 256 positions in a context of 400.
    const Session tight = open_session(model.get(), 400);
    EXPECT_EQ(run(tight, speech()), MURMEX_STATUS_INPUT_TOO_LONG);
    // The run needs 156 + 256 = 412 positions, 12 more than the context has, and is refused
    // without leaving a result.
    EXPECT_EQ(inner(tight).has_result, 0);

    const Session session = open_session(model.get());
    const murmex_status first = run(session, speech());
    // The weights are random, so the output may end by itself or use up the budget; a repetition
    // stop is not accepted.
    EXPECT_TRUE(first == MURMEX_STATUS_OK || first == MURMEX_STATUS_OUTPUT_TRUNCATED);
    // 156 prompt positions and a budget of 256 fit 512 positions.
    gr::GraniteSession & s = inner(session);
    EXPECT_EQ(s.single_cache.capacity, 512);
    // The tensor's address is remembered to show that the second run reuses the cache and does not
    // allocate a new one.
    const ggml_tensor * cache = s.single_cache.k;
    // Copied into a string because the next run replaces the session's raw text.
    const std::string text = murmex_raw_text(session.get());
    // An equal status and equal text show that entries left in the cache by the first run do not
    // influence the second.
    EXPECT_EQ(run(session, speech()), first);
    EXPECT_EQ(s.single_cache.k, cache);
    EXPECT_EQ(murmex_raw_text(session.get()), text);
    EXPECT_GT(s.mel_us, 0);
    EXPECT_GT(s.encode_us, 0);
    EXPECT_GT(s.decode_us, 0);
}

TEST(GraniteRun, WordTimestampsAndATranscriptPrefixShapeTheResult) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    murmex_run_params words = run_params();
    words.timestamps = MURMEX_TIMESTAMPS_WORD;
    // The status is ignored: random output may trip a stop rule, and only the shape of the result
    // matters here.
    run(session, speech(), words);
    const gr::GraniteSession & s = inner(session);
    ASSERT_EQ(s.segments.size(), 1u);
    // A random model writes no tags: one word over the audio, or nothing and the plain segment.
    EXPECT_EQ(s.returned_timestamp_kind, s.words.empty() ? 0 : MURMEX_TIMESTAMPS_WORD);

    murmex_run_params continued = run_params();
    continued.prefix = "Hello";
    run(session, speech(), continued);
    const std::string raw = murmex_raw_text(session.get());
    const std::string text = murmex_full_text(session.get());
    // rfind with position 0 tests for a match at the very start, so the given prefix must open the
    // raw text.
    EXPECT_EQ(raw.rfind("Hello", 0), 0u);
    EXPECT_TRUE(text.empty() || text.front() != ' ');
    // The cleaned text must be a contiguous piece of the raw text: trimming is allowed, rewriting
    // is not.
    EXPECT_NE(raw.find(text), std::string::npos);
}

TEST(GraniteRun, BadInputIsRefused) {
    const Model model = load(golden("granite.gguf"));
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    const murmex_run_params p = run_params();
    EXPECT_EQ(murmex_run(session.get(), nullptr, 100, &p), MURMEX_STATUS_INVALID_ARGUMENT);
    // The pointer is valid this time, but 100 samples are only 6.25 ms at 16 kHz, which is refused
    // as too short.
    const std::vector<float> short_audio(100, 0.1f);
    EXPECT_EQ(murmex_run(session.get(), short_audio.data(), 100, &p), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace granite_test
