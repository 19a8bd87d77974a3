// The batch run against single runs: one after another on the CPU, and decoded together over the batched
// cache through the test switch that sends the CPU down the device road.

#include "arch/moonshine_streaming/batch.h"
#include "loaded_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace moonshine_streaming_test {
namespace {

namespace ms = murmex::moonshine_streaming;

// Runs noise clips through run_batch and compares each row with what murmex_run gave for the same
// clip. SetUp makes those single results first, on the same session, so audio and single share
// their indexes. A DeviceRoad object turns on the batched road through an environment variable for
// as long as it lives, and its destructor clears the variable even when a failed ASSERT leaves the
// test early. Copying is deleted, since the end of one copy would clear the switch while another
// still counted on it. The cache's batch count then shows which road was taken.
struct DeviceRoad {
    DeviceRoad() { setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1); }
    ~DeviceRoad() { unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU"); }
    DeviceRoad(const DeviceRoad &) = delete;
    DeviceRoad & operator=(const DeviceRoad &) = delete;
};

// A fixed seed gives the same samples on each run with the same standard library. No expected text
// is stored, so a library that draws other values still gives a valid comparison.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> out(n);
    for (float & x : out) {
        x = dist(rng);
    }
    return out;
}

// The status is kept beside the text because a truncated run is an expected outcome here, and the
// batch row must report it too.
struct Single {
    std::string text;
    murmex_status status;
};

class MoonshineStreamingBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // 24 positions: the single run's budget is the position cap, as the batched decode's is.
        SmallModel small;
        small.max_positions = 24;
        ASSERT_EQ(m.open(small), MURMEX_STATUS_OK);
        // 977, 3200, 6500 and 2240 samples: four different lengths, two of them not multiples of
        // 320, so the batch has to handle rows of unequal length.
        const size_t lengths[] = {320 * 3 + 17, 320 * 10, 320 * 20 + 100, 320 * 7};
        for (size_t i = 0; i < std::size(lengths); ++i) {
            audio.push_back(noise(lengths[i], static_cast<unsigned>(i + 1)));
            const murmex_status status =
                murmex_run(m.session, audio.back().data(), static_cast<int>(audio.back().size()), nullptr);
            // The text is stored in a std::string of its own, because the next run on this session
            // replaces the result.
            single.push_back({murmex_full_text(m.session), status});
        }
    }

    // Old rows are cleared first, so the checks see only this call's results. The row count comes
    // from samples alone, so counts must be at least as long.
    murmex_status batch(const std::vector<const float *> & samples, const std::vector<int> & counts) {
        murmex_run_params params;
        murmex_run_params_init(&params);
        m.session->batch_results.clear();
        return ms::run_batch(m.session, samples.data(), counts.data(), static_cast<int>(samples.size()),
                             params);
    }

    Loaded m;
    std::vector<std::vector<float>> audio;
    std::vector<Single> single;
};

TEST_F(MoonshineStreamingBatch, SerialAndBatchedRowsEqualSingleRuns) {
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto & a : audio) {
        samples.push_back(a.data());
        counts.push_back(static_cast<int>(a.size()));
    }
    // The null row goes in the middle, giving clip 0, clip 1, null, clip 2, clip 3. A mistake in
    // matching rows to results would then show in the rows after it.
    samples.insert(samples.begin() + 2, nullptr);
    counts.insert(counts.begin() + 2, 0);
    bool any_truncated = false;
    for (const bool together : {false, true}) {
        SCOPED_TRACE(together ? "batched" : "serial");
        // Filled only on the second pass and destroyed at the end of that pass, so the serial pass
        // runs without the switch.
        std::optional<DeviceRoad> road;
        if (together) {
            road.emplace();
        }
        ASSERT_EQ(batch(samples, counts), MURMEX_STATUS_OK);
        const auto & results = m.session->batch_results;
        ASSERT_EQ(results.size(), samples.size());
        // i counts batch rows and k the single results. They part at the null row, which does not
        // advance k: row 3 is compared with single[2].
        for (size_t i = 0, k = 0; i < results.size(); ++i) {
            if (samples[i] == nullptr) {
                EXPECT_EQ(results[i].status, MURMEX_STATUS_INVALID_ARGUMENT);
                EXPECT_EQ(results[i].has_result, 0);
                continue;
            }
            const Single & want = single[k++];
            EXPECT_EQ(results[i].text, want.text) << "utterance " << i;
            EXPECT_EQ(results[i].status, want.status) << "utterance " << i;
            any_truncated = any_truncated || want.status == MURMEX_STATUS_OUTPUT_TRUNCATED;
        }
        // The batched cache has a place for every row, the null one included, so 5 is expected;
        // the serial road leaves a cache for 1.
        EXPECT_EQ(m.session_of().kv.batch, together ? static_cast<int>(samples.size()) : 1);
    }
    // Makes sure the clips reach the truncated case at all; without such a row the status
    // comparison would cover less than it seems to.
    EXPECT_TRUE(any_truncated) << "a row runs to the position cap";
    // A single run after the batch makes its own cache again.
    const murmex_status status =
        murmex_run(m.session, audio[1].data(), static_cast<int>(audio[1].size()), nullptr);
    EXPECT_EQ(status, single[1].status);
    EXPECT_EQ(murmex_full_text(m.session), single[1].text);
}

TEST_F(MoonshineStreamingBatch, EdgeBatches) {
    DeviceRoad road;
    // No utterance yields frames: every row is status 1 and the call succeeds.
    const std::vector<const float *> none = {nullptr, audio[0].data()};
    // The second row has a valid pointer but a count of 0, so both ways of passing no audio are
    // covered.
    ASSERT_EQ(batch(none, {0, 0}), MURMEX_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 2u);
    for (const auto & r : m.session->batch_results) {
        EXPECT_EQ(r.status, MURMEX_STATUS_INVALID_ARGUMENT);
    }
    // One utterance always runs alone, whatever the device.
    ASSERT_EQ(batch({audio[3].data()}, {static_cast<int>(audio[3].size())}), MURMEX_STATUS_OK);
    ASSERT_EQ(m.session->batch_results.size(), 1u);
    EXPECT_EQ(m.session->batch_results[0].text, single[3].text);
    // The switch is on for this whole test, so a count of 1 shows that the single row did not take
    // the batched road.
    EXPECT_EQ(m.session_of().kv.batch, 1);
    // Bad arguments.
    murmex_run_params params;
    murmex_run_params_init(&params);
    const int count = 1;
    // First a null sample array with a count of one, then a valid array with no rows; each must be
    // refused by the call itself rather than through a row status.
    EXPECT_EQ(ms::run_batch(m.session, nullptr, &count, 1, params), MURMEX_STATUS_INVALID_ARGUMENT);
    const float * one = audio[0].data();
    EXPECT_EQ(ms::run_batch(m.session, &one, &count, 0, params), MURMEX_STATUS_INVALID_ARGUMENT);
}

} // namespace
} // namespace moonshine_streaming_test
