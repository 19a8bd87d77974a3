// Live streams through the engine on the fake worker.
#include "fake_worker.h"

#include <mutex>
#include <thread>

namespace sonvera::engine_supervisor::testing {
namespace {

using namespace worker_protocol;

// Collects what a stream delivers. The lock lets the callback run on another thread than the test.
// The callback captures this object's address, so the object must outlive every use of the
// callback.
struct Updates {
    std::mutex mutex;
    std::vector<LiveUpdate> seen;
    LiveCallback callback() {
        return [this](const LiveUpdate & update) {
            std::lock_guard lock(mutex);
            seen.push_back(update);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// 16000 samples, which the fake worker counts as 1000 ms.
std::vector<float> second_of_audio() {
    return std::vector<float>(16000, 0.0f);
}

class LiveStreams : public LoggedTest {
protected:
    // Starts with default options under the generation the engine has at this moment; a test that
    // needs an older generation has to save it beforehand.
    std::expected<LiveStreamHandle, EngineError> start(EngineSupervisor & engine, LiveCallback callback,
                                                       std::uint64_t id) {
        return engine.start_stream(RunOptions{}, StreamOptions{}, std::move(callback), id,
                                   engine.generation());
    }
    // Waits up to 5 s for `expected` reset lines and returns the count found, so a surplus that is
    // already logged fails the comparison too.
    static std::size_t resets(std::size_t expected) {
        return logged_exactly_by_now("fake worker got StreamReset", expected);
    }
};

TEST_F(LiveStreams, FeedsReachTheCallbackAndFinalizeFinishes) {
    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    Updates updates;
    auto stream = start(engine, updates.callback(), 1);
    ASSERT_TRUE(stream);
    stream->feed(second_of_audio());
    stream->feed(second_of_audio());
    // Two feeds of 1000 ms each make the worker's total 2000, which the final text repeats.
    // Passing true asks for the language, which the fake worker gives as "en".
    auto reply = stream->finalize(engine.generation(), true);
    auto * finished = std::get_if<StreamFinalReply::Finished>(&reply.kind);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->final.text.full, "final 2000 ms");
    EXPECT_EQ(finished->final.language, "en");
    // No waiting is needed: both updates have been delivered by the time finalize returns, which
    // also makes reading `seen` without the lock sound here.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates.seen[1].text->full, "fed 2000 ms");
    EXPECT_EQ(updates.seen[1].update.input_received_ms, 2000);
    // The worker writes its lines in order, so once the Finalize line is in the log, a reset sent
    // before it would be there too. Without this wait, the check for zero resets could pass merely
    // because the log was behind.
    ASSERT_EQ(logged_exactly_by_now("fake worker got Finalize", 1), 1u);
    EXPECT_EQ(logged_exactly("fake worker got StreamReset"), 0u);
}

TEST_F(LiveStreams, StartWithoutModelAndRefusedStart) {
    EngineSupervisor empty(fake_config({}));
    auto none = start(
        empty, [](const LiveUpdate &) {}, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(to_string(none.error()), "no transcription model is loaded");

    // Here a model is loaded but the worker turns down the StreamBegin, and its own words come
    // back as the start error.
    EngineSupervisor refusing(fake_config({"FAKE_BEGIN=error"}));
    ASSERT_TRUE(refusing.load("m", {}, BackendKind::Cpu));
    auto refused = start(
        refusing, [](const LiveUpdate &) {}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "stream refused");
}

TEST_F(LiveStreams, DroppedHandleResetsAndLaterFeedsAreIgnored) {
    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    Updates updates;
    {
        auto stream = start(engine, updates.callback(), 7);
        ASSERT_TRUE(stream);
    }
    // A run after the drop is handled after it, so the reset has happened by then.
    EXPECT_TRUE(engine.run({0.0f}, RunOptions{}, engine.generation()));
    EXPECT_EQ(resets(1), 1u);
    // The Run line was written last, so waiting for it makes the absence of Feed lines below
    // meaningful.
    ASSERT_EQ(logged_exactly_by_now("fake worker got Run", 1), 1u);
    EXPECT_EQ(logged_exactly("fake worker got Feed"), 0u);
}

TEST_F(LiveStreams, ASecondStartReplacesTheFirstAndOtherIdsAreIgnored) {
    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    Updates first_updates, second_updates;
    auto first = start(engine, first_updates.callback(), 1);
    ASSERT_TRUE(first);
    auto second = start(engine, second_updates.callback(), 2);
    ASSERT_TRUE(second);
    // The reset belongs to the first stream and comes from starting the second, as neither handle
    // has been dropped or finalized yet.
    EXPECT_EQ(resets(1), 1u);
    first->feed(second_of_audio()); // not the installed stream
    second->feed(second_of_audio());
    // The replaced handle gets NoResult, and asking does no harm to the installed stream: the
    // second still finishes afterwards.
    auto stale = first->finalize(engine.generation(), false);
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::NoResult>(stale.kind));
    auto reply = second->finalize(engine.generation(), false);
    ASSERT_TRUE(std::holds_alternative<StreamFinalReply::Finished>(reply.kind));
    // The language was not asked for, so the worker leaves it out.
    EXPECT_EQ(std::get<StreamFinalReply::Finished>(reply.kind).final.language, std::nullopt);
    EXPECT_EQ(first_updates.size(), 0u);
    EXPECT_EQ(second_updates.size(), 1u);
}

TEST_F(LiveStreams, CancelledStreamIgnoresFeedsAndFinalizesCancelledWithAReset) {
    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    Updates updates;
    // Saved before the cancel, because finalize is to be called with the generation the stream was
    // started under.
    const auto generation = engine.generation();
    auto stream = start(engine, updates.callback(), 3);
    ASSERT_TRUE(stream);
    engine.cancel();
    stream->feed(second_of_audio());
    auto reply = stream->finalize(generation, false);
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::Cancelled>(reply.kind));
    EXPECT_EQ(updates.size(), 0u);
    // A cancelled stream is ended in the worker by a reset, not by a Finalize whose result would
    // be thrown away.
    EXPECT_EQ(resets(1), 1u);
}

TEST_F(LiveStreams, CrashDuringAFeedEndsTheStream) {
    EngineSupervisor engine(fake_config({"FAKE_FEED=crash"}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    Updates updates;
    auto stream = start(engine, updates.callback(), 4);
    ASSERT_TRUE(stream);
    // The worker announces the first feed and then exits with status 3. The second feed finds no
    // stream to go to, so the log holds one Feed line rather than two.
    stream->feed(second_of_audio());
    stream->feed(second_of_audio());
    auto reply = stream->finalize(engine.generation(), false);
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::NoResult>(reply.kind));
    EXPECT_EQ(logged_exactly("fake worker got Feed"), 1u);
    EXPECT_EQ(updates.size(), 0u);
    // The next run starts a fresh worker with the remembered model.
    auto run = engine.run({0.0f}, RunOptions{}, engine.generation());
    EXPECT_TRUE(run);
    // One worker for the load and the crashed stream, and a second for the run. No load call is
    // made in between, so the engine itself loads the model again.
    EXPECT_EQ(workers_started(), 2u);
}

TEST_F(LiveStreams, RefusedFeedsAreLoggedAndAThrowingCallbackIsCaught) {
    EngineSupervisor refusing(fake_config({"FAKE_FEED=error"}));
    ASSERT_TRUE(refusing.load("m", {}, BackendKind::Cpu));
    auto stream = start(
        refusing, [](const LiveUpdate &) {}, 5);
    ASSERT_TRUE(stream);
    stream->feed(second_of_audio());
    // A refused feed costs only that feed: the stream stays open and still finishes.
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::Finished>(
        stream->finalize(refusing.generation(), false).kind));
    EXPECT_EQ(logged_with("Stream feed failed: feed refused").size(), 1u);

    EngineSupervisor engine(fake_config({}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    auto throwing = start(
        engine, [](const LiveUpdate &) { throw std::runtime_error("boom"); }, 6);
    ASSERT_TRUE(throwing);
    throwing->feed(second_of_audio());
    // The second feed shows that an exception from the callback doesn't end the stream. Both feeds
    // reach the callback, hence two log records below.
    throwing->feed(second_of_audio());
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::Finished>(
        throwing->finalize(engine.generation(), false).kind));
    EXPECT_EQ(logged_with("Live transcription callback panicked").size(), 2u);
}

TEST_F(LiveStreams, FailedFinalizeIsLoggedAndARunEndsAnOpenStream) {
    EngineSupervisor engine(fake_config({"FAKE_FINALIZE=error"}));
    ASSERT_TRUE(engine.load("m", {}, BackendKind::Cpu));
    auto stream = start(
        engine, [](const LiveUpdate &) {}, 8);
    ASSERT_TRUE(stream);
    // The worker's error text goes to the log, while the caller only learns that there is no
    // result.
    EXPECT_TRUE(std::holds_alternative<StreamFinalReply::NoResult>(
        stream->finalize(engine.generation(), false).kind));
    EXPECT_EQ(logged_with("Stream finalize failed: finalize refused").size(), 1u);

    auto open = start(
        engine, [](const LiveUpdate &) {}, 9);
    ASSERT_TRUE(open);
    EXPECT_TRUE(engine.run({0.0f}, RunOptions{}, engine.generation()));
    // One reset for the whole test: it comes from the run that closed the open stream. The failed
    // finalize before it sent none, or its line would already precede this one.
    EXPECT_EQ(resets(1), 1u);
    EXPECT_TRUE(
        std::holds_alternative<StreamFinalReply::NoResult>(open->finalize(engine.generation(), false).kind));
}

} // namespace
} // namespace sonvera::engine_supervisor::testing
