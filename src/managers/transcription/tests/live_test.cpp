// Live transcription on a scripted engine: which road a model takes, the hand-over at the stop, every way
// a live run can fail (each ends in a batch run or the engine's error, never in a lost dictation), the
// cancel, and audio that arrives faster than the engine takes it.
#include "engine_supervisor/tests/log_capture.h"
#include "fakes.h"
#include "managers/transcription/live_transcription.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace sonvera::transcription::testing {
namespace {

using engine_supervisor::testing::capture_logs;
using engine_supervisor::testing::clear_logs;
using engine_supervisor::testing::logged_exactly;
using engine_supervisor::testing::logged_with;
using namespace std::chrono_literals;

// Recordings are mostly built as multiples of this size, and the expected texts count samples, so
// three deliveries read as "live 4800" from a stream or "heard 4800" from a batch run.
constexpr std::size_t delivery = 1600; // 0.1 s

// Polls on the calling thread for about five seconds: 500 checks with 10 ms between them, then one
// last check after the final sleep. A timeout only answers false, so the caller has to assert the
// result.
bool wait_until(const std::function<bool()> & done) {
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The two flags are the model facts that decide the live road, and both reach the manager only
// through the load's answer. A test that wants another road must therefore set them before the
// model is loaded.
LoadedInfo model(bool streaming, bool long_form = false) {
    LoadedInfo info;
    info.backend = "CPU";
    info.capabilities.languages = {"en"};
    info.capabilities.supports_streaming = streaming;
    info.supports_long_form = long_form;
    return info;
}

// Fills only the whole text and leaves the committed part at its default. With nothing committed
// there are no words to keep, so the dictation gets exactly `text`.
StreamFinalReply final_text(std::string text) {
    engine_supervisor::StreamFinal final;
    final.text.full = std::move(text);
    return {StreamFinalReply::Finished{final}};
}

// Each test shapes the shared script, registry and settings first, then calls `make`. The manager
// owns its engine, but the fixture keeps the script the engine works from, so a test can change
// the engine's answers and read what it was asked while the manager runs.
class Live : public ::testing::Test {
protected:
    void SetUp() override {
        capture_logs();
        clear_logs();
        models::ModelInfo record;
        record.id = "small";
        record.name = "Small";
        record.is_downloaded = true;
        registry->records["small"] = record;
        app->settings.selected_model = "small";
        // Reads `streams` and `long_form` when a load happens, not here, so a test may still
        // change them before `make`. The callback belongs to this script object: a test that
        // replaces `script` has to install it again.
        script->on_load = [this](const std::string &) { return model(streams, long_form); };
    }
    // Takes `script`, `identifier` and `detector_languages` as they are at the call, so later
    // assignments to these members do not reach this manager. Pass false to start with no model
    // loaded.
    std::unique_ptr<TranscriptionManager> make(bool load = true) {
        ManagerParts parts;
        parts.engine = std::make_unique<FakeEngine>(script);
        parts.models = registry;
        parts.app = app;
        parts.idle_cycle = 0ms;
        parts.identifier = identifier;
        parts.detector_languages = detector_languages;
        parts.vad_factory = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
            return std::make_unique<LoudnessVad>();
        };
        auto manager = std::make_unique<TranscriptionManager>(std::move(parts));
        if (load) {
            // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a
            // value and cannot be used in a function that returns one.
            EXPECT_TRUE(manager->load_model("small"));
        }
        return manager;
    }
    // Forwards `audio` as the capture would, in deliveries of 0.1 s.
    static void forward(TranscriptionManager & manager, const std::vector<float> & audio) {
        // The last delivery may be shorter: 4000 samples go out as 1600, 1600 and 800. Without the
        // `min`, `subspan` would be asked for more samples than remain, which is undefined.
        for (std::size_t at = 0; at < audio.size(); at += delivery)
            manager.forward_live_samples(
                std::span<const float>(audio).subspan(at, std::min(delivery, audio.size() - at)));
    }
    std::vector<std::string> stream_events() const {
        // Updates are emitted on the engine's thread, so the events are read under the app's
        // mutex. The filter matters because the same list also records model events, such as the
        // unloaded one checked below.
        std::lock_guard lock(app->mutex);
        std::vector<std::string> out;
        for (const auto & [event, payload] : app->events)
            if (event == "stream-text-event")
                out.push_back(payload);
        return out;
    }
    // One sample count per batch or chunk decode, in order; streamed audio does not appear here.
    // Answers a copy made under the lock, so tests can poll it while a live thread is still
    // decoding.
    std::vector<std::size_t> runs() const {
        std::lock_guard lock(script->mutex);
        return script->runs;
    }

    bool streams = true;
    bool long_form = false;
    // Never available by default, so tests run without language detection unless they put in an
    // identifier of their own before `make`.
    std::shared_ptr<LanguageIdentifier> identifier = std::make_shared<NoLanguageIdentifier>();
    std::vector<std::string> detector_languages;
    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(Live, AStreamingDictationHandsOverTheLiveTextAndShowsEveryUpdate) {
    auto manager = make();
    EXPECT_FALSE(manager->live_active());
    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    const std::vector<float> audio(3 * delivery, 0.25f);
    forward(*manager, audio);
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "live 4800");
    EXPECT_TRUE(runs().empty()) << "the live text replaces the batch run";
    EXPECT_EQ(stream_events(), (std::vector<std::string>{R"({"committed":"live 1600","tentative":""})",
                                                         R"({"committed":"live 3200","tentative":""})",
                                                         R"({"committed":"live 4800","tentative":""})"}));
    EXPECT_EQ(logged_exactly("Live streaming transcription started (model 'small', backend 'CPU')"), 1u);
    EXPECT_EQ(logged_with("3 frames fed, 3 updates emitted, 9 chars").size(), 1u);
    // The reply can reach the caller before the live thread has left, so the end of the session is
    // waited for rather than checked at once.
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    EXPECT_FALSE(manager->live_active());
    // A drop is a stream destroyed without a finalize; this one was finalized, so none may be
    // recorded.
    EXPECT_EQ(script->stream_drops.size(), 0u);
}

// The final pass words the committed start otherwise: the dictation keeps what the overlay showed as
// committed and takes the rest of the final pass.
TEST_F(Live, TheDictationKeepsTheCommittedTextWhenTheFinalPassRewordsIt) {
    script->on_finalize = [](std::size_t) {
        engine_supervisor::StreamFinal final;
        // The fields are the whole text, the committed part and the tentative part. Two words are
        // committed, so the first two of the final pass, "w5 w8", are passed over and "w30 w9"
        // follows "w12 w7": 13 characters, the number in the log line below.
        final.text = StreamText{"w5 w8 w30 w9", "w12 w7", ""};
        return StreamFinalReply{StreamFinalReply::Finished{final}};
    };
    auto manager = make();
    manager->start_stream();
    const std::vector<float> audio(2 * delivery, 0.25f);
    forward(*manager, audio);
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "w12 w7 w30 w9");
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(logged_with("2 frames fed, 2 updates emitted, 13 chars").size(), 1u);
}

// Each way a streaming run can end without its text, and what the dictation gets instead.
TEST_F(Live, EveryStreamFailureFallsBackToBatchExceptAnEngineErrorAtTheFinish) {
    // `batch` expects the text of a batch run, `batch_without_model` expects that fallback to fail
    // because the model is gone, and `failed_cancelled` expects the engine's own error with no
    // batch run at all.
    enum class Outcome { batch, batch_without_model, failed_cancelled };
    struct Row {
        const char * situation;
        // Applied to a fresh script before the manager exists, so one row's failure cannot carry
        // over into the next.
        std::function<void(EngineScript &)> script;
        const char * line;
        Outcome outcome;
    };
    const std::vector<Row> rows = {
        {"the engine cannot start the stream",
         [](EngineScript & s) {
             s.on_stream_start = []() -> std::expected<void, EngineError> {
                 return std::unexpected(EngineError::message("stream refused"));
             };
         },
         "Failed to begin stream: stream refused", Outcome::batch},
        {"the stream start loses the model",
         [](EngineScript & s) {
             // Also clears the loaded model, as when the engine's process is lost. The fallback
             // then has nothing to run on, and the manager must report the model as unloaded with
             // this error's text.
             s.on_stream_start = [&s]() -> std::expected<void, EngineError> {
                 std::lock_guard lock(s.mutex);
                 s.loaded.reset();
                 return std::unexpected(EngineError::message("the transcription engine has stopped"));
             };
         },
         "Failed to begin stream: the transcription engine has stopped", Outcome::batch_without_model},
        {"the engine does not answer the finalize",
         [](EngineScript & s) {
             s.on_finalize = [](std::size_t) { return StreamFinalReply{StreamFinalReply::NoResult{}}; };
         },
         "Live transcription could not be finalized; falling back to batch transcription", Outcome::batch},
        {"the engine answers the finalize with an error",
         [](EngineScript & s) {
             // A cancel is an answer from the engine, unlike `NoResult` above, so it ends the
             // dictation as cancelled and is not retried in batch.
             s.on_finalize = [](std::size_t) { return StreamFinalReply{StreamFinalReply::Cancelled{}}; };
         },
         "Live transcription finalize stopped: transcription was cancelled", Outcome::failed_cancelled},
        {"the live text is blank",
         [](EngineScript & s) { s.on_finalize = [](std::size_t) { return final_text(" \n\t "); }; },
         "Live transcription produced no text; retrying in batch", Outcome::batch},
    };
    const std::vector<float> audio(4 * delivery, 0.25f);
    for (const Row & row : rows) {
        SCOPED_TRACE(row.situation);
        clear_logs();
        // The previous row's manager was local to the loop body and is already destroyed. The new
        // script lacks the load callback from `SetUp`, so it is set again before the row adds its
        // failure.
        script = std::make_shared<EngineScript>();
        script->on_load = [this](const std::string &) { return model(streams, long_form); };
        row.script(*script);
        app->events.clear();
        auto manager = make();
        manager->start_stream();
        forward(*manager, audio);
        auto result = run_transcription_blocking(*manager, audio);
        EXPECT_EQ(logged_exactly(row.line), 1u);
        switch (row.outcome) {
        case Outcome::batch:
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(result->text, "heard 6400");
            EXPECT_EQ(runs(), std::vector<std::size_t>{audio.size()})
                << "one batch run over the whole recording";
            break;
        case Outcome::batch_without_model:
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, "Model is not loaded for transcription.");
            EXPECT_EQ(manager->model_load_status(), std::nullopt);
            EXPECT_EQ(app->payloads().back(), R"({"event_type":"unloaded","model_id":null,"model_name":null,)"
                                              R"("error":"the transcription engine has stopped"})");
            break;
        case Outcome::failed_cancelled:
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().cancelled);
            EXPECT_EQ(result.error().text, "transcription was cancelled");
            EXPECT_TRUE(runs().empty()) << "no batch run after the engine's error";
            break;
        }
        // Whatever the outcome, the live thread must give up its session; otherwise the next
        // `start_stream` would be refused.
        EXPECT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
        EXPECT_FALSE(manager->live_active());
    }
}

TEST_F(Live, WithoutALoadedModelTheThreadLeavesAndTheStopTranscribesInBatch) {
    auto manager = make(false);
    manager->start_stream();
    // The thread has to decide before the model is loaded below; loading earlier could let it find
    // a model and open a stream.
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    EXPECT_EQ(
        logged_exactly("Live preview: model '' is not a loaded murmex-cpp model; streaming is unavailable, "
                       "using batch transcription"),
        1u);
    ASSERT_TRUE(manager->load_model("small"));
    const std::vector<float> audio(2 * delivery, 0.25f);
    forward(*manager, audio); // nobody takes it any more
    EXPECT_FALSE(manager->take_live_feed());
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 3200");
    EXPECT_TRUE(script->stream_starts.empty());
}

TEST_F(Live, ALoadUnderWayIsWaitedForBeforeTheThreadDecides) {
    auto manager = make(false);
    // Marks a load as under way without loading anything yet. The live thread must wait until
    // `end_load` instead of concluding that there is no model.
    ASSERT_TRUE(manager->begin_load());
    manager->start_stream();
    const std::vector<float> audio(2 * delivery, 0.25f);
    forward(*manager, audio); // queued while the model loads
    // Gives the live thread time to open a stream too early, so that the empty list below means
    // something. The final "live 3200" then shows that both deliveries queued during the load
    // reached the stream.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(script->stream_starts.empty());
    ASSERT_TRUE(manager->load_model("small"));
    manager->end_load();
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "live 3200");
    EXPECT_EQ(logged_with("is not a loaded murmex-cpp model").size(), 0u);
}

TEST_F(Live, ASecondStartWhileALiveRunOwnsTheCellsIsRefused) {
    auto manager = make();
    manager->start_stream();
    manager->start_stream();
    EXPECT_EQ(logged_exactly("start_stream called while a stream worker is already active"), 1u);
    const std::vector<float> audio(delivery, 0.25f);
    forward(*manager, audio);
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "live 1600");
    EXPECT_EQ(script->stream_starts, std::vector<std::uint64_t>{1});
    // The first run must be over before `on_finalize` is replaced and the next stream is started.
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));

    // While the first run still finishes, the next dictation is refused too and runs in batch.
    script->on_finalize = [](std::size_t fed) {
        // Holds the finalize open so that the third `start_stream` arrives while this run still
        // owns the session.
        std::this_thread::sleep_for(200ms);
        return final_text("late " + std::to_string(fed));
    };
    manager->start_stream();
    forward(*manager, audio);
    std::thread first([&] { EXPECT_EQ(run_transcription_blocking(*manager, audio)->text, "late 1600"); });
    // The earlier dictation already recorded one finalize, so a size of two means this run's
    // finalize has reached the engine and its feed has been taken.
    ASSERT_TRUE(wait_until([&] { return script->finalize_want_language.size() == 2; }));
    manager->start_stream();
    EXPECT_EQ(logged_exactly("start_stream called while a stream worker is already active"), 2u);
    auto batch = run_transcription_blocking(*manager, audio);
    // Joined before the fatal assertion below: returning from the test with a joinable
    // `std::thread` would terminate the program.
    first.join();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->text, "heard 1600");
}

TEST_F(Live, ACancelDropsTheStreamAndSendsNoReply) {
    auto manager = make();
    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    forward(*manager, std::vector<float>(2 * delivery, 0.25f));
    manager->close_live_feed();
    // Closing the feed ends the active state at once, while the session number returns to 0 only
    // when the thread has left; hence a direct check here and a wait below.
    EXPECT_FALSE(manager->live_active());
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    EXPECT_EQ(script->stream_drops, std::vector<std::uint64_t>{1});
    EXPECT_EQ(logged_with("Live preview finalized").size(), 0u);
    // The next dictation streams again, on a stream of its own.
    manager->start_stream();
    const std::vector<float> audio(delivery, 0.25f);
    forward(*manager, audio);
    EXPECT_EQ(run_transcription_blocking(*manager, audio)->text, "live 1600");
    EXPECT_EQ(script->stream_starts, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Live, AFinalizeWhoseCallerHasGoneIsDropped) {
    auto manager = make();
    manager->start_stream();
    forward(*manager, std::vector<float>(delivery, 0.25f));
    auto live = manager->take_live_feed();
    ASSERT_TRUE(live);
    {
        // `gone` is the receiving end and dies with this block, so the reply has nobody to go to.
        // Whether the live thread answers before or after that, it must finish normally.
        auto [reply, gone] = engine_supervisor::Channel<LiveReply>::make();
        live->sender.send(live_command::Finalize{delivery, std::move(reply)});
    }
    live.reset();
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    EXPECT_EQ(logged_with("Live preview finalized").size(), 1u);
}

// Which road a model takes: streaming whatever the chunking setting says, live chunking only for a model
// without long-form support of its own with the setting on, otherwise none.
TEST_F(Live, TheModelAndTheChunkingSettingChooseTheRoad) {
    enum class Road { stream, chunks, none };
    struct Row {
        bool streams;
        bool long_form;
        bool chunking_setting;
        Road road;
    };
    const std::vector<Row> rows = {
        {true, false, false, Road::stream}, {true, false, true, Road::stream},
        {false, false, true, Road::chunks}, {false, false, false, Road::none},
        {false, true, true, Road::none},
    };
    const std::vector<float> audio(3 * delivery, 0.5f);
    for (const Row & row : rows) {
        SCOPED_TRACE(::testing::Message() << "streams=" << row.streams << " long_form=" << row.long_form
                                          << " long_form_chunking=" << row.chunking_setting);
        clear_logs();
        script = std::make_shared<EngineScript>();
        streams = row.streams;
        long_form = row.long_form;
        script->on_load = [this](const std::string &) { return model(streams, long_form); };
        app->settings.long_form_chunking = row.chunking_setting;
        auto manager = make();
        manager->start_stream();
        if (row.road == Road::none) {
            ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
        }
        forward(*manager, audio);
        auto result = run_transcription_blocking(*manager, audio);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(script->stream_starts.size(), row.road == Road::stream ? 1u : 0u);
        // The recording is only 0.3 s long, so live chunking also decodes it in one run and gives
        // the same text as batch. This log line is what tells the two roads apart.
        EXPECT_EQ(logged_exactly("Live long-form chunking started (model 'small')"),
                  row.road == Road::chunks ? 1u : 0u);
        EXPECT_EQ(result->text, row.road == Road::stream ? "live 4800" : "heard 4800");
        EXPECT_EQ(runs().size(), row.road == Road::stream ? 0u : 1u);
    }
}

TEST_F(Live, LongFormChunksAreDecodedWhileRecordingAndMergedAtTheStop) {
    streams = false;
    auto manager = make();
    manager->start_stream();
    const std::vector<float> audio = speech_with_pauses({29, 15, 10}); // 56 s
    forward(*manager, audio);
    // Nothing has asked for the result yet, so any run seen here was made by the live thread
    // during the recording.
    ASSERT_TRUE(wait_until([&] { return !runs().empty(); })) << "a chunk is decoded before the stop";
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    const auto pieces = runs();
    ASSERT_GE(pieces.size(), 2u);
    std::size_t total = 0;
    std::string expected;
    for (std::size_t piece : pieces) {
        total += piece;
        // The expected text is built from the pieces actually decoded, joined by one space as the
        // merge does, so the test does not depend on where the cuts fall.
        expected += (expected.empty() ? "" : " ") + ("heard " + std::to_string(piece));
    }
    EXPECT_EQ(total, audio.size()) << "every sample in exactly one chunk";
    EXPECT_EQ(result->text, expected);
    EXPECT_EQ(logged_exactly(fmt::format("1 of {} chunks were decoded while recording", pieces.size())), 1u);
}

// Says "fr" and remembers how much speech it was given.
class CountingIdentifier final : public LanguageIdentifier {
public:
    bool available() const override { return true; }
    std::expected<Identification, std::string> identify(std::span<const float> speech,
                                                        const std::vector<std::string> &) override {
        heard.push_back(speech.size());
        return Identification{{{"fr", 0.9f}, {"en", 0.1f}}, 1.0f};
    }
    // Has no lock of its own: read it only after the transcription has returned.
    std::vector<std::size_t> heard;
};

TEST_F(Live, TheLanguageOfLiveChunksIsDetectedOnTheFirstChunkOnly) {
    streams = false;
    auto counting = std::make_shared<CountingIdentifier>();
    identifier = counting;
    detector_languages = {"en", "fr"};
    registry->records["small"].supported_languages = {"en", "fr"};
    // Replaces the fixture's callback, whose model knows only English; with a single language
    // there would be nothing to detect.
    script->on_load = [](const std::string &) {
        LoadedInfo info = model(false);
        info.capabilities.languages = {"en", "fr"};
        return info;
    };
    app->settings.spoken_languages = {"fr", "en"};
    auto manager = make();
    manager->start_stream();
    const std::vector<float> audio = speech_with_pauses({29, 15, 10});
    forward(*manager, audio);
    auto result = run_transcription_blocking(*manager, audio);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(runs().size(), 2u);
    // The detection window (5 s) of the first chunk; the second chunk runs with the same choice.
    EXPECT_EQ(counting->heard, std::vector<std::size_t>{5 * 16000});
    EXPECT_EQ(result->language, "fr");
    EXPECT_EQ(result->source, LanguageSource::detected);
}

TEST_F(Live, LiveChunksThatMissedAudioOrFailedAreReplacedByABatchRun) {
    streams = false;
    const std::vector<float> audio = speech_with_pauses({29, 20});
    {
        SCOPED_TRACE("the capture delivered less than the recording holds");
        auto manager = make();
        manager->start_stream();
        forward(*manager, std::vector<float>(audio.begin(), audio.end() - delivery));
        auto result = run_transcription_blocking(*manager, audio);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(
            logged_exactly(fmt::format("Live chunks saw {} of the recording's {} samples; transcribing it in "
                                       "batch",
                                       audio.size() - delivery, audio.size())),
            1u);
        std::size_t batch = 0;
        for (std::size_t piece : runs())
            batch += piece;
        // At least, not exactly: `runs` also counts chunks decoded live before the shortfall was
        // noticed at the stop.
        EXPECT_GE(batch, audio.size()) << "the batch run covers the whole recording";
    }
    {
        SCOPED_TRACE("a chunk failed");
        clear_logs();
        script->runs.clear();
        // One scripted answer for the first run only; the batch run after it gets the engine's
        // normal "heard" text.
        script->on_run.push_back([](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
            return std::unexpected(EngineError::message("chunk refused"));
        });
        auto manager = make();
        manager->start_stream();
        forward(*manager, audio);
        auto result = run_transcription_blocking(*manager, audio);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(logged_exactly("Live chunks failed (chunk refused); transcribing in batch"), 1u);
        EXPECT_EQ(logged_exactly("Chunk decoding stopped: chunk refused"), 1u);
        EXPECT_EQ(result->text.rfind("heard ", 0), 0u);
    }
}

// An engine slower than the capture: deliveries wait in the live channel in order and all reach the engine
// before the finalize; after a cancel the waiting ones are dropped and new audio is not taken at all.
TEST_F(Live, AudioWaitsInOrderForASlowEngineAndIsDroppedAfterACancel) {
    // Thirty feeds at 10 ms take about 0.3 s, while `forward` hands them over without pausing, so
    // most have to queue.
    script->feed_delay = 10ms;
    {
        auto manager = make();
        manager->start_stream();
        const std::vector<float> audio(30 * delivery, 0.25f);
        forward(*manager, audio);
        auto result = run_transcription_blocking(*manager, audio);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->text, "live 48000");
        EXPECT_EQ(script->feeds, std::vector<std::size_t>(30, delivery));
    }
    script->feeds.clear();
    script->feed_delay = 50ms;
    auto manager = make();
    manager->start_stream();
    ASSERT_TRUE(wait_until([&] { return manager->live_active(); }));
    forward(*manager, std::vector<float>(30 * delivery, 0.25f));
    manager->close_live_feed();
    ASSERT_TRUE(wait_until([&] { return manager->live_session() == 0; }));
    const std::size_t fed = script->feeds.size();
    // The bound leaves room for feeds already begun when the cancel arrived; feeding all thirty
    // would take 1.5 s.
    EXPECT_LE(fed, 2u) << "deliveries queued before the cancel are not fed after it";
    forward(*manager, std::vector<float>(10 * delivery, 0.25f));
    // Twice the feed delay, time enough for a delivery wrongly accepted after the cancel to show
    // up in `feeds`.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(script->feeds.size(), fed);
}

} // namespace
} // namespace sonvera::transcription::testing
