// Start, stop and close from several threads at once, built with ThreadSanitizer: any data race fails
// the run (the sanitizer's exit status), and every call must answer within the engine's rules.

#include "engine_support.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <random>

namespace recorder::testing {
namespace {

// The logger registry lives in the uninstrumented spdlog library; made once before any engine thread,
// its first use is not mistaken for a race.
const bool registry_ready = (spdlog::default_logger_raw(), true);

using namespace std::chrono_literals;

// Tells refusals that are a normal result of racing calls from real faults. With several threads
// on one engine, a start can find a recording already running and a stop can find none. Other
// kinds fall to the default and make the test fail.
bool allowed(const RecorderError & e) {
    switch (e.kind) {
    case RecorderErrorKind::AlreadyRecording:
    case RecorderErrorKind::NotRecording:
    case RecorderErrorKind::Processing: // the delivery thread is gone after close
        return true;
    default:
        return false;
    }
}

TEST(Soak, StartStopAndCloseFromSeveralThreads) {
    // Each round has its own backend and engine, so the count of released streams below starts
    // afresh.
    for (int round = 0; round < 3; ++round) {
        auto backend = std::make_shared<FakeBackend>(std::vector{fake_device("Stereo Mic", 48000, 2)});
        auto opened =
            CaptureEngine::open({.sample_rate = 16000}, EngineEnvironment{backend, quick_timeouts()});
        ASSERT_TRUE(opened.has_value());
        CaptureEngine engine = std::move(*opened);
        LiveMicrophone mic(*backend, 96, 2,
                           [](std::uint64_t f, std::uint16_t c) { return 0.001f * float((f + c) % 100); });
        // The workers write both counters at the same time, so they have to be atomic.
        std::atomic<int> recordings{0}, unexpected{0};
        std::atomic<bool> running{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop changes it while threads
            // start. The rest is captured by reference, so the threads must be joined before the
            // round's locals go away.
            threads.emplace_back([&, t] {
                // The seed differs for each thread and round (0 to 23 without repeats), which
                // varies the pauses while keeping each thread's sequence repeatable.
                std::mt19937 rng(static_cast<unsigned>(t * 7 + round));
                while (running) {
                    if (auto s = engine.start(std::make_unique<CollectSink>(std::make_shared<Collected>()));
                        !s)
                        unexpected += allowed(s.error()) ? 0 : 1;
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                    // Stop is called even if this thread's start was refused, so it may end a
                    // recording that another thread began.
                    auto o = engine.stop();
                    if (o) {
                        ++recordings;
                        // A successful stop must hand the sink back to the caller.
                        unexpected += o->sink ? 0 : 1;
                    } else {
                        unexpected += allowed(o.error()) ? 0 : 1;
                    }
                    (void)engine.has_failed();
                }
            });
        }
        std::this_thread::sleep_for(600ms);
        // Close runs while the workers are still calling. They go on for about 50 ms more, so
        // starts and stops also meet an engine that is closing or already closed.
        std::thread closer([&] { EXPECT_TRUE(engine.close()); });
        std::this_thread::sleep_for(50ms);
        running = false;
        closer.join();
        for (auto & th : threads)
            th.join();
        mic.stop();
        // Guards against a run that proves nothing because no recording ever completed.
        EXPECT_GT(recordings, 0);
        EXPECT_EQ(unexpected, 0);
        // One stream per engine, released exactly once despite the calls racing with close.
        EXPECT_EQ(backend->streams_released, 1);
    }
}

// Runs 30 engines in all, up to three at a time, each with its own backend. Nothing is shared
// between the threads in the test itself except the failure counter, so trouble here would point
// to state shared between engines.
TEST(Soak, EnginesOpenAndCloseSideBySide) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto backend = std::make_shared<FakeBackend>(std::vector{fake_device("Mic", 44100, 1)});
                auto e =
                    CaptureEngine::open({.sample_rate = 16000}, EngineEnvironment{backend, quick_timeouts()});
                if (!e) {
                    ++failures;
                    // Without an engine the remaining steps have nothing to act on; the failed
                    // open is already counted.
                    continue;
                }
                LiveMicrophone mic(*backend, 441, 1, [](std::uint64_t, std::uint16_t) { return 0.1f; });
                failures += e->start(std::make_unique<CollectSink>(std::make_shared<Collected>())) ? 0 : 1;
                failures += e->stop() ? 0 : 1;
                // The microphone stops before close here, while in the test above it keeps feeding
                // during close.
                mic.stop();
                failures += e->close() ? 0 : 1;
            }
        });
    }
    for (auto & th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace recorder::testing
