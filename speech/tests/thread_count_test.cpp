// The trained models give one text whatever the thread count: a 24 s espeak-ng paragraph through
// Whisper base and tiny.en and Moonshine tiny and base at 1, 2, 4 and 8 threads, as far as the CPUs the
// test may use go (more threads than CPUs is not a case the application makes, and only slow). Skips a
// model the cache does not hold.

#include "arch/whisper/tests/model_files.h"

#include "murmex.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Serves twice: as the text to be spoken and as the reference the transcript's words are counted
// against.
const char * const paragraph =
    "The old lighthouse stood at the edge of the cliff for more than a hundred years. Every evening the "
    "keeper climbed the narrow stairs, trimmed the wick and polished the great lens until it shone. Ships "
    "passing in the night would see the beam sweep across the water and know that the rocks were near. "
    "When the storms came in from the west, he stayed awake until morning, watching the waves.";

const char * const models[] = {"whisper-base-Q8_0.gguf", "whisper-tiny.en-Q8_0.gguf", "moonshine-tiny-F32.gguf",
                               "moonshine-base-Q8_0.gguf"};
const int thread_counts[] = {1, 2, 4, 8};

// Counts the CPUs the scheduler allows the caller, which can be fewer than the machine has, for
// example under taskset. A failed query counts as one CPU.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Opens a new session for each call, so the runs share only the model and nothing a session keeps
// can pass from one thread count to the next. A failure comes back as text in parentheses and so
// shows up in the printed line.
std::string transcribe(murmex_model * model, const std::vector<float> & audio, int threads) {
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = threads;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK)
        return "(no session)";
    const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
    // Both outcomes become a std::string here, so the text is copied before the session is freed.
    std::string text = status == MURMEX_STATUS_OK ? murmex_full_text(session)
                                                  : std::string("(status ") + murmex_status_string(status) + ")";
    murmex_session_free(session);
    return text;
}

// The parameter is the file name of a model, looked up in the cache by each test.
class ThreadCount : public ::testing::TestWithParam<const char *> {};

TEST_P(ThreadCount, GivesOneText) {
    std::string why;
    const std::string path = whisper_test::cached_model(GetParam(), why);
    if (path.empty())
        GTEST_SKIP() << why;
    // Missing speech is a failure, unlike a missing model, which only skips the test.
    const std::vector<float> audio = whisper_test::speak("en", paragraph, why);
    ASSERT_FALSE(audio.empty()) << why;
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    // The backend is fixed so that the comparison is about CPU threads and does not depend on a
    // default choice.
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file(path.c_str(), &load, &model), MURMEX_STATUS_OK);
    // The single-thread transcript is the reference for all the other counts.
    const std::string one_thread = transcribe(model, audio, 1);
    int words = 0;
    // The word errors are only printed. The test asks for the same text at each count, not for a
    // correct one.
    const int errors = whisper_test::word_errors(paragraph, one_thread, words);
    // Dividing by 16000 samples per second gives the length: 384000 samples are 24.0 s.
    std::printf("%s, %.1f s: 1 thread, %d of %d words wrong: %s\n", GetParam(), static_cast<double>(audio.size()) / 16000.0,
                errors, words, one_thread.c_str());
    for (const int n : thread_counts) {
        // One thread is already the reference. Two threads run even on a single CPU, so there is
        // at least one comparison; with 3 usable CPUs, 4 and 8 are left out.
        if (n == 1 || (n > 2 && n > usable_cpus()))
            continue;
        EXPECT_EQ(transcribe(model, audio, n), one_thread) << n << " threads";
    }
    murmex_model_free(model);
}

// A quick tap's worth of speech, one word, ten times at 2 threads: a sampler or state that is not reset
// between runs would give another text.
TEST_P(ThreadCount, TenRunsOfOneWordGiveOneText) {
    std::string why;
    const std::string path = whisper_test::cached_model(GetParam(), why);
    if (path.empty())
        GTEST_SKIP() << why;
    const std::vector<float> audio = whisper_test::speak("en", "bat", why);
    ASSERT_FALSE(audio.empty()) << why;
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    ASSERT_EQ(murmex_model_load_file(path.c_str(), &load, &model), MURMEX_STATUS_OK);
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    murmex_session * session = nullptr;
    // One session serves all ten runs, the opposite of transcribe(), because state left behind
    // between runs is what this test looks for.
    ASSERT_EQ(murmex_session_init(model, &params, &session), MURMEX_STATUS_OK);
    std::string first;
    for (int i = 0; i < 10; ++i) {
        const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        const char * said = murmex_full_text(session);
        // The status is put in front of the text, so a run that fails after a good one differs
        // even if both texts are equal. A null text counts as empty.
        const std::string text = std::to_string(status) + " " + (said != nullptr ? said : "");
        if (i == 0)
            first = text;
        EXPECT_EQ(text, first) << "run " << i;
    }
    std::printf("%s, %.2f s of \"bat\": %s\n", GetParam(), static_cast<double>(audio.size()) / 16000.0,
                first.c_str());
    // The session was made from the model, so it goes first.
    murmex_session_free(session);
    murmex_model_free(model);
}

// GoogleTest allows only letters, digits and underscores in a parameter name, so
// "whisper-tiny.en-Q8_0.gguf" becomes "whisper_tiny_en_Q8_0_gguf". The names must also stay
// distinct after the change, which matters when a model is added.
INSTANTIATE_TEST_SUITE_P(Models, ThreadCount, ::testing::ValuesIn(models), [](const auto & info) {
    std::string name = info.param;
    // The cast to unsigned char is needed because isalnum is undefined for negative values other
    // than EOF.
    for (char & c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

} // namespace
