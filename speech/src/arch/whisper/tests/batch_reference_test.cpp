// The batch run on the small model taught to end against transformers' generate over one batch of clips of
// different lengths (tools/reference/whisper_batch_reference.py): every utterance's tokens of every window
// and its segments' times, on the serial road and on the batched road (taken on the CPU through the test
// switch), without and with timestamps.

#include "arch/whisper/run_setup.h"
#include "arch/whisper/segments.h"

#include "batch_stretches.h"
#include "small_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
const std::string golden_dir = std::string(WHISPER_TEST_DIR) + "/golden";

// The key prefixes every tensor name read from the batch golden: "short.nots" leads to
// "short.nots.starts", "short.nots.counts" and, for utterance 0, "short.nots.0.tokens".
struct Case {
    const char * key;
    int timestamps;
    bool batched_road;
};

class BatchReference : public ::testing::TestWithParam<Case> {
protected:
    // A failed ASSERT leaves the test body early, so the switch is cleared here. Left set, it
    // would carry over into a serial case that runs later in the same process.
    void TearDown() override { unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU"); }
};

TEST_P(BatchReference, EachUtteranceEqualsTheReferenceBatch) {
    const Case c = GetParam();
    ModelPtr model = load(golden_dir + "/small_generate-F32.gguf");
    ASSERT_NE(model, nullptr);
    const auto & m = whisper(model);
    const Golden audio_golden(golden_dir + "/small_generate_reference.gguf");
    const Golden golden(golden_dir + "/batch_reference.gguf");
    ASSERT_TRUE(audio_golden.ok());
    ASSERT_TRUE(golden.ok());
    const std::vector<float> audio = audio_golden.floats("audio");
    const std::string key = c.key;
    const std::vector<int32_t> starts = golden.ints((key + ".starts").c_str());
    const std::vector<int32_t> counts = golden.ints((key + ".counts").c_str());
    const std::vector<const float *> samples = murmex_test::batch_stretches(audio, starts, counts);
    // The count 3 handed to run_batch below is a literal, so this check keeps it in step with the
    // pointers taken from the golden.
    ASSERT_EQ(samples.size(), 3u);

    // F32 caches, as generate computes; the batched road needs the decoder's flash attention.
    SessionPtr session = open_generate_like_session(model);
    ASSERT_NE(session, nullptr);
    murmex_session * raw = session.get();
    auto & ws = *static_cast<wh::WhisperSession *>(raw);
    ws.encoder_flash = false;
    // Both flags are set on the open session before the run. Encoder flash stays off in all cases,
    // while decoder flash follows the road under test.
    ws.decoder_flash = c.batched_road;
    if (c.batched_road) {
        setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
    }

    murmex_whisper_run_ext ext = single_greedy_attempt();
    murmex_run_params params = run_params(c.timestamps);
    params.ext = &ext;
    ASSERT_EQ(wh::run_batch(raw, samples.data(), counts.data(), 3, params), MURMEX_STATUS_OK);
    ASSERT_EQ(ws.batch_results.size(), 3u);

    const wh::TokenIds ids = wh::token_ids_of(m);
    for (size_t u = 0; u < ws.batch_results.size(); ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u));
        const murmex::UtteranceResult & r = ws.batch_results[u];
        const std::string prefix = key + "." + std::to_string(u);
        ASSERT_EQ(r.status, MURMEX_STATUS_OK);
        // The golden stores token ids but the result stores text, so the ids are rendered with
        // this model's vocabulary first. A difference in any token that shows in the rendered text
        // fails here.
        EXPECT_EQ(r.raw_text,
                  wh::raw_text_with_timestamps(m.vocab, golden.ints((prefix + ".tokens").c_str()), ids));
        // Without timestamps the comparison ends with the raw text, and no ".times" tensor is
        // read.
        if (c.timestamps == 0) {
            continue;
        }
        const std::vector<int32_t> times = golden.ints((prefix + ".times").c_str());
        // Times lie flat as start and end pairs: segment 1 has its start at index 2 and its end at
        // index 3, so two segments need four values. The check must stop the test on a mismatch,
        // because the loop below indexes times by segment.
        ASSERT_EQ(r.segments.size() * 2, times.size());
        for (size_t i = 0; i < r.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].t0_ms, times[2 * i]) << "segment " << i;
            EXPECT_EQ(r.segments[i].t1_ms, times[2 * i + 1]) << "segment " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Reference, BatchReference,
                         ::testing::Values(Case{"short.nots", 0, false}, Case{"short.nots", 0, true},
                                           Case{"short.ts", 2, false}, Case{"short.ts", 2, true}),
                         [](const auto & info) {
                             std::string name = info.param.key;
                             // GoogleTest parameter names take only letters, digits and
                             // underscores, so the dot is replaced: "short.ts" on the batched road
                             // becomes "short_ts_batched". Each key therefore needs exactly one
                             // dot; with none, find would return npos and the write would fall
                             // outside the string.
                             name[name.find('.')] = '_';
                             return name + (info.param.batched_road ? "_batched" : "_serial");
                         });

} // namespace
} // namespace whisper_test
