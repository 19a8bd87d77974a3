// The greedy transcription run on the real tiny.en and base files against transformers' generate (greedy,
// no temperature fallback) on the espeak-ng sentences (tools/reference/whisper_reference.py generate):
// the transcripts agree token for token, with the language given or detected, timestamps on or off, and a
// transcript prefix forced into generate's decoder input (tools/reference/whisper_reference.py prefix).

#include "arch/whisper/run_options.h"
#include "graph_runner.h"
#include "model_files.h"
#include "small_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
const std::string run_golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";

// F32 caches and softmax attention: the CPU flash kernel sums F16 values in F16.
SessionPtr exact_session(const ModelPtr & model) {
    murmex_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 2;
    sp.kv_type = 1;
    murmex_session * s = nullptr;
    EXPECT_EQ(wh::init_context(model.get(), &sp, &s), MURMEX_STATUS_OK);
    auto * ws = static_cast<wh::WhisperSession *>(s);
    ws->encoder_flash = ws->decoder_flash = false;
    return SessionPtr(s);
}

std::string reference_text(const wh::WhisperModel & m, const std::vector<int32_t> & tokens) {
    std::vector<int32_t> text;
    for (const int32_t t : tokens) {
        if (t < m.hparams.no_timestamps_token_id) {
            text.push_back(t);
        }
    }
    std::string s = m.vocab.decode(text.data(), static_cast<int32_t>(text.size()));
    return s.empty() || s.front() != ' ' ? s : s.substr(1);
}

struct RunCase {
    const char * file;
    const char * key; // model.sentence.language.timestamps in the golden file
    const char * wav;
    const char * language;
    int timestamps;
    const char * detected;
};

class GreedyRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(GreedyRun, TranscriptEqualsTransformersGenerate) {
    const RunCase c = GetParam();
    std::string why;
    const std::string path = cached_model(c.file, why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(run_golden_dir + "/generate_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> samples = read_wav(run_golden_dir + "/" + c.wav + ".wav", why);
    ASSERT_FALSE(samples.empty()) << why;

    SessionPtr session = exact_session(model);
    murmex_run_params params{};
    params.struct_size = sizeof params;
    params.language = c.language;
    params.timestamps = c.timestamps;
    ASSERT_EQ(wh::run(session.get(), samples.data(), static_cast<int>(samples.size()), params),
              MURMEX_STATUS_OK);
    const std::vector<int32_t> reference = golden.ints(c.key);
    EXPECT_EQ(session->text, reference_text(m, reference));
    EXPECT_EQ(session->language, c.detected);
    EXPECT_EQ(session->has_result, 1);
    // One sentence: one segment, timed by the closing timestamp when timestamps are on.
    ASSERT_EQ(session->segments.size(), 1u);
    EXPECT_EQ(session->segments[0].text, session->text);
    const int32_t tb = m.hparams.no_timestamps_token_id + 1;
    const bool timed = reference.back() >= tb;
    EXPECT_EQ(session->segments[0].t1_ms, timed ? (reference.back() - tb) * 20 : 0);
    EXPECT_EQ(session->returned_timestamp_kind, timed ? 2 : 0);
    if (timed) {
        EXPECT_EQ(session->raw_text.rfind("<|0.00|>", 0), 0u) << session->raw_text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Real, GreedyRun,
    ::testing::Values(RunCase{"whisper-base-F16.gguf", "base.en.given.nots", "en", "en", 0, ""},
                      RunCase{"whisper-base-F16.gguf", "base.de.none.nots", "de", nullptr, 0, "de"},
                      RunCase{"whisper-base-F16.gguf", "base.en.given.ts", "en", "en", 2, ""},
                      RunCase{"whisper-tiny.en-F16.gguf", "tiny.en.none.nots", "en", nullptr, 0, ""},
                      RunCase{"whisper-base-Q8_0.gguf", "base.en.given.ts", "en", "en", 1, ""}),
    [](const auto & info) { return std::to_string(info.index); });

struct PrefixCase {
    const char * lang;
    const char * prefix;
    int timestamps; // automatic timestamps switch off under a prefix
};

class PrefixRun : public ::testing::TestWithParam<PrefixCase> {};

// The prefix sits in the decoder prompt after the no-timestamps token; the text is what the model adds.
TEST_P(PrefixRun, ContinuationEqualsGenerateWithForcedPrefix) {
    const PrefixCase c = GetParam();
    std::string why;
    const std::string path = cached_model("whisper-base-F16.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(run_golden_dir + "/prefix_reference.gguf");
    ASSERT_TRUE(golden.ok());
    const std::vector<float> samples = read_wav(run_golden_dir + "/" + c.lang + ".wav", why);
    ASSERT_FALSE(samples.empty()) << why;

    std::vector<int32_t> prefix_ids;
    ASSERT_EQ(wh::tokenize_prefix(m, c.prefix, prefix_ids), MURMEX_STATUS_OK);
    EXPECT_EQ(prefix_ids, golden.ints((std::string(c.lang) + ".prefix").c_str()));

    SessionPtr session = exact_session(model);
    murmex_run_params params{};
    params.struct_size = sizeof params;
    params.language = c.lang;
    params.timestamps = c.timestamps;
    params.prefix = c.prefix;
    ASSERT_EQ(wh::run(session.get(), samples.data(), static_cast<int>(samples.size()), params),
              MURMEX_STATUS_OK);
    const std::string expected = reference_text(m, golden.ints((std::string(c.lang) + ".tokens").c_str()));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(session->text, expected);
    EXPECT_EQ(session->raw_text.find("<|"), std::string::npos) << session->raw_text;
    EXPECT_EQ(session->returned_timestamp_kind, 0);
    ASSERT_EQ(session->segments.size(), 1u);
    EXPECT_EQ(session->segments[0].text, expected);
}

INSTANTIATE_TEST_SUITE_P(Real, PrefixRun,
                         ::testing::Values(PrefixCase{"en", "The quick", 1},
                                           PrefixCase{"de", "  Der schnelle braune ", 0}),
                         [](const auto & info) { return std::string(info.param.lang); });

// A retry at a low temperature on clear speech draws the tokens the model is sure of, and is judged by the
// model's own log-probabilities: its average stays near the greedy attempt's, so a window that needs one
// retry (a greedy loop) can pass the threshold and keep a sensible text instead of the last, hottest draw.
TEST(TemperatureFallback, ALowTemperatureDrawIsJudgedByTheModelsLogProbabilities) {
    std::string why;
    const std::string path = cached_model("whisper-tiny.en-Q8_0.gguf", why);
    if (path.empty()) {
        GTEST_SKIP() << why;
    }
    ModelPtr model = load(path);
    ASSERT_NE(model, nullptr);
    const std::vector<float> samples = read_wav(run_golden_dir + "/en.wav", why);
    ASSERT_FALSE(samples.empty()) << why;
    SessionPtr session = exact_session(model);
    const auto & traces = static_cast<wh::WhisperSession *>(session.get())->chunk_traces;
    const auto average_at = [&](float temperature) {
        murmex_whisper_run_ext ext;
        murmex_whisper_run_ext_init(&ext);
        ext.temperature = temperature;
        ext.temperature_inc = 0.0f;
        murmex_run_params params{};
        params.struct_size = sizeof params;
        params.language = "en";
        params.ext = &ext;
        EXPECT_EQ(wh::run(session.get(), samples.data(), static_cast<int>(samples.size()), params),
                  MURMEX_STATUS_OK);
        EXPECT_EQ(traces.size(), 1u);
        return traces.empty() ? -INFINITY : traces[0].avg_logprob;
    };
    const float greedy = average_at(0.0f);
    const float drawn = average_at(0.2f);
    // Scaling the logits by T = 0.2 put the draw's average near log(1/V), about -8 here.
    EXPECT_NEAR(drawn, greedy, 0.5f);
}

} // namespace
} // namespace whisper_test
