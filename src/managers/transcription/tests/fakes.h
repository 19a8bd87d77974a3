/*
 * Replaces the manager's collaborators with in-memory versions whose answers a test sets
 * beforehand and whose calls it inspects afterwards. The engine and its streams share one
 * EngineScript, so a test keeps its own pointer to it and can still read the records once the
 * manager has taken the engine. Hooks that are left unset fall back to answers built from sample
 * counts, which lets a test tell from the text how much audio arrived. The registry and the
 * application keep their records in public members, and a loudness check with a matching audio
 * builder covers speech detection.
 */
#pragma once

// Stand-ins for the engine, the model registry and the application, scripted by the tests.

#include "audio_toolkit/vad/voice_activity_detector.h"
#include "managers/transcription/transcription_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sonvera::transcription::testing {

using namespace worker_protocol;

// Holds both the hooks a test sets and the calls the fakes record. The mutex is not recursive:
// on_load and the on_run answers are called while it is held and must not lock it, whereas the
// stream hooks are called after it is released.
struct EngineScript {
    std::mutex mutex;
    // Receives the model path. When unset, a load succeeds with a default LoadedInfo.
    std::function<std::expected<LoadedInfo, std::string>(const std::string &)> on_load;
    // Answers runs in turn; once used up every run hears its sample count.
    std::deque<std::function<std::expected<Transcript, EngineError>(const std::vector<float> &)>> on_run;
    // Follows the latest load: a failed load clears it, and so does a release.
    std::optional<LoadedInfo> loaded;
    std::vector<std::pair<DeviceSelector, BackendKind>> loads;
    std::vector<std::size_t> runs; // sample counts
    int releases = 0;
    // Runs and stream starts are expected to carry the current value. After one cancel it is 8,
    // and a run still carrying 7 fails the test.
    std::uint64_t counter = 7;

    // Live streams. A feed answers the callback on the feeding thread, after `feed_delay`.
    std::function<std::expected<void, EngineError>()> on_stream_start;
    // The argument is the stream's total including the current feed: two feeds of 16000 samples
    // pass 16000, then 32000.
    std::function<LiveUpdate(std::size_t fed_so_far)> on_feed;
    std::function<StreamFinalReply(std::size_t fed_so_far)> on_finalize;
    // Set this before feeding starts, since feed reads it without the mutex.
    std::chrono::milliseconds feed_delay{0};
    std::uint64_t streams = 0;
    std::vector<std::uint64_t> stream_starts;
    // Ids of streams destroyed without being finalized, which is how a test sees that a stream was
    // abandoned.
    std::vector<std::uint64_t> stream_drops;
    std::vector<bool> finalize_want_language;
    std::vector<std::size_t> feeds; // sample counts, in order
};

// One scripted live stream. It holds a share of the script, so its destructor can still record a
// drop after the engine is gone.
class FakeStream final : public EngineStream {
public:
    FakeStream(std::shared_ptr<EngineScript> script, LiveCallback callback, std::uint64_t id)
        : script_(std::move(script)), callback_(std::move(callback)), id_(id) {}
    ~FakeStream() override {
        if (finalized_)
            return;
        std::lock_guard lock(script_->mutex);
        script_->stream_drops.push_back(id_);
    }
    void feed(std::vector<float> samples) override {
        // Sleeps before taking the lock, so a slow feed does not hold up other users of the
        // script.
        std::this_thread::sleep_for(script_->feed_delay);
        std::function<LiveUpdate(std::size_t)> on_feed;
        {
            std::lock_guard lock(script_->mutex);
            script_->feeds.push_back(samples.size());
            // The hook is copied under the lock and called outside it, so it may inspect the
            // script itself and a slow hook blocks nobody.
            on_feed = script_->on_feed;
        }
        fed_ += samples.size();
        LiveUpdate update;
        if (on_feed) {
            update = on_feed(fed_);
        } else {
            update.text = StreamText{"", "live " + std::to_string(fed_), ""};
            // At 16000 samples per second, 16 samples make a millisecond: 16000 samples fed report
            // 1000.
            update.update.input_received_ms = static_cast<std::int64_t>(fed_ / 16);
        }
        callback_(update);
    }
    StreamFinalReply finalize(std::uint64_t, bool want_language) override {
        // Set first, so that the destructor records no drop even if the hook below throws.
        finalized_ = true;
        std::function<StreamFinalReply(std::size_t)> on_finalize;
        {
            std::lock_guard lock(script_->mutex);
            script_->finalize_want_language.push_back(want_language);
            on_finalize = script_->on_finalize;
        }
        if (on_finalize)
            return on_finalize(fed_);
        engine_supervisor::StreamFinal final;
        final.text.full = "live " + std::to_string(fed_);
        final.update.input_received_ms = static_cast<std::int64_t>(fed_ / 16);
        return {StreamFinalReply::Finished{final}};
    }

private:
    std::shared_ptr<EngineScript> script_;
    LiveCallback callback_;
    std::uint64_t id_;
    std::size_t fed_ = 0;
    bool finalized_ = false;
};

class FakeEngine final : public TranscriptionEngine {
public:
    explicit FakeEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
    std::expected<LoadedInfo, std::string> load(const std::string & path, DeviceSelector device,
                                                BackendKind backend) override {
        std::lock_guard lock(script_->mutex);
        script_->loads.emplace_back(device, backend);
        // The result is both stored and returned, so loaded_info agrees with what the caller was
        // told.
        auto result =
            script_->on_load ? script_->on_load(path) : std::expected<LoadedInfo, std::string>(LoadedInfo{});
        script_->loaded = result ? std::optional(*result) : std::nullopt;
        return result;
    }
    std::function<void()> release() override {
        std::lock_guard lock(script_->mutex);
        ++script_->releases;
        script_->loaded.reset();
        // The model is already marked as released above, which leaves the returned function
        // nothing to wait for.
        return [] {};
    }
    std::expected<Transcript, EngineError> run(std::vector<float> samples, RunOptions,
                                               std::uint64_t counter) override {
        std::lock_guard lock(script_->mutex);
        // A stale counter is reported as a test failure, but the run still gets its answer.
        EXPECT_EQ(counter, script_->counter);
        script_->runs.push_back(samples.size());
        if (!script_->on_run.empty()) {
            // The answer is moved out before pop_front, which destroys the queue's front element.
            // Each scripted answer therefore serves exactly one run.
            auto answer = std::move(script_->on_run.front());
            script_->on_run.pop_front();
            return answer(samples);
        }
        Transcript t;
        t.text = "heard " + std::to_string(samples.size());
        return t;
    }
    std::optional<LoadedInfo> loaded_info() const override {
        std::lock_guard lock(script_->mutex);
        return script_->loaded;
    }
    std::uint64_t run_counter() const override { return script_->counter; }
    std::expected<std::unique_ptr<EngineStream>, EngineError>
    start_stream(RunOptions, LiveCallback callback, std::uint64_t stream_id, std::uint64_t counter) override {
        std::function<std::expected<void, EngineError>()> on_start;
        {
            std::lock_guard lock(script_->mutex);
            EXPECT_EQ(counter, script_->counter);
            // Recorded before the hook decides, so a refused start also appears in stream_starts.
            script_->stream_starts.push_back(stream_id);
            on_start = script_->on_stream_start;
        }
        if (on_start)
            if (auto started = on_start(); !started)
                return std::unexpected(started.error());
        return std::make_unique<FakeStream>(script_, std::move(callback), stream_id);
    }
    std::uint64_t next_stream_id() override {
        std::lock_guard lock(script_->mutex);
        // Ids start at 1, as in the supervisor's adapter.
        return ++script_->streams;
    }
    // As the engine does: runs of the old counter are cancelled.
    void cancel() override {
        std::lock_guard lock(script_->mutex);
        ++script_->counter;
    }

private:
    std::shared_ptr<EngineScript> script_;
};

class FakeRegistry final : public ModelRegistry {
public:
    std::map<std::string, models::ModelInfo> records;
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        // The map's key is std::string with the default comparison, so the view has to be copied
        // for the lookup. An id without a record gives nullopt.
        auto found = records.find(std::string(id));
        return found == records.end() ? std::nullopt : std::optional(found->second);
    }
    std::expected<std::filesystem::path, std::string> get_model_path(std::string_view id) override {
        // Built from the id alone, with or without a record: "tiny" gives /models/tiny. Nothing is
        // looked up on disk.
        return std::filesystem::path("/models") / std::string(id);
    }
    void record_capabilities(std::string_view, const LoadedInfo &) override { ++capability_updates; }
    int capability_updates = 0;
};

class FakeApp final : public TranscriptionAppHandle {
public:
    settings::AppSettings get_settings() const override {
        // Returns a copy made under the lock, so a test may change the settings while another
        // thread reads them.
        std::lock_guard lock(mutex);
        return settings;
    }
    void emit(std::string_view event, const std::string & payload) const override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    bool recording_active() const override { return recording; }
    // Payloads in the order they were emitted, without their event names; read events under the
    // mutex when the name matters.
    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto & [event, payload] : events)
            out.push_back(payload);
        return out;
    }

    mutable std::mutex mutex;
    settings::AppSettings settings;
    // Mutable, like the mutex, because emit is const in the interface yet has to record the event.
    mutable std::vector<std::pair<std::string, std::string>> events;
    std::atomic<bool> recording{false};
};

// Speech wherever a frame holds a sample louder than 0.05.
class LoudnessVad final : public audio_toolkit::VoiceActivityDetector {
public:
    // Gives no result for any frame; the detector's answers come from is_voice and probabilities.
    audio_toolkit::VadFrameResult push_frame(std::span<const float>) override { return std::nullopt; }
    std::size_t frame_size() const override { return 512; }
    std::expected<bool, audio_toolkit::VadError> is_voice(std::span<const float> frame) override {
        // One loud sample of either sign is enough. The comparison is strict, so a frame of
        // exactly 0.05f counts as silence.
        for (float s : frame)
            if (std::abs(s) > 0.05f)
                return true;
        return false;
    }
    void reset() override {}
    std::expected<std::vector<float>, audio_toolkit::VadError>
    probabilities(std::span<const float> samples) override {
        std::vector<float> out;
        // Only whole frames are judged: 1300 samples give two values, and the last 276 samples are
        // ignored.
        for (std::size_t at = 0; at + 512 <= samples.size(); at += 512)
            out.push_back(*is_voice(samples.subspan(at, 512)) ? 1.0f : 0.0f);
        return out;
    }
};

// Speech (0.5) for the given seconds, each stretch followed by one second of silence except the last.
inline std::vector<float> speech_with_pauses(std::initializer_list<int> stretches_seconds) {
    std::vector<float> audio;
    // Counts the stretches still to come, so the last one gets no pause. {2, 3} gives 32000 +
    // 16000 + 48000 = 96000 samples.
    std::size_t left = stretches_seconds.size();
    for (int seconds : stretches_seconds) {
        audio.insert(audio.end(), static_cast<std::size_t>(seconds) * 16000, 0.5f);
        if (--left > 0)
            audio.insert(audio.end(), 16000, 0.0f);
    }
    return audio;
}

} // namespace sonvera::transcription::testing
