#pragma once

// Engines and workers on the scripted fake worker, with time bounds short enough for tests.

#include "engine_supervisor/engine_supervisor.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvera::engine_supervisor::testing {

inline EngineTimings short_timings() {
    EngineTimings t;
    t.hello = 5s;
    t.load = 5s;
    t.stream_request = 5s;
    t.shutdown_grace = 500ms;
    t.reap_grace = 500ms;
    t.stderr_wait = 500ms;
    t.gpu = {10.0, 5s, 5s};
    t.cpu = {20.0, 5s, 5s};
    return t;
}

// Answers time out after 300 ms whatever the audio.
inline EngineTimings hanging_timings() {
    EngineTimings t = short_timings();
    t.hello = 300ms;
    t.load = 300ms;
    t.stream_request = 300ms;
    t.gpu = {0.0, 300ms, 0s};
    t.cpu = {0.0, 300ms, 0s};
    return t;
}

// `script` holds FAKE_...=value entries for the fake worker.
inline EngineConfig fake_config(std::vector<std::string> script, EngineTimings timings = short_timings()) {
    EngineConfig config;
    config.launch.program = FAKE_ENGINE_WORKER;
    config.launch.environment = std::move(script);
    config.timings = timings;
    config.identity = std::nullopt;
    return config;
}

inline std::unique_ptr<EngineShared> fake_shared(std::vector<std::string> script,
                                                 EngineTimings timings = short_timings()) {
    auto shared = std::make_unique<EngineShared>();
    shared->launch.program = FAKE_ENGINE_WORKER;
    shared->launch.environment = std::move(script);
    shared->timings = timings;
    return shared;
}

// Workers started since the logs were last cleared.
inline std::size_t workers_started() {
    std::size_t count = 0;
    for (const auto & line : logged_with("transcription worker (pid"))
        count += line.message.starts_with("Started ");
    return count;
}

class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        clear_logs();
    }
};

} // namespace sonvera::engine_supervisor::testing
