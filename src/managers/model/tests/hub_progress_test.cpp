// The hub transfer's progress handler and its stall watchdog, on a clock the test drives.
#include "download_test_support.h"
#include "managers/model/hub_progress.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace sonvera::models {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A clock the test moves by hand.
class ManualClock final : public Clock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool wait_until(const CancellationToken & token, time_point) const override {
        return token.is_cancelled();
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours(5)};
};

struct Sink {
    std::mutex mutex;
    std::vector<json> events;
    EmitEvent emitter() {
        return [this](std::string_view event, const std::string & payload) {
            EXPECT_EQ(event, "model-download-progress");
            std::lock_guard lock(mutex);
            events.push_back(json::parse(payload));
        };
    }
};

TEST(HubProgressHandler, ReportsTheFirstUpdateTheLastAndAtMostTenASecondBetween) {
    ManualClock clock;
    Sink sink;
    HubProgressHandler handler(ProgressTarget{std::nullopt, "m", 0}, sink.emitter(), clock);
    handler.init(1000, "m.gguf");
    handler.update(0); // the bytes already held: always reported, with no rate
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0]["downloaded"], 0);
    EXPECT_TRUE(sink.events[0]["bytes_per_sec"].is_null());
    clock.advance(10ms);
    handler.update(400);
    EXPECT_EQ(sink.events.size(), 1u); // under 100 ms since the last one
    clock.advance(100ms);
    handler.update(100);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1]["downloaded"], 500);
    clock.advance(1ms);
    handler.update(500); // reaches the total: reported at once
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[2]["percentage"], 100.0);
    handler.finish();
    EXPECT_EQ(sink.events.back()["downloaded"], 1000);
    EXPECT_EQ(sink.events.back()["total"], 1000);
}

TEST(HubProgressHandler, SumsWhatParallelStreamsReport) {
    ManualClock clock;
    Sink sink;
    HubProgressHandler handler(ProgressTarget{10'000, "m", 2'000}, sink.emitter(), clock);
    handler.init(4000, "m.gguf");
    handler.update(0);
    std::vector<std::thread> streams;
    for (int i = 0; i < 4; ++i)
        streams.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                handler.update(100);
        });
    for (auto & s : streams)
        s.join();
    handler.finish();
    EXPECT_EQ(handler.shared().state.downloaded, 4000u);
    EXPECT_EQ(sink.events.back()["downloaded"], 6000); // the offset before, against the target's total
    EXPECT_EQ(sink.events.back()["total"], 10000);
}

TEST(StallWatchdog, InterruptsOnlyAfterMoreThanTheLimitWithoutBytes) {
    testing::JumpingClock clock;
    Sink sink;
    HubProgressHandler handler(ProgressTarget{std::nullopt, "m", 0}, sink.emitter(), clock);
    handler.init(1000, "m.gguf");
    handler.update(10);
    const std::size_t before = sink.events.size();
    CancellationToken attempt;
    watch_transfer_stall(handler, attempt, StallLimits{1s, 60s, {}});
    EXPECT_TRUE(attempt.is_cancelled());
    // Sixty ticks leave exactly 60 s without bytes, which is not yet a stall; the 61st is.
    EXPECT_EQ(clock.waits().size(), 61u);
    for (auto wait : clock.waits())
        EXPECT_EQ(wait, 1s);
    // Every tick without a report sends one, so a stalled transfer still shows a (falling) rate.
    EXPECT_EQ(sink.events.size() - before, 61u);
}

TEST(StallWatchdog, EndsWhenTheAttemptEnds) {
    testing::JumpingClock clock;
    Sink sink;
    HubProgressHandler handler(ProgressTarget{std::nullopt, "m", 0}, sink.emitter(), clock);
    CancellationToken attempt;
    attempt.cancel();
    watch_transfer_stall(handler, attempt, StallLimits{1s, 60s, {}});
    EXPECT_TRUE(clock.waits().empty());
    EXPECT_TRUE(sink.events.empty());
}

} // namespace
} // namespace sonvera::models
