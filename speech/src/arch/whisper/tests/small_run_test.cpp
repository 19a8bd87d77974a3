// The transcription run on the small model: windows and their traces, task and language rules, prompt
// limits, timestamps with a prefix, skipped windows, the temperature fallback, aborts, decodes cut off
// by their limits, the timing lines and the fixed step graph of the GPU road.

#include "arch/whisper/run_options.h"

#include "log_capture.h"
#include "small_session.h"

#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
using murmex_test::LogCapture;
// Multiply before dividing when scaling it: small_window * 5 / 2 is 80000 samples, or 5 s, while 5
// / 2 alone would truncate to 2.
constexpr int small_window = 32000; // samples of the small model's 2-s window

// A zero increment leaves a single attempt at the starting temperature, so counts of prompts and
// steps do not grow through retries. The seed matters only to tests that raise the temperature.
// Callers put the address of the result in params.ext, so it has to live until the run returns.
murmex_whisper_run_ext greedy_once() {
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    ext.seed = 1;
    return ext;
}

wh::WhisperSession & whisper_session(const SessionPtr & s) {
    return *static_cast<wh::WhisperSession *>(s.get());
}

// Each test gets its own model, because the helpers in SetUp rewrite weights in place and would
// otherwise change the model for other tests. The session is declared after the model and so is
// destroyed before it.
class SmallRun : public ::testing::Test {
protected:
    void SetUp() override {
        model = load_small();
        ASSERT_NE(model, nullptr);
        // A prompt of 4 tokens fills positions 0 to 3, so at most five tokens are picked (from the
        // outputs at positions 3 to 7) before position 8 forces the end of text.
        end_decodes_at(model, 8);
        quiet_timestamps(model);
        session = open_session(model);
    }
    murmex_status run(const std::vector<float> & audio, const murmex_run_params & params) {
        return murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params);
    }
    ModelPtr model;
    SessionPtr session;
};

TEST_F(SmallRun, WindowsOfTheInputEachLeaveATrace) {
    murmex_whisper_run_ext ext = greedy_once();
    murmex_run_params params = run_params();
    params.ext = &ext;
    // 3000 samples are under 0.2 s, yet the lone window is traced to its full 2000 ms. 80000
    // samples take three windows, and the last trace stops at the end of the audio, 5000 ms, not
    // at 6000.
    const struct {
        size_t samples;
        std::vector<int64_t> ends;
    } cases[] = {{3000, {2000}}, {small_window, {2000}}, {small_window * 5 / 2, {2000, 4000, 5000}}};
    for (const auto & c : cases) {
        ASSERT_EQ(run(noise(c.samples), params), MURMEX_STATUS_OK) << c.samples;
        const auto & traces = whisper_session(session).chunk_traces;
        ASSERT_EQ(traces.size(), c.ends.size()) << c.samples;
        for (size_t i = 0; i < traces.size(); ++i) {
            EXPECT_EQ(traces[i].struct_size, 48u);
            // Each window has to start where the one before ended, so a gap or an overlap in the
            // seek fails here.
            EXPECT_EQ(traces[i].start, i == 0 ? 0 : c.ends[i - 1]);
            EXPECT_EQ(traces[i].end, c.ends[i]);
            EXPECT_EQ(traces[i].temperature_index, 0);
            EXPECT_EQ(traces[i].skipped, 0);
        }
        EXPECT_EQ(murmex_n_segments(session.get()), 1); // timestamps off: one closing segment
        EXPECT_FALSE(std::string(murmex_full_text(session.get())).empty());
    }
}

TEST_F(SmallRun, TaskLanguageAndTimestampRules) {
    const std::vector<float> audio = noise(small_window / 2);
    murmex_run_params params = run_params(3);
    EXPECT_EQ(run(audio, params), MURMEX_STATUS_UNSUPPORTED_TIMESTAMPS);
    // The library refuses a language the model does not list; the family refuses one it has no token for.
    params = run_params(0, "fr");
    EXPECT_EQ(run(audio, params), MURMEX_STATUS_UNSUPPORTED_LANGUAGE);
    // The direct call goes round the check in murmex_run, which would answer first with
    // UNSUPPORTED_LANGUAGE and keep the family's own check from being reached.
    LogCapture log;
    EXPECT_EQ(wh::run(session.get(), audio.data(), static_cast<int>(audio.size()), params),
              MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("language 'fr' not in model's language table"));

    params = run_params(0, nullptr);
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    const std::string detected = murmex_detected_language(session.get());
    // Which of the two wins depends on random weights, so the test accepts either and carries on
    // with the one found.
    EXPECT_TRUE(detected == "en" || detected == "de") << detected;
    params = run_params(0, detected == "en" ? "en" : "de");
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    const std::string given = murmex_full_text(session.get());
    // Detection may only choose the language token of the prompt: a run that detects must give the
    // same text as one told that language. No ext is set, so the default fallback may sample, and
    // the comparison also relies on the draws repeating.
    params = run_params(0, nullptr);
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_full_text(session.get()), given);

    SmallModel english_only;
    // The edit runs after the writer has set its own keys, so it overrides the capability. The
    // vocabulary keeps its German token; the flag alone makes "de" and translation refused below.
    english_only.edit = [](test_support::GgufWriter & w) { w.set_bool("stt.capability.lang_detect", false); };
    ModelPtr en = load_small(english_only);
    ASSERT_NE(en, nullptr);
    // The fixture's weight edits belong to its own model, so this second one needs them as well.
    end_decodes_at(en, 8);
    quiet_timestamps(en);
    SessionPtr s = open_session(en);
    const auto run_en = [&](const murmex_run_params & p) {
        return murmex_run(s.get(), audio.data(), static_cast<int>(audio.size()), &p);
    };
    EXPECT_EQ(run_en(run_params(0, "en")), MURMEX_STATUS_OK);
    EXPECT_EQ(run_en(run_params(0, "de")), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_run_params translate = run_params(0, nullptr);
    translate.task = 1;
    EXPECT_NE(run_en(translate), MURMEX_STATUS_OK);
}

// The refused prompt counts 33 positions: the previous-text marker, 28 prompt tokens, then start,
// language, task and no-timestamps. That is one more than the 32 the decoder has. The cap of 40
// trims nothing from the 28.
TEST_F(SmallRun, PromptsThatLeaveNoRoomAreRefusedBeforeDecoding) {
    std::vector<int32_t> tokens(28, 5);
    murmex_whisper_run_ext ext = greedy_once();
    // The ext holds a bare pointer into the vector, so `tokens` must stay alive and unresized
    // through the runs below.
    ext.prompt_tokens = tokens.data();
    ext.n_prompt_tokens = tokens.size();
    ext.max_prev_context_tokens = 40;
    murmex_run_params params = run_params();
    params.ext = &ext;
    LogCapture log;
    EXPECT_EQ(run(noise(small_window), params), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("prefix length 33 exceeds decoder context 32"));
    // A count of 0 shows that the refusal came before any prompt was computed; this is the
    // session's first run, so no earlier work could hide in it.
    EXPECT_EQ(whisper_session(session).perf.prompt_compute.count, 0);

    // params points at ext, so editing ext is enough to change the next run. The prefix is now 1 +
    // 20 + 4 = 25 positions, which leaves 7 of the 32.
    ext.max_prev_context_tokens = 20; // the last 20 fit
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);

    ext.prompt_condition = 1;
    EXPECT_EQ(run(noise(small_window), params), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"));
    ext.condition_on_prev_tokens = 1;
    // Two windows, since conditioning on earlier text can only show from the second one on.
    EXPECT_EQ(run(noise(small_window * 2), params), MURMEX_STATUS_OK);
}

TEST_F(SmallRun, AutomaticTimestampsGiveWayToAPrefix) {
    murmex_whisper_run_ext ext = greedy_once();
    // Timestamps 1 leaves the kind to the run: it reports 2 without a prefix and 0 with one.
    murmex_run_params params = run_params(1);
    params.ext = &ext;
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_returned_timestamp_kind(session.get()), 2);
    EXPECT_NE(std::string(murmex_raw_text(session.get())).find("|>"), std::string::npos);

    params.prefix = "ab";
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_returned_timestamp_kind(session.get()), 0);
    ASSERT_EQ(murmex_n_segments(session.get()), 1);
    murmex_segment seg;
    murmex_segment_init(&seg);
    ASSERT_EQ(murmex_get_segment(session.get(), 0, &seg), MURMEX_STATUS_OK);
    // With timestamps dropped the single segment carries no times, so both ends are 0 although the
    // window is 2 s long.
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 0);
}

TEST_F(SmallRun, SilentWindowsAreSkippedAndFailedAttemptsFallBack) {
    murmex_whisper_run_ext ext = greedy_once();
    // Every attempt fails the log-probability test and every no-speech probability is above 0.
    ext.logprob_thold = 1e30f;
    ext.no_speech_thold = 0.0f;
    murmex_run_params params = run_params(2);
    params.ext = &ext;
    // 48000 samples make two windows. Both still leave a trace when skipped, so the traces account
    // for the whole input even though no segment or text comes out.
    ASSERT_EQ(run(noise(small_window * 3 / 2), params), MURMEX_STATUS_OK);
    const auto & traces = whisper_session(session).chunk_traces;
    ASSERT_EQ(traces.size(), 2u);
    for (const auto & t : traces) {
        EXPECT_EQ(t.skipped, 1);
        EXPECT_GT(t.no_speech_prob, 0.0f);
    }
    EXPECT_EQ(murmex_n_segments(session.get()), 0);
    EXPECT_STREQ(murmex_full_text(session.get()), "");

    // Never skipped, never accepted: every temperature is tried and the last attempt stands.
    ext.no_speech_thold = 1.0f;
    ext.temperature = 0.5f;
    ext.temperature_inc = 0.2f;
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].temperature_index, 2);
    EXPECT_FLOAT_EQ(traces[0].temperature, 0.9f);
    // Each attempt computes its prompt anew, hence 3. The count covers this run alone, although
    // the same session has already run two windows.
    EXPECT_EQ(whisper_session(session).perf.prompt_compute.count, 3);

    // A seeded draw repeats itself.
    ext.temperature = 1.0f;
    // One attempt at temperature 1 with the seed of 1 from greedy_once. Equal texts require the
    // generator to start from the seed again in each run, not to continue from the last one.
    ext.temperature_inc = 0.0f;
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);
    const std::string first = murmex_raw_text(session.get());
    ASSERT_EQ(run(noise(small_window), params), MURMEX_STATUS_OK);
    EXPECT_EQ(murmex_raw_text(session.get()), first);
}

TEST_F(SmallRun, AnAbortKeepsTheWindowsDecodedSoFar) {
    murmex_whisper_run_ext ext = greedy_once();
    murmex_run_params params = run_params();
    params.ext = &ext;
    const std::vector<float> audio = noise(small_window * 5 / 2);
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    const std::string full = murmex_full_text(session.get());

    auto & ws = whisper_session(session);
    // A lambda without captures converts to a plain function pointer, so the session reaches it
    // through the user pointer. It asks to stop once two windows are traced, during the third. The
    // full run above left three traces, so a poll before they are cleared does not stop the run
    // early.
    ws.abort_callback = [](void * user) {
        return static_cast<wh::WhisperSession *>(user)->chunk_traces.size() == 2 ? 1 : 0;
    };
    ws.abort_user_data = &ws;
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(ws.chunk_traces.size(), 2u);
    EXPECT_EQ(ws.has_result, 1);
    const std::string partial = murmex_full_text(session.get());
    EXPECT_FALSE(partial.empty());
    // rfind from position 0 tests for a prefix: the partial text must be the start of the full
    // one, and strictly shorter.
    EXPECT_EQ(full.rfind(partial, 0), 0u) << full << " / " << partial;
    EXPECT_LT(partial.size(), full.size());
}

// The temperature fallback samples; with the caller's seed left at 0 it still draws the same tokens, so
// one input gives one status and one text on every run (here one sample and a short noise, whose
// random-weight decodes fall back to sampling).
TEST(SmallRunRepeats, TheSameInputGivesTheSameResultEveryTime) {
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    const murmex_run_params params = run_params();
    for (const size_t n : {size_t{1}, size_t{4000}}) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = noise(n);
        murmex_status first_status = MURMEX_STATUS_OK;
        std::string first_text;
        for (int i = 0; i < 10; ++i) {
            // A new session for each pass, so no cache or generator state can carry over. The
            // status is compared with the first one and not required to be OK.
            SessionPtr session = open_session(model, 2);
            const murmex_status status =
                murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params);
            const std::string text = murmex_full_text(session.get());
            if (i == 0) {
                first_status = status;
                first_text = text;
                continue;
            }
            EXPECT_EQ(status, first_status) << i;
            EXPECT_EQ(text, first_text) << i;
        }
    }
}

// A decode that never ends reaches the decoder context in each window: its tokens stand, the whole
// input is transcribed and the run succeeds.
TEST(SmallRunLimits, DecodesCutOffByTheContextStandAsTheWindowsText) {
    ModelPtr model = load_small();
    ASSERT_NE(model, nullptr);
    never_end(model);
    quiet_timestamps(model);
    SessionPtr session = open_session(model);
    // One attempt per window keeps the step count below exact; a retry would add its own steps.
    murmex_whisper_run_ext ext = greedy_once();
    murmex_run_params params = run_params();
    params.ext = &ext;
    const std::vector<float> audio = noise(small_window * 3 / 2);
    ASSERT_EQ(murmex_run(session.get(), audio.data(), static_cast<int>(audio.size()), &params),
              MURMEX_STATUS_OK);
    const auto & ws = whisper_session(session);
    EXPECT_EQ(ws.chunk_traces.size(), 2u);
    EXPECT_EQ(ws.has_result, 1);
    EXPECT_FALSE(ws.text.empty());
    // 4 prompt positions leave 28 for tokens in a context of 32.
    EXPECT_EQ(ws.perf.step_compute.count, 2 * 28);
}

TEST_F(SmallRun, TimingLinesFollowTheSwitch) {
    murmex_whisper_run_ext ext = greedy_once();
    murmex_run_params params = run_params();
    params.ext = &ext;
    const std::vector<float> audio = noise(small_window * 5 / 2);
    const struct {
        const char * value;
        int lines;
    } cases[] = {{"1", 6}, {"cpu", 9}, {"all", 9}, {"0", 0}, {"", 0}};
    for (const auto & c : cases) {
        // The variable is changed between runs of one process, so the run has to read it each
        // time. Six lines are the basic set; "cpu" and "all" add three more.
        setenv("MURMEX_PERF_DEBUG", c.value, 1);
        LogCapture log;
        ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
        EXPECT_EQ(log.count_containing("[whisper-perf]"), c.lines) << c.value;
        if (c.lines > 0) {
            EXPECT_TRUE(
                log.contains(MURMEX_LOG_DEBUG, "[whisper-perf] chunks=3  encs=3  crosses=3  prompts=3"));
            EXPECT_TRUE(log.contains("tget=   0.00\n") || log.contains("tget=   0.00")) << c.value;
        }
    }
    // Cleared so that later tests in this process run without the timing lines.
    unsetenv("MURMEX_PERF_DEBUG");
}

// Samples go in as microseconds. The encoder line prints milliseconds: 1500 of build plus 2500 +
// 500 of compute give 4.50. The averages divide by each counter's own count: 400 / 2 = 200.0 for
// compute, but 30 / 1 = 30.0 for sampling.
TEST(WhisperPerf, LinesAndAverages) {
    wh::PerfCounters c;
    c.windows = 2;
    c.enc_build.add(1500);
    c.enc_compute.add(2500);
    c.enc_compute.add(500);
    c.step_compute.add(300);
    c.step_compute.add(100);
    c.step_sample.add(30);
    const std::vector<std::string> lines = wh::perf_lines(c, true);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "[whisper-perf] chunks=2  encs=2  crosses=0  prompts=0  steps=2");
    EXPECT_EQ(lines[1], "[whisper-perf] enc    total=   4.50 ms  build=   1.50  alloc=   0.00  compute=   "
                        "3.00  tget=   0.00");
    EXPECT_EQ(
        lines[5],
        "[whisper-perf] step avg us  build=   0.0  alloc=   0.0  compute= 200.0  tget=   0.0  cpu=   0.0");
    EXPECT_EQ(lines[8],
              "[whisper-perf] step avg us  suppress=   0.0  ts=   0.0  sample=  30.0  logprob=   0.0");
    EXPECT_EQ(wh::perf_lines(c, false).size(), 6u);
}

// The step graph is built once per attempt, outside the step counters, and the CPU's cross layout (values
// by time) decodes as the GPU road's (values by head). The per-step graphs that dumping keeps are held to the same tokens by the dump
// test.
TEST_F(SmallRun, FixedStepGraphDecodesAlikeWithEitherCrossLayout) {
    murmex_whisper_run_ext ext = greedy_once();
    murmex_run_params params = run_params(2);
    params.ext = &ext;
    const std::vector<float> audio = noise(small_window * 3 / 2);
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    const std::string by_time = murmex_raw_text(session.get());
    EXPECT_TRUE(whisper_session(session).kv.cross_cpu_layout);
    const auto & perf = whisper_session(session).perf;
    EXPECT_EQ(perf.step_build.count, 0);
    // More than 2 steps over two windows means that at least one window took several, so the fixed
    // graph was really used again.
    EXPECT_GT(perf.step_compute.count, 2);
    EXPECT_EQ(perf.step_alloc.count, perf.step_compute.count); // only each step's uploads
    setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
    ASSERT_EQ(run(audio, params), MURMEX_STATUS_OK);
    unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU");
    // Proves that the switch took effect on the same session; otherwise the text comparison would
    // only set one layout against itself.
    EXPECT_FALSE(whisper_session(session).kv.cross_cpu_layout);
    EXPECT_EQ(murmex_raw_text(session.get()), by_time);
}

} // namespace
} // namespace whisper_test
