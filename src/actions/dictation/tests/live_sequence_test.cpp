// What a dictation with a streaming model shows, in order: the live card, one text event per engine
// update while the user speaks, no "transcribing" card at the stop but the polishing phase on the live
// card, and the streamed text delivered (the rewrite declines here); and a
// cancel that ends the stream without a result. The engine is scripted, the clock of the preview's
// performance line is a fake one, the audio manager and the live transcription are the real ones.
#include "actions/dictation/action_map.h"
#include "actions/dictation/after_stop_task.h"
#include "audio_test_support.h"
#include "fake_host.h"
#include "fakes.h"

#include "managers/transcription/live_transcription.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace sonvera::actions {
namespace {

using namespace std::chrono_literals;
namespace tx = transcription;

// The transcription manager's events land in the host's one ordered record.
class NotingApp final : public tx::TranscriptionAppHandle {
public:
    explicit NotingApp(testing::FakeHost & host) : host_(host) {}
    settings::AppSettings get_settings() const override { return host_.settings(); }
    void emit(std::string_view event, const std::string & payload) const override {
        if (event == "stream-text-event")
            host_.note("event " + std::string(event) + " " + payload);
    }
    bool recording_active() const override { return false; }

private:
    testing::FakeHost & host_;
};

bool wait_until(const std::function<bool()> & done) {
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

struct StreamingDictation {
    std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
    std::shared_ptr<tx::testing::EngineScript> script = std::make_shared<tx::testing::EngineScript>();
    std::shared_ptr<tx::TranscriptionManager> manager;
    std::atomic<long long> clock_ms{100'000}; // the preview's clock, read on the live thread

    StreamingDictation() {
        script->on_load = [](const std::string &) {
            worker_protocol::LoadedInfo info;
            info.backend = "CPU";
            info.capabilities.supports_streaming = true;
            return info;
        };
        auto registry = std::make_shared<tx::testing::FakeRegistry>();
        models::ModelInfo record;
        record.id = "moonshine-tiny";
        record.name = "Streaming";
        record.is_downloaded = true;
        record.supports_streaming = true;
        registry->records[record.id] = record;
        tx::ManagerParts parts;
        parts.engine = std::make_unique<tx::testing::FakeEngine>(script);
        parts.models = registry;
        parts.app = std::make_shared<NotingApp>(*host);
        parts.idle_cycle = 0ms;
        parts.steady_now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load()));
        };
        manager = std::make_shared<tx::TranscriptionManager>(std::move(parts));
        EXPECT_TRUE(manager->load_model("moonshine-tiny"));

        host->streaming = true;
        host->loaded = true;
        host->on_live_start = [m = manager] { m->start_stream(); };
        host->on_live_close = [m = manager] { m->close_live_feed(); };
        host->live_query = [m = manager] { return m->live_active(); };
        host->live_audio = [m = manager](std::span<const float> samples) {
            m->forward_live_samples(samples);
        };
        host->transcriber = [m = manager](std::vector<float> samples) {
            return tx::run_transcription_blocking(*m, std::move(samples));
        };
        host->make_manager();
    }
    // The host's record from the start on, without the lines of the key and secure-input bookkeeping.
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto & line : host->seen())
            if (line.rfind("event ", 0) == 0 || line.rfind("overlay ", 0) == 0 ||
                line.rfind("live ", 0) == 0 || line.rfind("tray ", 0) == 0)
                out.push_back(line);
        return out;
    }
};

TEST(LiveSequence, PartialTextWhileSpeakingThenPolishingThenTheStreamedTextIsDelivered) {
    StreamingDictation d;
    find_action("transcribe_with_post_process")->start(*d.host, "transcribe_with_post_process", "ctrl+space");
    ASSERT_TRUE(d.host->manager->is_recording());
    ASSERT_TRUE(wait_until([&] { return d.manager->live_active(); }));
    ASSERT_TRUE(recorder::testing::FakeBackend::eventually([&] { return d.host->backend->streaming(); }));
    audio::testing::clear_log();
    // The capture delivers in blocks of 256 samples; each block is one feed and one update.
    for (int i = 1; i <= 3; ++i) {
        // Five seconds pass on the preview's clock before the last words: one performance line.
        if (i == 3)
            d.clock_ms += 5000;
        ASSERT_TRUE(d.host->backend->push(std::vector<float>(512, 0.1f)));
        const std::string text = "live " + std::to_string(512 * i);
        ASSERT_TRUE(wait_until([&] {
            return d.host->saw(R"(event stream-text-event {"committed":")" + text + R"(","tentative":""})");
        }));
    }
    EXPECT_EQ(audio::testing::count_log("Live preview perf:"), 1);
    EXPECT_EQ(audio::testing::count_log("Live preview perf: 0.08s streamed audio"), 1);
    find_action("transcribe_with_post_process")->stop(*d.host, "transcribe_with_post_process", "ctrl+space");
    ASSERT_EQ(d.host->stops.size(), 1u);
    EXPECT_TRUE(d.host->stops[0].stream_card);
    run_transcription_task(*d.host, d.host->stops[0]);

    EXPECT_EQ(d.shown(), (std::vector<std::string>{
                             "tray Recording",
                             "live start",
                             "overlay streaming",
                             R"(event stream-text-event {"committed":"live 256","tentative":""})",
                             R"(event stream-text-event {"committed":"live 512","tentative":""})",
                             R"(event stream-text-event {"committed":"live 768","tentative":""})",
                             R"(event stream-text-event {"committed":"live 1024","tentative":""})",
                             R"(event stream-text-event {"committed":"live 1280","tentative":""})",
                             R"(event stream-text-event {"committed":"live 1536","tentative":""})",
                             "tray Transcribing",
                             R"(event stream-phase-event {"phase":"working","kind":"polishing"})",
                         }));
    if (d.host->pastes.empty())
        for (const auto & line : audio::testing::log_texts())
            std::cerr << line << "\n";
    ASSERT_EQ(d.host->pastes.size(), 1u);
    EXPECT_EQ(d.host->pastes[0].text, "live 1536");
    EXPECT_TRUE(d.script->runs.empty()) << "no batch run";
    EXPECT_TRUE(wait_until([&] { return d.manager->live_session() == 0; }));
}

TEST(LiveSequence, ACancelWhileStreamingEndsTheStreamAndDeliversNothing) {
    StreamingDictation d;
    find_action("transcribe")->start(*d.host, "transcribe", "ctrl+space");
    ASSERT_TRUE(wait_until([&] { return d.manager->live_active(); }));
    ASSERT_TRUE(recorder::testing::FakeBackend::eventually([&] { return d.host->backend->streaming(); }));
    ASSERT_TRUE(d.host->backend->push(std::vector<float>(512, 0.1f)));
    ASSERT_TRUE(wait_until(
        [&] { return d.host->saw(R"(event stream-text-event {"committed":"live 512","tentative":""})"); }));
    cancel_current_operation(*d.host);
    EXPECT_FALSE(d.manager->live_active());
    ASSERT_TRUE(wait_until([&] { return d.manager->live_session() == 0; }));
    EXPECT_EQ(d.script->stream_drops, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(d.host->pastes.empty());
    EXPECT_TRUE(d.host->saw("live close"));
}

} // namespace
} // namespace sonvera::actions
