// The batch run gives each utterance what the single run gives it: on the serial road, and on the
// batched road with its fixed step graph (taken on the CPU through the test switch), with a long
// utterance and a missing one among short ones.

#include "arch/whisper/run_options.h"

#include "small_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace whisper_test {
namespace {

namespace wh = murmex::whisper;
constexpr int window = 32000;

// What is kept of one single run for comparison with the batch. The defaults of the text, language
// and segment fields double as the expectation for a missing utterance, which has only its status
// set.
struct Expected {
    int32_t status = 0;
    std::string text;
    std::string raw_text;
    std::string language;
    size_t segments = 0;
};

class SmallBatch : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        model = load_small();
        ASSERT_NE(model, nullptr);
        end_decodes_at(model, 8);
        quiet_timestamps(model);
        session = open_session(model);
        // The lengths are 16000, 0, 24000, 80000 and 4000 samples. Index 1 is the missing
        // utterance and index 3 the one longer than a window, at two and a half windows.
        audio = {
            noise(window / 2, 1), {}, noise(window * 3 / 4, 2), noise(window * 5 / 2, 3), noise(4000, 4)};
    }
    // Some tests set the switch and never clear it themselves, and a failed ASSERT can skip a
    // clearing line, so it is removed after every test.
    void TearDown() override { unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU"); }

    // All runs share one session whose result fields are read after each run, so they are copied
    // out before the next one. An empty utterance is not run at all; the status the batch should
    // give it is written down directly.
    std::vector<Expected> single_runs(const murmex_run_params & params) {
        std::vector<Expected> out;
        for (const std::vector<float> & a : audio) {
            Expected e;
            e.status = a.empty() ? MURMEX_STATUS_INVALID_ARGUMENT
                                 : wh::run(session.get(), a.data(), static_cast<int>(a.size()), params);
            if (!a.empty()) {
                e.text = session->text;
                e.raw_text = session->raw_text;
                e.language = session->language;
                e.segments = session->segments.size();
            }
            out.push_back(e);
        }
        return out;
    }

    // Passes the fixture's audio as parallel arrays, with a null pointer and a count of 0 for an
    // empty utterance. The ASSERT returns from this helper only, so the calling test goes on after
    // a failure.
    void batch(const murmex_run_params & params, murmex_status expected_status = MURMEX_STATUS_OK) {
        std::vector<const float *> pointers;
        std::vector<int> counts;
        for (const std::vector<float> & a : audio) {
            pointers.push_back(a.empty() ? nullptr : a.data());
            counts.push_back(static_cast<int>(a.size()));
        }
        // Results of an earlier batch are dropped first, so that expect_same cannot pass on
        // leftovers when a run writes nothing.
        session->batch_results.clear();
        ASSERT_EQ(wh::run_batch(session.get(), pointers.data(), counts.data(), static_cast<int>(audio.size()),
                                params),
                  expected_status);
    }

    // Results are matched by index, so the batch must keep the order of its input and hold an
    // entry for a failed utterance too. The size check comes first because the loop indexes both
    // lists.
    void expect_same(const std::vector<Expected> & single) {
        ASSERT_EQ(session->batch_results.size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) {
            const murmex::UtteranceResult & r = session->batch_results[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(r.status, single[i].status);
            EXPECT_EQ(r.text, single[i].text);
            EXPECT_EQ(r.raw_text, single[i].raw_text);
            EXPECT_EQ(r.language, single[i].language);
            EXPECT_EQ(r.segments.size(), single[i].segments);
            EXPECT_EQ(r.has_result, single[i].status == 0 ? 1 : 0);
        }
    }

    ModelPtr model;
    SessionPtr session;
    std::vector<std::vector<float>> audio;
};

TEST_P(SmallBatch, EachUtteranceAsItsSingleRun) {
    const int timestamps = GetParam();
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    // The cast gives both list elements the type const char *; a bare nullptr beside a string
    // literal would leave the loop's list without a single element type.
    for (const char * language : {"de", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(language != nullptr ? language : "detected");
        murmex_run_params params = run_params(timestamps, language);
        params.ext = &ext;
        // The expectations are computed while the switch is unset. It is set only for the second
        // batch and cleared at the end of the pass, so the next language starts under the same
        // conditions.
        const std::vector<Expected> single = single_runs(params);
        EXPECT_EQ(single[1].status, MURMEX_STATUS_INVALID_ARGUMENT);
        batch(params);
        expect_same(single);
        setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
        batch(params);
        expect_same(single);
        unsetenv("MURMEX_TEST_GPU_ROADS_ON_CPU");
    }
}

INSTANTIATE_TEST_SUITE_P(Timestamps, SmallBatch, ::testing::Values(0, 2),
                         [](const auto & info) { return info.param == 0 ? "none" : "segment"; });

// Draws on the batched road: utterance i as a single run seeded with seed + i, the default seed fixed.
TEST_F(SmallBatch, DrawsAreSeededPerUtterance) {
    // Replaces the fixture's five utterances with three non-empty ones, because the loop below
    // asserts that each single run succeeds.
    audio = {noise(window / 2, 1), noise(window / 3, 2), noise(window / 4, 3)};
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature = 1.0f;
    ext.temperature_inc = 0.0f;
    murmex_run_params params = run_params(0, "en");
    params.ext = &ext;
    std::vector<Expected> single;
    for (size_t i = 0; i < audio.size(); ++i) {
        // Each single run gets its own copy of the record, so ext keeps the seed the init call
        // left and the batch runs with that. Utterance 2 is compared with a single run seeded with
        // default_seed + 2.
        murmex_whisper_run_ext seeded = ext;
        seeded.seed = wh::default_seed + static_cast<uint32_t>(i);
        murmex_run_params p = params;
        p.ext = &seeded;
        ASSERT_EQ(wh::run(session.get(), audio[i].data(), static_cast<int>(audio[i].size()), p),
                  MURMEX_STATUS_OK);
        single.push_back({0, session->text, session->raw_text, session->language, session->segments.size()});
    }
    setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
    batch(params);
    expect_same(single);
    // The same batch runs again on the same session: random state carried over from the first call
    // would change the draws and show up here.
    batch(params);
    expect_same(single);
}

// Decodes that never end stop at the decoder context on both roads: each utterance keeps its text and
// succeeds, as its single run does.
TEST_F(SmallBatch, DecodesCutOffByTheContextSucceed) {
    // Changes the model after SetUp has already arranged for decodes to end and opened the
    // session, so it applies to the single runs and the batch alike.
    never_end(model);
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    murmex_run_params params = run_params(0, "en");
    params.ext = &ext;
    const std::vector<Expected> single = single_runs(params);
    setenv("MURMEX_TEST_GPU_ROADS_ON_CPU", "1", 1);
    batch(params);
    expect_same(single);
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        // The missing utterance has an error status and no text, so the success checks leave it
        // out; expect_same has already compared it.
        if (!audio[i].empty()) {
            EXPECT_EQ(session->batch_results[i].status, MURMEX_STATUS_OK);
            EXPECT_FALSE(session->batch_results[i].text.empty());
        }
    }
}

// The first three calls each spoil one argument: the pointer array, the counts, then the number of
// utterances.
TEST_F(SmallBatch, BadCallsAndRecordsFailTheWholeCall) {
    murmex_run_params params = run_params();
    const float * none = nullptr;
    const int count = 10;
    EXPECT_EQ(wh::run_batch(session.get(), nullptr, &count, 1, params), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(wh::run_batch(session.get(), &none, nullptr, 1, params), MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(wh::run_batch(session.get(), &none, &count, 0, params), MURMEX_STATUS_INVALID_ARGUMENT);
    murmex_whisper_run_ext ext;
    murmex_whisper_run_ext_init(&ext);
    // Set after the init call, which fills in the record and would overwrite it. The sole
    // utterance has a null pointer as well, yet the call must report the record's size rather than
    // return a per-utterance status.
    ext.struct_size = 72;
    params.ext = &ext;
    EXPECT_EQ(wh::run_batch(session.get(), &none, &count, 1, params), MURMEX_STATUS_BAD_STRUCT_SIZE);
}

} // namespace
} // namespace whisper_test
