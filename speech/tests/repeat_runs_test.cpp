// The same input gives the same text: every family's small model, ten runs in one session at each of
// 1, 2 and 4 threads, and one run in each of ten fresh processes at 2 threads, all giving one text. A
// text that changes between identical runs comes from state that is not initialised or is shared between
// runs; one that changes with the thread count, from a reduction whose order follows the threads. Short
// inputs (one sample, a twentieth of a second) repeat in the session too; the long input is half a
// second, since the small decoders run to their token budget on it.

#include "arch/moonshine/tests/small_model.h"
#include "child_process.h"
#include "small_families.h"
#include "temp_dir.h"

#include "murmex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int runs = 10;
const int thread_counts[] = {1, 2, 4};
constexpr int fresh_process_threads = 2;
const int repeat_lengths[] = {1, 800, 8000};
constexpr int fresh_process_length = 8000;

// Half a second of two tones and seeded noise, so the encoders see more than one pattern.
std::vector<float> input() {
    std::vector<float> v(8000);
    std::uint32_t state = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
        const auto t = static_cast<float>(i);
        v[i] = 0.25f * std::sin(0.07f * t) + 0.15f * std::sin(0.013f * t * (1.0f + t / 48000.0f)) + 0.05f * noise;
    }
    return v;
}

std::string hex(const char * text) {
    std::string out;
    for (const char * p = text; p != nullptr && *p != '\0'; ++p) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(*p));
        out += two;
    }
    return out.empty() ? "-" : out;
}

// Runs each of `sizes` samples of the input `times` times at each of `threads` in one session each,
// printing "run <samples> <threads> <status> <text in hex>" per run.
int run_repeatedly(const std::string & path, const std::vector<int> & threads, const std::vector<int> & sizes,
                   int times) {
    murmex_model * model = murmex_test::load_quietly_on_cpu(path);
    if (model == nullptr)
        return 2;
    const std::vector<float> audio = input();
    for (const int n : threads) {
        murmex_session_params params;
        murmex_session_params_init(&params);
        params.n_threads = n;
        murmex_session * session = nullptr;
        if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
            std::fprintf(stderr, "session failed\n");
            murmex_model_free(model);
            return 2;
        }
        for (const int size : sizes)
        for (int i = 0; i < times; ++i) {
            const murmex_status status = murmex_run(session, audio.data(), size, nullptr);
            // A truncated or repeating run comes with its partial text, which must repeat as well.
            const bool has_text = status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED ||
                                  status == MURMEX_STATUS_OUTPUT_REPETITION;
            std::fprintf(stderr, "run %d %d %d %s\n", size, n, static_cast<int>(status),
                         has_text ? hex(murmex_full_text(session)).c_str() : "-");
        }
        murmex_session_free(session);
    }
    murmex_model_free(model);
    return 0;
}

// The "<status> <text>" answers per input length and thread count that a child printed.
std::map<std::pair<int, int>, std::vector<std::string>> answers(const std::string & output) {
    std::map<std::pair<int, int>, std::vector<std::string>> out;
    std::istringstream lines(output);
    std::string word;
    while (lines >> word) {
        if (word != "run")
            continue;
        int size = 0;
        int threads = 0;
        std::string status;
        std::string text;
        lines >> size >> threads >> status >> text;
        out[{size, threads}].push_back(status + " " + text);
    }
    return out;
}

// One family each, so that each is a test of its own with its own time.
class RepeatRuns : public ::testing::TestWithParam<size_t> {};

TEST_P(RepeatRuns, GiveOneTextForOneInput) {
    murmex_test::TempDir dir;
    moonshine_test::SmallModel moonshine;
    const std::string moonshine_path = dir.path() + "/moonshine.gguf";
    std::string why;
    ASSERT_TRUE(moonshine.write(moonshine_path, why)) << why;
    const murmex_test::SmallFamily f = murmex_test::small_families(moonshine_path).at(GetParam());
    SCOPED_TRACE(f.name);
    const std::vector<int> threads(std::begin(thread_counts), std::end(thread_counts));
    const std::vector<int> sizes(std::begin(repeat_lengths), std::end(repeat_lengths));
    const murmex_test::ChildResult child =
        murmex_test::run_in_child([&] { return run_repeatedly(f.path, threads, sizes, runs); });
    ASSERT_EQ(child.exit_code, 0) << child.standard_error;
    const auto in_process = answers(child.standard_error);
    for (const int size : sizes) {
        std::set<std::string> texts;
        for (const int n : threads) {
            const auto found = in_process.find({size, n});
            ASSERT_NE(found, in_process.end()) << size << " samples, " << n << " threads";
            ASSERT_EQ(found->second.size(), static_cast<size_t>(runs));
            const std::set<std::string> distinct(found->second.begin(), found->second.end());
            EXPECT_EQ(distinct.size(), 1u) << size << " samples, " << n << " threads";
            texts.insert(distinct.begin(), distinct.end());
        }
        EXPECT_EQ(texts.size(), 1u) << size << " samples: the text depends on the thread count";
    }
    const std::string expected = in_process.at({fresh_process_length, fresh_process_threads}).front();
    for (int i = 0; i < runs; ++i) {
        const murmex_test::ChildResult fresh = murmex_test::run_in_child(
            [&] { return run_repeatedly(f.path, {fresh_process_threads}, {fresh_process_length}, 1); });
        ASSERT_EQ(fresh.exit_code, 0) << fresh.standard_error;
        const auto got = answers(fresh.standard_error);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.begin()->second.front(), expected) << "fresh process " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RepeatRuns,
                         ::testing::Range(size_t{0}, murmex_test::small_families("").size()),
                         [](const auto & info) {
                             std::string name = murmex_test::small_families("").at(info.param).name;
                             for (char & c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

} // namespace
