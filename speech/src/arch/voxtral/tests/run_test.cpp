// The single run on the small model of the released window geometry: window counts, the context and
// budget rules, the stop rules and their statuses, the abort callback.

#include "log_capture.h"
#include "scoped_env.h"
#include "small_model.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace voxtral_test {
namespace {

using murmex_test::LogCapture;
using murmex_test::ScopedEnv;

// Writes the fixture to a temporary file, loads it and deletes the file before returning, so no
// file is left behind even when the load fails. A failed write is only recorded and the load is
// still tried, so callers assert on the returned model.
Model load_fixture(const SmallModel & fixture) {
    const std::string path = temp_path("run");
    std::string why;
    EXPECT_TRUE(fixture.write(path, why)) << why;
    Model m = load(path);
    std::remove(path.c_str());
    return m;
}

// A repeatable signal of two sines, at about 127 Hz and 789 Hz when played at 16000 Hz. The sum
// peaks below 0.3 * 1.2 = 0.36, well inside the range of -1 to 1.
std::vector<float> tone(size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] =
            0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)) + 0.2 * std::sin(0.31 * i));
    }
    return out;
}

// With no explicit length in the parameters, a window follows from the encoder: 1500 positions * 2
// frames * 160 samples = 480000 samples. The count rounds up, so 480001 samples need two windows,
// and an empty clip still takes one.
TEST(VoxtralWindows, AnUtteranceTakesWholeWindows) {
    vx::HParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.max_source_positions = 1500;
    hp.downsample_factor = 4;
    const struct {
        int64_t samples;
        int64_t windows;
    } cases[] = {{1, 1}, {480000, 1}, {480001, 2}, {160000, 1}, {4800000, 10}, {0, 1}};
    for (const auto & c : cases) {
        EXPECT_EQ(vx::window_count(hp, c.samples), c.windows) << c.samples;
    }
    EXPECT_EQ(vx::window_samples(hp), 480000);
    EXPECT_EQ(vx::frames_per_window(hp), 3000);
    // The fields stay set from here on, so each step also checks precedence. chunk_length gives 2
    // s * 16000 = 32000 samples in place of the length taken from the positions.
    hp.chunk_length = 2;
    EXPECT_EQ(vx::window_samples(hp), 32000);
    // An explicit sample count wins over chunk_length, which is still 2.
    hp.n_samples = 1000;
    EXPECT_EQ(vx::window_samples(hp), 1000);
    // An explicit frame count wins over the one derived from the window's samples.
    hp.nb_max_frames = 7;
    EXPECT_EQ(vx::frames_per_window(hp), 7);
}

// 10 s: one window of 375 tokens, a 380-token prompt, the budget of 448 tokens inside the first 1024
// positions, so the 4096-position cache stays as it was.
TEST(VoxtralRun, TenSecondsRunInOneWindowWithinTheCache) {
    // Random weights may well repeat tokens. With the guard off, nothing but the token budget is
    // expected to end the output.
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load_fixture(SmallModel{});
    ASSERT_TRUE(model);
    // The prompt and budget need 380 + 448 = 828 positions, so the model's own limit (0) and a
    // context of 1000 must give the same result.
    for (const int n_ctx : {0, 1000}) {
        SCOPED_TRACE(n_ctx);
        const Session session = open_session(model.get(), 0, n_ctx);
        ASSERT_TRUE(session);
        LogCapture logs;
        EXPECT_EQ(run(session, tone(160000)), MURMEX_STATUS_OUTPUT_TRUNCATED);
        EXPECT_TRUE(logs.contains("voxtral run: output truncated at 448 tokens"));
        EXPECT_EQ(inner(session).audio_embeddings.size(), 375u * 16u);
        EXPECT_EQ(inner(session).kv.capacity, 4096);
        ASSERT_EQ(murmex_n_segments(session.get()), 1);
        murmex_segment segment;
        murmex_segment_init(&segment);
        ASSERT_EQ(murmex_get_segment(session.get(), 0, &segment), MURMEX_STATUS_OK);
        EXPECT_EQ(segment.t0_ms, 0);
        // The segment ends with the audio, 160000 / 16 = 10000 ms, and not with the padded 30 s
        // window.
        EXPECT_EQ(segment.t1_ms, 10000);
    }
}

TEST(VoxtralRun, AudioThatLeavesNoRoomForTheReserveIsTooLong) {
    const Model model = load_fixture(SmallModel{});
    ASSERT_TRUE(model);
    // 800 positions hold the 380-token prompt but not the 448 reserved for output as well: 828 are
    // needed.
    const Session session = open_session(model.get(), 0, 800);
    ASSERT_TRUE(session);
    LogCapture logs;
    EXPECT_EQ(run(session, tone(160000)), MURMEX_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(logs.contains("375 audio tokens + 5 prompt exceed the 800-token context (need 828"));
    EXPECT_STREQ(murmex_full_text(session.get()), "");
    // Audio whose tokens alone pass the context is refused before its features are computed.
    EXPECT_EQ(run(session, tone(960001)), MURMEX_STATUS_INPUT_TOO_LONG);
    // 960001 samples are one more than two windows, so they take three: 3 * 375 = 1125 tokens.
    EXPECT_TRUE(logs.contains("1125 audio tokens exceed the 800-token context"));
}

TEST(VoxtralRun, AnEndTokenFirstGivesAnEmptyResult) {
    SmallModel fixture;
    fixture.zero_head = true; // every logit 0: the lowest id wins
    // Id 0 is also what the zero head picks, so the first token chosen already ends the output.
    fixture.eos = 0;
    const Model model = load_fixture(fixture);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    ASSERT_TRUE(session);
    EXPECT_EQ(run(session, tone(16000)), MURMEX_STATUS_OK);
    EXPECT_STREQ(murmex_full_text(session.get()), "");
    // A successful run without text still reports one segment, unlike an aborted run, which
    // reports none.
    ASSERT_EQ(murmex_n_segments(session.get()), 1);
}

TEST(VoxtralRun, AnOddWindowFrameCountFailsEveryRun) {
    SmallModel fixture;
    // The model loads with this value and the fault shows up in the run: one padded window gives
    // 3000 mel frames where 3001 are asked for. The status blames the model file, not the audio.
    fixture.nb_max_frames = 3001;
    const Model model = load_fixture(fixture);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    LogCapture logs;
    EXPECT_EQ(run(session, tone(16000)), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains("voxtral run: mel frames 3000 < 1*3001"));
}

// File-level state, because the callback is a plain function. The test sets it to 0 before its
// run.
int first_step_calls = 0;
int abort_at_first_step(void *) {
    return ++first_step_calls > 11 ? 1 : 0; // the start and ten windows pass
}

// 300 s: ten windows, a 3755-token prompt prefilled in chunks of 2048 and 1707, and a cache sized for the
// prompt and its 3750-token budget before the prefill.
TEST(VoxtralRun, FiveMinutesPrefillInChunksIntoARegrownCache) {
    SmallModel fixture;
    // Prompt and budget take 3755 + 3750 = 7505 positions, more than the default limit of 4096
    // would allow.
    fixture.max_pos = 8192;
    const Model model = load_fixture(fixture);
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    // The cache starts at 4096 although the model allows 8192, so the run itself has to enlarge
    // it.
    ASSERT_EQ(inner(session).kv.capacity, 4096);
    first_step_calls = 0;
    inner(session).abort_callback = abort_at_first_step;
    LogCapture logs;
    EXPECT_EQ(run(session, tone(4800000)), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(inner(session).audio_embeddings.size(), 3750u * 16u);
    EXPECT_TRUE(logs.contains("voxtral prefill: 3755 tokens in 2 chunks of 2048"));
    EXPECT_EQ(inner(session).kv.capacity, 8192);
    // Exactly the prompt is in the cache: the twelfth callback call comes after the whole prefill
    // and before a generated token is stored.
    EXPECT_EQ(inner(session).kv.used, 3755);
}

int calls = 0;
int abort_after_windows(void *) {
    // Forty calls pass and the 41st asks to stop, which is late enough for generation to be under
    // way.
    return ++calls > 40 ? 1 : 0;
}

TEST(VoxtralRun, TheAbortCallbackStopsGenerationWithoutText) {
    const ScopedEnv unguarded("MURMEX_NO_REPETITION_GUARD", "1");
    const Model model = load_fixture(SmallModel{});
    ASSERT_TRUE(model);
    const Session session = open_session(model.get());
    calls = 0;
    inner(session).abort_callback = abort_after_windows;
    EXPECT_EQ(run(session, tone(16000)), MURMEX_STATUS_ABORTED);
    // Exactly 41 calls means that the run does not ask again once the callback has said stop.
    EXPECT_EQ(calls, 41);
    EXPECT_EQ(inner(session).aborted, 1);
    // Tokens generated before the abort are dropped, not returned as a partial transcript.
    EXPECT_STREQ(murmex_full_text(session.get()), "");
    EXPECT_EQ(murmex_n_segments(session.get()), 0);
}

} // namespace
} // namespace voxtral_test
