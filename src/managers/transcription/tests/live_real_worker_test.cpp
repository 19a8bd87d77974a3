// The streaming road through the real engine and a real worker process, on the speech library's test
// family with streaming switched on: live updates reach the overlay's event, the finished stream becomes
// the dictation's text, a cancel ends the stream, and a burst of audio waits for the worker in order.
// Then the same road on a real streaming family: a small Moonshine Streaming model in the application's
// own worker.
#include "audio_toolkit/text/unicode.h"
#include "engine_supervisor/tests/log_capture.h"
#include "fake_family.h"
#include "fakes.h"
#include "managers/transcription/live_transcription.h"

#include <gtest/gtest.h>
#include <murmex.h>
#include <nlohmann/json.hpp>

#include <random>

#include <thread>
#include <unistd.h>

namespace sonvera::transcription::testing {
namespace {

namespace fs = std::filesystem;
using engine_supervisor::testing::capture_logs;
using engine_supervisor::testing::clear_logs;
using engine_supervisor::testing::logged_with;
using namespace std::chrono_literals;

class FixtureRegistry final : public ModelRegistry {
public:
    explicit FixtureRegistry(fs::path file) : file_(std::move(file)) {}
    std::optional<models::ModelInfo> get_model_info(std::string_view id) const override {
        models::ModelInfo record;
        record.id = std::string(id);
        record.name = "Streaming fixture";
        record.is_downloaded = true;
        return record;
    }
    std::expected<fs::path, std::string> get_model_path(std::string_view) override { return file_; }
    void record_capabilities(std::string_view, const LoadedInfo &) override {}

private:
    fs::path file_;
};

bool wait_until(const std::function<bool()> & done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

class LiveRealWorker : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        clear_logs();
        fs::create_directories(dir);
        ASSERT_TRUE(fake_family::write_model_file((dir / "streaming.gguf").string(), 1, true, true));
        engine_supervisor::EngineConfig config;
        config.launch.program = FAKE_FAMILY_WORKER;
        config.identity = std::nullopt;
        ManagerParts parts;
        parts.engine = make_supervisor_engine(std::move(config));
        parts.models = std::make_shared<FixtureRegistry>(dir / "streaming.gguf");
        parts.app = app;
        parts.idle_cycle = 0ms;
        manager = std::make_unique<TranscriptionManager>(std::move(parts));
        ASSERT_TRUE(manager->load_model("fixture"));
        ASSERT_TRUE(manager->loaded_model_info()->capabilities.supports_streaming);
    }
    void TearDown() override {
        manager.reset();
        fs::remove_all(dir);
    }
    void forward(std::size_t deliveries, std::size_t each) {
        const std::vector<float> audio(each, 0.25f);
        for (std::size_t i = 0; i < deliveries; ++i)
            manager->forward_live_samples(audio);
    }
    std::vector<std::string> stream_events() const {
        std::lock_guard lock(app->mutex);
        std::vector<std::string> out;
        for (const auto & [event, payload] : app->events)
            if (event == "stream-text-event")
                out.push_back(payload);
        return out;
    }

    fs::path dir = fs::temp_directory_path() / ("sonvera-live-real-" + std::to_string(::getpid()));
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::unique_ptr<TranscriptionManager> manager;
};

TEST_F(LiveRealWorker, TheFinishedStreamIsTheDictationsTextAndEveryFeedUpdatesTheOverlay) {
    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    forward(3, 16000);
    auto result = run_transcription_blocking(*manager, std::vector<float>(48000, 0.25f));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 48000 samples");
    const auto events = stream_events();
    ASSERT_EQ(events.size(), 3u);
    // The family describes all audio received so far; the overlay gets it split into committed and
    // tentative text.
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto payload = nlohmann::json::parse(events[i]);
        EXPECT_EQ(payload.size(), 2u);
        const std::string shown =
            payload.at("committed").get<std::string>() + payload.at("tentative").get<std::string>();
        EXPECT_EQ(shown, "heard " + std::to_string(16000 * (i + 1)) + " samples") << events[i];
    }
    EXPECT_EQ(logged_with("Live preview finalized").size(), 1u);
    EXPECT_EQ(logged_with("3 frames fed, 3 updates emitted, 19 chars").size(), 1u);
}

TEST_F(LiveRealWorker, ACancelEndsTheStreamAndTheEngineServesTheNextDictation) {
    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    forward(2, 16000);
    manager->close_live_feed();
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    EXPECT_FALSE(manager->live_active());

    manager->start_stream();
    forward(1, 8000);
    auto result = run_transcription_blocking(*manager, std::vector<float>(8000, 0.25f));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 8000 samples") << "the new stream starts from nothing";
}

// Deliveries come far faster than the worker answers them: they wait, in order, and none is lost.
TEST_F(LiveRealWorker, ABurstOfDeliveriesWaitsForTheWorkerInOrder) {
    manager->start_stream();
    forward(200, 1600);
    auto result = run_transcription_blocking(*manager, std::vector<float>(320000, 0.25f));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(logged_with("committed_audio=20.00s").size(), 1u) << "the worker heard every sample";
    EXPECT_EQ(logged_with("200 frames fed, 200 updates emitted").size(), 1u);
    // The hypotheses agreed on "heard 10" while the count passed 100000, and the stream committed it. The
    // final pass says "heard 320000 samples": the committed words stay and its last word follows them.
    const auto events = stream_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(nlohmann::json::parse(events.back()).at("committed").get<std::string>(), "heard 10");
    EXPECT_EQ(result->text, "heard 10 samples");
}


// A random model decodes to its budget (status 18); the text is what the library's own single run gives.
std::string single_run_text(const std::vector<float> & audio) {
    murmex_model_load_params load;
    murmex_model_load_params_init(&load);
    load.backend = MURMEX_BACKEND_CPU;
    murmex_model * model = nullptr;
    if (murmex_model_load_file(MOONSHINE_STREAMING_MODEL, &load, &model) != MURMEX_STATUS_OK)
        return {};
    murmex_session_params params;
    murmex_session_params_init(&params);
    params.n_threads = 2;
    murmex_session * session = nullptr;
    std::string text;
    if (murmex_session_init(model, &params, &session) == MURMEX_STATUS_OK) {
        const murmex_status status = murmex_run(session, audio.data(), static_cast<int>(audio.size()), nullptr);
        if (status == MURMEX_STATUS_OK || status == MURMEX_STATUS_OUTPUT_TRUNCATED)
            text = murmex_full_text(session);
    }
    murmex_session_free(session);
    murmex_model_free(model);
    return text;
}

class LiveMoonshineStreaming : public LiveRealWorker {
protected:
    void SetUp() override {
        capture_logs();
        clear_logs();
        engine_supervisor::EngineConfig config;
        config.launch.program = SONVERA_EXECUTABLE;
        config.identity = std::nullopt;
        ManagerParts parts;
        parts.engine = make_supervisor_engine(std::move(config));
        parts.models = std::make_shared<FixtureRegistry>(MOONSHINE_STREAMING_MODEL);
        parts.app = app;
        parts.idle_cycle = 0ms;
        manager = std::make_unique<TranscriptionManager>(std::move(parts));
        ASSERT_TRUE(manager->load_model("moonshine-streaming"));
        ASSERT_TRUE(manager->loaded_model_info()->capabilities.supports_streaming);
    }
};

// The final pass re-words the start this stream committed: the dictation keeps the committed words and
// ends with the words of the whole recording's text, which the library's single run gives, past them.
TEST_F(LiveMoonshineStreaming, TwentyMillisecondDeliveriesKeepTheCommittedWordsAndEndWithTheSingleRunsText) {
    std::mt19937 rng(23);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> audio(3 * 16000);
    for (float & x : audio)
        x = dist(rng);
    const std::string expected = single_run_text(audio);
    ASSERT_FALSE(expected.empty());

    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    for (std::size_t at = 0; at < audio.size(); at += 320)
        manager->forward_live_samples(std::span<const float>(audio).subspan(at, 320));
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    const auto events = stream_events();
    ASSERT_FALSE(events.empty()) << "the overlay saw the text while the audio came in";
    const std::string committed = nlohmann::json::parse(events.back()).at("committed").get<std::string>();
    const auto said = audio_toolkit::split_white_space(committed);
    ASSERT_FALSE(said.empty()) << "the stream committed words before the end";
    EXPECT_TRUE(result->text.starts_with(committed))
        << "\"" << result->text << "\" begins with \"" << committed << "\"";
    const auto delivered = audio_toolkit::split_white_space(result->text);
    const auto whole = audio_toolkit::split_white_space(expected);
    ASSERT_GE(whole.size(), said.size());
    EXPECT_EQ(std::vector(delivered.begin() + std::min(said.size(), delivered.size()), delivered.end()),
              std::vector(whole.begin() + said.size(), whole.end()))
        << "\"" << result->text << "\" ends with the words of \"" << expected << "\" past the committed ones";
    const auto finalized = logged_with("Live preview finalized");
    ASSERT_EQ(finalized.size(), 1u) << "the text came from the stream, not a batch run";
    EXPECT_NE(finalized[0].message.find(", 150 frames fed,"), std::string::npos) << finalized[0].message;
    EXPECT_TRUE(logged_with("retrying in batch").empty());
}

} // namespace
} // namespace sonvera::transcription::testing
