// Short audio through every family's small model: no sample, one sample, and the lengths between one
// front-end frame and one encoder frame (a quick tap of the dictation key) answer a status and never
// abort. Each model runs in a child process, so an abort names the family and the length instead of
// ending the suite. A run-time shortage is never reported as a model file fault.

#include "arch/moonshine/tests/small_model.h"
#include "child_process.h"
#include "small_families.h"
#include "temp_dir.h"

#include "murmex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// 0 and 1 samples, a part of a window, one window and the steps up to well past an encoder frame.
const int lengths[] = {0, 1, 2, 16, 159, 160, 399, 400, 401, 560, 800, 1000, 1040, 1280, 1600, 2400, 3200};

std::vector<float> tone(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
    }
    return v;
}

// The child's body: runs every length (and feeds it to a stream where the model streams), printing one
// line per length before and after, so the parent sees where an abort happened.
int run_lengths(const std::string & path) {
    murmex_model * model = murmex_test::load_quietly_on_cpu(path);
    if (model == nullptr)
        return 2;
    murmex_capabilities caps;
    murmex_capabilities_init(&caps);
    murmex_model_get_capabilities(model, &caps);
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 1;
    murmex_session * session = nullptr;
    if (murmex_session_init(model, &params, &session) != MURMEX_STATUS_OK) {
        std::fprintf(stderr, "session failed\n");
        murmex_model_free(model);
        return 2;
    }
    const std::vector<float> audio = tone(4000);
    for (const int n : lengths) {
        std::fprintf(stderr, "run %d\n", n);
        std::fflush(stderr);
        const murmex_status status = murmex_run(session, audio.data(), n, nullptr);
        std::fprintf(stderr, "status %d %d\n", n, static_cast<int>(status));
        if (caps.supports_streaming == 1) {
            std::fprintf(stderr, "stream %d\n", n);
            std::fflush(stderr);
            murmex_stream_params stream;
            murmex_stream_params_init(&stream);
            if (murmex_stream_begin(session, nullptr, &stream) == MURMEX_STATUS_OK) {
                murmex_stream_update update;
                murmex_stream_update_init(&update);
                const murmex_status fed = murmex_stream_feed(session, audio.data(), n, &update);
                const murmex_status done = murmex_stream_finalize(session, &update);
                std::fprintf(stderr, "stream status %d %d %d\n", n, static_cast<int>(fed), static_cast<int>(done));
                murmex_stream_reset(session);
            }
        }
    }
    murmex_session_free(session);
    murmex_model_free(model);
    return 0;
}

TEST(ShortAudio, EveryFamilyAnswersAStatusAndNeverAborts) {
    murmex_test::TempDir dir;
    moonshine_test::SmallModel moonshine;
    const std::string moonshine_path = dir.path() + "/moonshine.gguf";
    std::string why;
    ASSERT_TRUE(moonshine.write(moonshine_path, why)) << why;
    for (const murmex_test::SmallFamily & f : murmex_test::small_families(moonshine_path)) {
        SCOPED_TRACE(f.name);
        const murmex_test::ChildResult child = murmex_test::run_in_child([&] { return run_lengths(f.path); });
        EXPECT_EQ(child.exit_code, 0) << child.standard_error.substr(
            child.standard_error.size() > 2000 ? child.standard_error.size() - 2000 : 0);
        // A shortage of audio is a run-time condition, not a fault of the model file.
        for (const int n : lengths) {
            const std::string load_error = "status " + std::to_string(n) + " 4\n";
            EXPECT_EQ(child.standard_error.find(load_error), std::string::npos) << n << " samples";
        }
    }
}

} // namespace
