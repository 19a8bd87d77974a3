// The batch run and the fixed step graph, which only GPU devices take, run here on the CPU through the
// test switch and must give what the per-step single run gives.

#include "arch/moonshine/moonshine.h"
#include "loaded_model.h"
#include "model_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace moonshine_test {
namespace {

// Each test compares text with a baseline that the fixture makes first: SetUp loads a quantised
// model, speaks the three sentences and transcribes them one at a time, before a test body can set
// the switch variable. The tests then send the same samples down another road, by run_batch or by
// single runs, and expect the same strings. Most checks use the fixture's own session; the last
// test opens sessions of its own but still compares with the fixture's baseline.
const char * const sentences[] = {
    "The quick brown fox jumps over the lazy dog.",
    "Doctor Patel asked the nurse to bring seven bottles of water.",
    "It is twenty degrees outside and the sky is clear.",
};

// Ties the switch to a scope, so it is cleared even when a failed ASSERT returns early from the
// test body. The variable belongs to the whole process, and a copy would clear it while the other
// object still lived, so copying is deleted.
struct DeviceRoads {
    DeviceRoads() { setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1); }
    ~DeviceRoads() { unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU"); }
    DeviceRoads(const DeviceRoads &) = delete;
    DeviceRoads & operator=(const DeviceRoads &) = delete;
};

// gtest builds a fresh fixture for each test, so no session state or cache passes from one test to
// the next; the price is that model and speech are made again each time.
class MoonshineBatch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const std::string path = cached_model("moonshine-tiny-Q8_0.gguf", why);
        // A fatal failure in SetUp keeps the test body from running, so the tests can index speech
        // and single from 0 to 2 without checking their sizes.
        ASSERT_FALSE(path.empty()) << why;
        ASSERT_EQ(m.open(path, 2), MURMEX_STATUS_OK);
        for (const char * s : sentences) {
            speech.push_back(speak(s, why));
            ASSERT_FALSE(speech.back().empty()) << why;
            murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
            single.push_back(m.transcribe(speech.back(), status));
            ASSERT_EQ(status, MURMEX_STATUS_OK);
        }
    }

    // samples and counts run in parallel and the batch size comes from samples, so counts needs an
    // entry for each pointer. The pointers are borrowed from the caller's vectors, which must
    // outlive the call.
    murmex_status batch(const std::vector<const float *> & samples, const std::vector<int> & counts) {
        murmex_run_params params;
        murmex_run_params_init(&params);
        // Dropped first so that what a test reads afterwards cannot be left over from an earlier
        // batch on this session.
        m.session->batch_results.clear();
        return murmex::moonshine::run_batch(m.session, samples.data(), counts.data(),
                                            static_cast<int>(samples.size()), params);
    }

    LoadedModel m;
    std::vector<std::vector<float>> speech;
    std::vector<std::string> single; // per-step road, one utterance at a time
};

TEST_F(MoonshineBatch, FixedStepGraphGivesThePerStepTranscripts) {
    DeviceRoads roads;
    for (size_t i = 0; i < speech.size(); ++i) {
        murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
        EXPECT_EQ(m.transcribe(speech[i], status), single[i]);
        EXPECT_EQ(status, MURMEX_STATUS_OK);
    }
}

TEST_F(MoonshineBatch, BatchedDecodeEqualsSingleRunsAndSkipsAnEmptyUtterance) {
    DeviceRoads roads;
    // The empty utterance sits in the middle to prove that results keep their input positions:
    // index 2 is refused and the third sentence must land at index 3, not move up.
    const std::vector<const float *> samples = {speech[0].data(), speech[1].data(), nullptr,
                                                speech[2].data()};
    const std::vector<int> counts = {static_cast<int>(speech[0].size()), static_cast<int>(speech[1].size()),
                                     0, static_cast<int>(speech[2].size())};
    ASSERT_EQ(batch(samples, counts), MURMEX_STATUS_OK);
    const auto & results = m.session->batch_results;
    ASSERT_EQ(results.size(), 4u);
    const std::string expected[] = {single[0], single[1], "", single[2]};
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].text, expected[i]) << i;
        EXPECT_EQ(results[i].status, i == 2 ? MURMEX_STATUS_INVALID_ARGUMENT : MURMEX_STATUS_OK) << i;
        EXPECT_EQ(results[i].has_result, i == 2 ? 0 : 1) << i;
    }
    EXPECT_GT(results[0].encode_us, 0);
    // Equal times show that the utterances were encoded and decoded together; runs timed one by
    // one would hardly agree exactly.
    EXPECT_EQ(results[0].encode_us, results[3].encode_us);
    EXPECT_EQ(results[0].decode_us, results[1].decode_us);

    // A second batch with the same count and the same longest utterance keeps the cache.
    const ggml_backend_buffer_t buffer =
        static_cast<murmex::moonshine::MoonshineSession *>(m.session)->kv.buffer;
    ASSERT_EQ(batch(samples, counts), MURMEX_STATUS_OK);
    EXPECT_EQ(static_cast<murmex::moonshine::MoonshineSession *>(m.session)->kv.buffer, buffer);
    // Reusing the buffer must not let the first batch's contents change the words of the second.
    EXPECT_EQ(m.session->batch_results[1].text, single[1]);
}

TEST_F(MoonshineBatch, BatchWithoutAudioGivesOneRefusalPerUtterance) {
    DeviceRoads roads;
    const std::vector<const float *> samples = {nullptr, speech[0].data()};
    // Covers both ways of having no audio: a null pointer with a positive count, and a valid
    // pointer with a count of zero. The call itself still succeeds; the refusals are in the
    // results.
    const std::vector<int> counts = {100, 0};
    ASSERT_EQ(batch(samples, counts), MURMEX_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    for (const auto & r : m.session->batch_results) {
        EXPECT_EQ(r.status, MURMEX_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(r.text.empty());
    }
}

TEST_F(MoonshineBatch, CpuRoadRunsTheUtterancesOneByOne) {
    // No DeviceRoads here, so the switch stays unset. The order differs from the baseline's, so
    // each result has to follow its place in the batch.
    const std::vector<const float *> samples = {speech[2].data(), speech[0].data()};
    const std::vector<int> counts = {static_cast<int>(speech[2].size()), static_cast<int>(speech[0].size())};
    ASSERT_EQ(batch(samples, counts), MURMEX_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    EXPECT_EQ(m.session->batch_results[0].text, single[2]);
    EXPECT_EQ(m.session->batch_results[1].text, single[0]);
}

// The attention without flash kernels and a half-precision cache are the other two ways a session can be
// set up; both must keep the words.
TEST_F(MoonshineBatch, PlainAttentionAndHalfPrecisionCacheKeepTheWords) {
    std::string why;
    const std::string path = cached_model("moonshine-tiny-Q8_0.gguf", why);
    // Each pass changes one thing: the first turns flash attention off and keeps kv_type 0, the
    // second leaves flash on and asks for kv_type 2, which must give an F16 cache.
    for (const bool plain : {true, false}) {
        if (plain) {
            setenv("MURMEX_NO_FLASH", "1", 1);
        }
        LoadedModel other;
        ASSERT_EQ(other.open(path, 2, plain ? 0 : 2), MURMEX_STATUS_OK);
        // Cleared once the session is open, so that the second pass starts without it;
        // decoder_flash below confirms what each session settled on.
        unsetenv("MURMEX_NO_FLASH");
        const auto * session = static_cast<const murmex::moonshine::MoonshineSession *>(other.session);
        EXPECT_EQ(session->decoder_flash, !plain);
        for (size_t i = 0; i < speech.size(); ++i) {
            murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
            EXPECT_EQ(other.transcribe(speech[i], status), single[i])
                << (plain ? "plain attention" : "f16 cache");
            EXPECT_EQ(status, MURMEX_STATUS_OK);
        }
        if (!plain) {
            EXPECT_EQ(session->kv.self_k->type, GGML_TYPE_F16);
        }
    }
}

} // namespace
} // namespace moonshine_test
