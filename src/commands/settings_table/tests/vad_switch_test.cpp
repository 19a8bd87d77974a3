// The voice-activity back-end switch against a stand-in for the audio recording manager: the order of
// its steps, the rollback when the microphone does not reopen, and the command that stores the setting
// only after the switch.
#include "commands/settings_table/vad_switch.h"
#include "log_capture.h"
#include "world.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

namespace sonvera::commands::testing {
namespace {

namespace logs = engine_supervisor::testing;

// A detector that only says which back end built it.
class NamedDetector final : public audio_toolkit::VoiceActivityDetector {
public:
    explicit NamedDetector(std::string name) : name(std::move(name)) {}
    audio_toolkit::VadFrameResult push_frame(std::span<const float>) override { return std::nullopt; }
    std::size_t frame_size() const override { return 480; }
    std::expected<bool, audio_toolkit::VadError> is_voice(std::span<const float>) override { return false; }
    void reset() override {}
    std::expected<std::vector<float>, audio_toolkit::VadError>
    probabilities(std::span<const float>) override {
        return std::vector<float>{};
    }
    std::string name;
};

// set_vad_backend drives this fake through its overrides, and the ones that act append a word to
// steps, so a test can compare the whole sequence at once. The two plain queries,
// recording_in_progress and microphone_stream_open, leave no entry.
class FakeAudioManager final : public VadSwitchTarget {
public:
    // The starting name has the same form as the names build_capture_vad gives, so detector() can
    // be compared with "silero" before and after a switch.
    FakeAudioManager() { slot.vad = std::make_unique<NamedDetector>("silero"); }

    std::unique_lock<std::mutex> lock_state() override {
        // Noted before the mutex is taken. The returned unique_lock hands ownership to the caller,
        // and the state stays locked for as long as the caller keeps that object.
        steps.push_back("lock");
        return std::unique_lock(state);
    }
    bool recording_in_progress() override { return recording; }
    std::expected<audio_toolkit::CaptureVad, std::string>
    build_capture_vad(settings::VadBackend backend) override {
        steps.push_back("build");
        // A build error stays set until the test clears it, unlike start_errors, which are used
        // up. The step is noted first, so a failed build shows in the list too.
        if (build_error)
            return std::unexpected(*build_error);
        audio_toolkit::CaptureVad built;
        built.vad = std::make_unique<NamedDetector>(std::string(settings::json_name(backend)));
        return built;
    }
    bool microphone_stream_open() override { return open; }
    void cancel_pending_idle_close() override {
        ++idle_close_generation;
        steps.push_back("idle");
    }
    void stop_microphone_stream() override {
        open = false;
        steps.push_back("stop");
    }
    audio_toolkit::CaptureVad exchange_detector(audio_toolkit::CaptureVad detector) override {
        steps.push_back("swap");
        // After the swap the parameter holds the previous detector, and returning it moves it to
        // the caller. A second call with that value undoes the exchange, which is what the
        // rollback test observes as a second "swap".
        std::swap(slot, detector);
        return detector;
    }
    std::expected<void, std::string> start_microphone_stream() override {
        steps.push_back("start");
        // Asked from another thread: the switch's own thread holds the lock.
        const bool free = std::async(std::launch::async, [this] {
                              const bool got = state.try_lock();
                              // If the lock was free after all, it is released again, so a failed
                              // expectation does not leave the mutex held by a thread that has
                              // ended.
                              if (got)
                                  state.unlock();
                              return got;
                          }).get();
        EXPECT_FALSE(free) << "the stream starts under the state lock";
        // Each start takes one error from the front, and an empty queue means success. With
        // {"device busy"} the first start fails and the second opens the stream.
        if (!start_errors.empty()) {
            auto error = start_errors.front();
            start_errors.pop_front();
            return std::unexpected(error);
        }
        open = true;
        return {};
    }
    std::string detector() const {
        // The cast holds because the constructor and build_capture_vad both put a NamedDetector in
        // the slot. A new kind of detector in this fake would break it.
        return slot.vad ? static_cast<const NamedDetector &>(*slot.vad).name : "none";
    }

    std::mutex state;
    bool recording = false;
    bool open = false;
    std::optional<std::string> build_error;
    std::deque<std::string> start_errors;
    int idle_close_generation = 0;
    audio_toolkit::CaptureVad slot;
    std::vector<std::string> steps;
};

using settings::VadBackend;

TEST(VadSwitch, AnOpenStreamIsReopenedAroundTheSwap) {
    logs::capture_logs();
    // Earlier lines are dropped so that the exact count of one below covers this switch alone.
    logs::clear_logs();
    FakeAudioManager audio;
    audio.open = true;
    ASSERT_TRUE(set_vad_backend(audio, VadBackend::earshot));
    // The new detector is built before the stream is touched, so a failed build has nothing to
    // undo. The swap happens while the stream is stopped.
    EXPECT_EQ(audio.steps, (std::vector<std::string>{"lock", "build", "idle", "stop", "swap", "start"}));
    EXPECT_EQ(audio.detector(), "earshot");
    EXPECT_TRUE(audio.open);
    EXPECT_EQ(audio.idle_close_generation, 1);
    EXPECT_EQ(logs::logged_exactly("VAD backend changed to Earshot"), 1u);
    EXPECT_EQ(logs::logged_with("VAD backend changed")[0].target, "tarvo_app_lib::managers::audio");

    // A closed stream stays closed; only the detector changes.
    audio.open = false;
    audio.steps.clear();
    ASSERT_TRUE(set_vad_backend(audio, VadBackend::silero));
    // Without an open stream there is no "stop" and no "start", but a pending idle close is still
    // cancelled.
    EXPECT_EQ(audio.steps, (std::vector<std::string>{"lock", "build", "idle", "swap"}));
    EXPECT_FALSE(audio.open);
    EXPECT_EQ(audio.detector(), "silero");
}

// The two refusals come at different depths: a running recording is noticed right after the lock,
// a build error one step later. Both must come before the idle close is cancelled.
TEST(VadSwitch, RefusalsChangeNothing) {
    FakeAudioManager audio;
    audio.open = true;
    audio.recording = true;
    EXPECT_EQ(set_vad_backend(audio, VadBackend::earshot).error(),
              "Cannot change the VAD backend while recording");
    EXPECT_EQ(audio.steps, (std::vector<std::string>{"lock"}));
    audio.recording = false;
    audio.build_error = "Failed to load the Silero model";
    EXPECT_EQ(set_vad_backend(audio, VadBackend::earshot).error(), "Failed to load the Silero model");
    EXPECT_EQ(audio.detector(), "silero");
    EXPECT_TRUE(audio.open);
    // The counter covers both refusals, so neither of them dropped a pending idle close.
    EXPECT_EQ(audio.idle_close_generation, 0);
}

TEST(VadSwitch, AFailedReopeningRestoresTheOldDetectorAndStream) {
    logs::capture_logs();
    logs::clear_logs();
    FakeAudioManager audio;
    audio.open = true;
    // One error for two starts: the start with the new detector fails, and the one after the
    // rollback finds the queue empty and succeeds.
    audio.start_errors = {"device busy"};
    EXPECT_EQ(set_vad_backend(audio, VadBackend::earshot).error(),
              "Failed to reopen microphone with Earshot VAD: device busy");
    // The second "swap" puts the old detector back and the second "start" reopens the stream with
    // it, all under the one "lock" at the front.
    EXPECT_EQ(audio.steps,
              (std::vector<std::string>{"lock", "build", "idle", "stop", "swap", "start", "swap", "start"}));
    EXPECT_EQ(audio.detector(), "silero");
    EXPECT_TRUE(audio.open);
    EXPECT_TRUE(logs::logged_with("Failed to restore").empty());

    // Both starts fail: the stream stays closed and the second error is logged.
    audio.steps.clear();
    audio.start_errors = {"device busy", "device gone"};
    // The first half left the stream open with the silero detector, so this switch begins from the
    // same state. The caller still gets the first error, "device busy", while "device gone" goes
    // only to the log.
    EXPECT_EQ(set_vad_backend(audio, VadBackend::earshot).error(),
              "Failed to reopen microphone with Earshot VAD: device busy");
    EXPECT_EQ(audio.detector(), "silero");
    EXPECT_FALSE(audio.open);
    auto lines = logs::logged_with("Failed to restore");
    // This must be an ASSERT, since the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "Failed to restore microphone stream after VAD backend change failed: device gone");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
}

TEST(VadSwitch, TheCommandStoresTheBackEndOnlyAfterTheManagerTookIt) {
    world();
    auto audio = std::make_shared<FakeAudioManager>();
    audio->open = true;
    // Registered under the interface type, not the fake's own, while the test keeps a shared
    // pointer to steer and inspect the same object.
    world().app->manage<VadSwitchTarget>(audio);
    // The store belongs to the whole test process, so this guards the assumption that no earlier
    // test has changed the back end.
    ASSERT_EQ(stored().vad_backend, VadBackend::silero);

    // The stored back end again: nothing happens.
    EXPECT_EQ(call("change_vad_backend_setting", R"({"backend":"silero"})").body, "null");
    // Not even "lock" was noted, so the command returned before it reached the manager.
    EXPECT_TRUE(audio->steps.empty());

    // Names are matched with their case, so "Silero" is an unknown variant. The body is JSON text,
    // hence the quotes inside the expected string.
    auto refused = call("change_vad_backend_setting", R"({"backend":"Silero"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body,
              "\"invalid args `backend` for command `change_vad_backend_setting`: unknown variant "
              "`Silero`, expected `silero` or `earshot`\"");

    audio->recording = true;
    auto busy = call("change_vad_backend_setting", R"({"backend":"earshot"})");
    // The command puts its own prefix before the manager's error and passes the rest on unchanged.
    EXPECT_EQ(busy.body, R"("Failed to update VAD backend: Cannot change the VAD backend while recording")");
    EXPECT_EQ(stored().vad_backend, VadBackend::silero);
    audio->recording = false;

    audio->start_errors = {"device busy"};
    auto reopen = call("change_vad_backend_setting", R"({"backend":"earshot"})");
    EXPECT_EQ(reopen.body,
              R"("Failed to update VAD backend: Failed to reopen microphone with Earshot VAD: device busy")");
    EXPECT_EQ(stored().vad_backend, VadBackend::silero);
    EXPECT_EQ(audio->detector(), "silero");

    // A variant may also arrive as an object with the name as key and null as value, and it counts
    // the same as the plain string "earshot".
    EXPECT_EQ(call("change_vad_backend_setting", R"({"backend":{"earshot":null}})").body, "null");
    EXPECT_EQ(stored().vad_backend, VadBackend::earshot);
    EXPECT_EQ(audio->detector(), "earshot");
    EXPECT_TRUE(audio->open);
}

} // namespace
} // namespace sonvera::commands::testing
