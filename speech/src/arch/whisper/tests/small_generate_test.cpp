// The transcription run on the small random model against transformers' generate (greedy, no fallback) on
// the same weights and audio (tools/reference/whisper_reference.py small_generate): the tokens of every
// window, the segments' times and the window seeks, for one window with timestamps off and on and for 2.5
// windows through generate's long-form road.

#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"

#include "small_session.h"

#include <gtest/gtest.h>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
const std::string generate_golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";

struct GenerateCase {
    const char * key;
    size_t samples;
    int timestamps;
};

class SmallGenerate : public ::testing::TestWithParam<GenerateCase> {};

TEST_P(SmallGenerate, TokensSegmentsAndSeeksEqualGenerate) {
    const GenerateCase c = GetParam();
    ModelPtr model = load(generate_golden_dir + "/small_generate-F32.gguf");
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    Golden golden(generate_golden_dir + "/small_generate_reference.gguf");
    ASSERT_TRUE(golden.ok());
    std::vector<float> audio = golden.floats("audio");
    ASSERT_GE(audio.size(), c.samples);
    audio.resize(c.samples);
    const std::string key = c.key;
    const std::vector<int32_t> tokens = golden.ints((key + ".tokens").c_str());
    const std::vector<int32_t> times = golden.ints((key + ".times").c_str());
    const std::vector<int32_t> seeks = golden.ints((key + ".seeks").c_str());

    // Softmax attention and F32 caches, as generate computes; one thread for a model this small.
    SessionPtr session = open_generate_like_session(model);
    ASSERT_NE(session, nullptr);
    murmex_session * raw = session.get();
    auto & ws = *static_cast<wh::WhisperSession *>(raw);
    ws.encoder_flash = ws.decoder_flash = false;

    murmex_whisper_run_ext ext = single_greedy_attempt();
    murmex_run_params params = run_params(c.timestamps);
    params.ext = &ext;
    ASSERT_EQ(murmex_run(raw, audio.data(), static_cast<int>(audio.size()), &params), MURMEX_STATUS_OK);

    // Every token of every window, timestamps included, shows in the raw text.
    const wh::TokenIds ids = wh::token_ids_of(m);
    EXPECT_EQ(ws.raw_text, wh::raw_text_with_timestamps(m.vocab, tokens, ids));

    ASSERT_EQ(ws.chunk_traces.size() * 2, seeks.size());
    for (size_t i = 0; i < ws.chunk_traces.size(); ++i) {
        EXPECT_EQ(ws.chunk_traces[i].start, int64_t{seeks[2 * i]} * 10) << "window " << i;
        EXPECT_EQ(ws.chunk_traces[i].end, int64_t{seeks[2 * i] + seeks[2 * i + 1]} * 10) << "window " << i;
        EXPECT_EQ(ws.chunk_traces[i].skipped, 0);
    }

    if (c.timestamps == 0) {
        // Without timestamps the run closes with one untimed segment holding the whole text.
        ASSERT_EQ(ws.segments.size(), 1u);
        EXPECT_EQ(ws.segments[0].t1_ms, 0);
        return;
    }
    ASSERT_EQ(ws.segments.size() * 2, times.size());
    for (size_t i = 0; i < ws.segments.size(); ++i) {
        EXPECT_EQ(ws.segments[i].t0_ms, times[2 * i]) << "segment " << i;
        EXPECT_EQ(ws.segments[i].t1_ms, times[2 * i + 1]) << "segment " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, SmallGenerate,
                         ::testing::Values(GenerateCase{"short.nots", 24000, 0},
                                           GenerateCase{"short.ts", 24000, 2},
                                           GenerateCase{"long.ts", 40000, 2}),
                         [](const auto & info) {
                             std::string name = info.param.key;
                             name[name.find('.')] = '_';
                             return name;
                         });

} // namespace
} // namespace whisper_test
