// The manager on a scripted engine: load and unload events, one run or chunks, failures, idle unload.
#include "fakes.h"
#include "managers/transcription/model_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvera::transcription::testing {
namespace {

// The payload of an unload that has no error to report: all three other fields are null. An unload
// forced by an engine failure carries its reason in "error" instead, so that case spells out its
// own payload.
constexpr const char * unloaded_event =
    R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})";

// Wraps a text as an engine answer with all other fields at their defaults, for scripted runs
// where only the text matters.
Transcript said(std::string text) {
    Transcript t;
    t.text = std::move(text);
    return t;
}

// The default model of these tests. It does not set supports_long_form, so the manager itself has
// to split long audio: 45 s gives two runs with this model and one run once that flag is true.
LoadedInfo chunking_model() {
    LoadedInfo info;
    info.backend = "CPU";
    info.capabilities.languages = {"en"};
    return info;
}

// Builds a manager on fakes that the test keeps shared handles to. The engine and parts are moved
// into the manager, so a test steers and observes it through script, registry, app and now, which
// stay reachable after make().
class Manager : public ::testing::Test {
protected:
    // Registers one model that can load and one that is known but not on disk. The same record is
    // edited and stored twice; the map holds copies, so the later edits leave "small" as it was.
    void SetUp() override {
        models::ModelInfo record;
        record.id = "small";
        record.name = "Small";
        record.is_downloaded = true;
        registry->records["small"] = record;
        record.id = "remote";
        record.name = "Remote";
        record.is_downloaded = false;
        registry->records["remote"] = record;
        script->on_load = [](const std::string &) { return chunking_model(); };
    }
    // Call it once per test and keep the result local: the clock lambda captures the fixture, so
    // the manager must be destroyed before the fixture is. Settings can still be changed
    // afterwards through app.
    std::unique_ptr<TranscriptionManager> make() {
        ManagerParts parts;
        parts.engine = std::make_unique<FakeEngine>(script);
        parts.models = registry;
        parts.app = app;
        parts.now_ms = [this] { return now.load(); };
        // The idle tests call idle_check() by hand after moving the clock, so their outcome does
        // not depend on real time.
        parts.idle_cycle = std::chrono::milliseconds(0);
        // Whatever backend the settings name, the detector is the loudness fake, which makes the
        // cut points depend on the synthetic audio alone.
        parts.vad_factory = [](settings::VadBackend) -> audio_toolkit::VadBackendResult {
            return std::make_unique<LoudnessVad>();
        };
        return std::make_unique<TranscriptionManager>(std::move(parts));
    }
    // Supplies the current time as the start argument, which these tests do not examine.
    std::expected<TranscriptionResult, TranscriptionFailure> transcribe(TranscriptionManager & manager,
                                                                        std::vector<float> audio) {
        return manager.transcribe(std::chrono::steady_clock::now(), std::move(audio));
    }

    std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    // Fake time in milliseconds, so 15'000 is 15 s. Atomic because some tests use the manager from
    // more than one thread.
    std::atomic<std::uint64_t> now{1'000'000};
};

TEST_F(Manager, LoadEventsInOrder) {
    auto manager = make();
    EXPECT_EQ(manager->load_model("nope").error(), "Model not found: nope");
    EXPECT_EQ(manager->load_model("remote").error(), "Model not downloaded");
    ASSERT_TRUE(manager->load_model("small"));
    EXPECT_EQ(manager->model_load_status(), "small");
    // Three loads were asked for, but only the successful one may update the registry's
    // capabilities.
    EXPECT_EQ(registry->capability_updates, 1);
    // loading_started has a null name even for known models. The name appears in the closing
    // event, and only when a record was found: "remote" fails with its name, "nope" without one.
    EXPECT_EQ(
        app->payloads(),
        (std::vector<std::string>{
            R"({"event_type":"loading_started","model_id":"nope","model_name":null,"error":null})",
            R"({"event_type":"loading_failed","model_id":"nope","model_name":null,"error":"Model not found: nope"})",
            R"({"event_type":"loading_started","model_id":"remote","model_name":null,"error":null})",
            R"({"event_type":"loading_failed","model_id":"remote","model_name":"Remote","error":"Model not downloaded"})",
            R"({"event_type":"loading_started","model_id":"small","model_name":null,"error":null})",
            R"({"event_type":"loading_completed","model_id":"small","model_name":"Small","error":null})",
        }));
    app->events.clear();
    manager->unload_model();
    EXPECT_EQ(manager->model_load_status(), std::nullopt);
    manager->unload_model(); // nothing loaded: still announced
    EXPECT_EQ(app->payloads(), (std::vector<std::string>{unloaded_event, unloaded_event}));
}

// A fresh installation selects no model: a press says so plainly, and the window gets no
// "Model not found: " with an empty name.
TEST_F(Manager, NoSelectedModelIsNoLoadAndNoNamelessFailure) {
    auto manager = make();
    EXPECT_EQ(manager->load_model("").error(),
              "No speech model is selected: download one on the Models page");
    // Empty means there is no loading_started either, so the empty id has to be turned away before
    // the first event is sent.
    EXPECT_TRUE(app->payloads().empty());
}

TEST_F(Manager, FailedEngineLoadClearsTheCurrentModel) {
    auto manager = make();
    // A first, successful load gives the failing one something to lose. Without it the nullopt
    // below would hold trivially.
    ASSERT_TRUE(manager->load_model("small"));
    script->on_load = [](const std::string &) -> std::expected<LoadedInfo, std::string> {
        return std::unexpected(std::string("the transcription engine has stopped"));
    };
    EXPECT_EQ(manager->load_model("small").error(),
              "Failed to load model small: the transcription engine has stopped");
    EXPECT_EQ(manager->model_load_status(), std::nullopt);
    // Only the last event is compared, because the events of the first load are still in the list.
    EXPECT_EQ(app->payloads().back(),
              R"({"event_type":"loading_failed","model_id":"small","model_name":"Small",)"
              R"("error":"Failed to load model small: the transcription engine has stopped"})");
}

TEST_F(Manager, LoadRequestFollowsTheAcceleratorSetting) {
    auto manager = make();
    using Accel = settings::TranscribeAcceleratorSetting;
    // The settings change between loads on one manager, so each load has to read them afresh. The
    // four loads give, in order: CPU backend, automatic choice, a device by its saved key, and a
    // device by index.
    app->settings.transcribe_accelerator = Accel::cpu;
    ASSERT_TRUE(manager->load_model("small"));
    app->settings.transcribe_accelerator = Accel::gpu;
    ASSERT_TRUE(manager->load_model("small"));
    app->settings.transcribe_gpu_device = "metal:0";
    ASSERT_TRUE(manager->load_model("small"));
    ASSERT_TRUE(manager->load_model("small", true, 2));
    // Stops the test here if a load is missing, since the lines below index into the vector.
    ASSERT_EQ(script->loads.size(), 4u);
    EXPECT_EQ(script->loads[0], std::pair(DeviceSelector{}, BackendKind::Cpu));
    EXPECT_EQ(script->loads[1], std::pair(DeviceSelector{}, BackendKind::Auto));
    EXPECT_EQ(script->loads[2], std::pair(DeviceSelector{DeviceSelector::Key{"metal:0"}}, BackendKind::Auto));
    // The index passed to load_model wins over the saved key "metal:0", which is still set at this
    // point.
    EXPECT_EQ(script->loads[3], std::pair(DeviceSelector{DeviceSelector::Index{2}}, BackendKind::Auto));
}

TEST(LoadedCapabilities, LanguagesAndSelection) {
    models::ModelInfo record;
    record.supported_languages = {"en", "de"};
    LoadedInfo loaded;
    loaded.capabilities.supports_streaming = true;
    apply_loaded_capabilities(record, loaded); // no languages: the catalog's stay
    EXPECT_EQ(record.supported_languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_TRUE(record.supports_streaming);
    loaded.capabilities.languages = {"fr"};
    apply_loaded_capabilities(record, loaded);
    // The loaded model's list replaces the catalog's and is not merged with it: "en" and "de" are
    // gone. A single language leaves nothing to select, so selection turns on only with the second
    // one below.
    EXPECT_EQ(record.supported_languages, std::vector<std::string>{"fr"});
    EXPECT_FALSE(record.supports_language_selection);
    loaded.capabilities.languages = {"fr", "it"};
    apply_loaded_capabilities(record, loaded);
    EXPECT_TRUE(record.supports_language_selection);
}

TEST_F(Manager, NothingToTranscribe) {
    auto manager = make();
    // No model is loaded, yet empty audio succeeds with empty text: the check for empty input
    // comes before the check for a model. With real samples the same manager reports the missing
    // model.
    auto empty = transcribe(*manager, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    auto unloaded = transcribe(*manager, std::vector<float>(16000, 0.5f));
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().text, "Model is not loaded for transcription.");
    EXPECT_TRUE(script->runs.empty());
}

TEST_F(Manager, OneRunOrChunksForLongAudio) {
    auto manager = make();
    ASSERT_TRUE(manager->load_model("small"));
    // 40 s: one chunk.
    auto forty = transcribe(*manager, speech_with_pauses({20, 19}));
    ASSERT_TRUE(forty);
    // The engine gets 16000 samples per second, so 40 s is 640000. The 20 s and 19 s of speech
    // leave 1 s for the pauses.
    EXPECT_EQ(script->runs, std::vector<std::size_t>{640000});
    // 45 s with a pause near 30 s: two chunks, cut in the pause.
    script->runs.clear();
    auto forty_five = transcribe(*manager, speech_with_pauses({29, 15}));
    ASSERT_TRUE(forty_five) << forty_five.error().text;
    ASSERT_EQ(script->runs.size(), 2u);
    // The exact cut point is left open, but the chunks must add up to 45 * 16000 = 720000, so no
    // sample is lost or sent twice at the cut.
    EXPECT_EQ(script->runs[0] + script->runs[1], 720000u);
    // An unscripted run answers "heard" and its sample count, which shows that the pieces are
    // joined in order with one space.
    EXPECT_EQ(forty_five->text,
              "heard " + std::to_string(script->runs[0]) + " heard " + std::to_string(script->runs[1]));
    // A model that handles long audio itself, or chunking switched off: one run.
    script->runs.clear();
    script->on_load = [](const std::string &) {
        LoadedInfo info = chunking_model();
        info.supports_long_form = true;
        return info;
    };
    // The new on_load answer takes effect only through another load, because the engine reports
    // its abilities when it loads a model.
    ASSERT_TRUE(manager->load_model("small"));
    ASSERT_TRUE(transcribe(*manager, speech_with_pauses({29, 15})));
    EXPECT_EQ(script->runs, std::vector<std::size_t>{720000});
    // Back to the model that needs chunking, so that the setting alone accounts for the single run
    // that follows.
    script->on_load = [](const std::string &) { return chunking_model(); };
    ASSERT_TRUE(manager->load_model("small"));
    app->settings.long_form_chunking = false;
    ASSERT_TRUE(transcribe(*manager, speech_with_pauses({29, 15})));
    // The runs were not cleared after the long-form case: this is that one run plus one more.
    // Chunked audio would have brought the count to 3.
    EXPECT_EQ(script->runs.size(), 2u);
}

TEST_F(Manager, AFailingMiddleChunkStopsTheRest) {
    auto manager = make();
    ASSERT_TRUE(manager->load_model("small"));
    // The same audio in three chunks when nothing fails.
    ASSERT_TRUE(transcribe(*manager, speech_with_pauses({29, 29, 35})));
    ASSERT_EQ(script->runs.size(), 3u);
    script->runs.clear();
    // Scripted answers are used up one per run, in order; once they are gone, the engine returns
    // to its default answer. Here the first chunk succeeds and the second fails.
    script->on_run.push_back([](const std::vector<float> &) { return said("one"); });
    script->on_run.push_back([](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError::message("transcription worker crashed (exit status: 3)"));
    });
    auto result = transcribe(*manager, speech_with_pauses({29, 29, 35}));
    // The text "one" from the first chunk is not returned as a partial result: a failure in one
    // chunk fails the whole transcription.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text,
              "murmex-cpp transcription failed: transcription worker crashed (exit status: 3)");
    EXPECT_FALSE(result.error().cancelled);
    EXPECT_EQ(script->runs.size(), 2u); // the third chunk never ran
}

TEST_F(Manager, HanPiecesJoinWithoutASpace) {
    auto manager = make();
    ASSERT_TRUE(manager->load_model("small"));
    // The audio is the 45 s pattern that is cut into two chunks, so each answer becomes one piece.
    // Latin pieces get a space between them, while these must not.
    script->on_run.push_back([](const std::vector<float> &) { return said("你好"); });
    script->on_run.push_back([](const std::vector<float> &) { return said("世界"); });
    auto result = transcribe(*manager, speech_with_pauses({29, 15}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "你好世界");
}

TEST_F(Manager, CancelledAndLostModel) {
    auto manager = make();
    ASSERT_TRUE(manager->load_model("small"));
    script->on_run.push_back([](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError{EngineError::Cancelled{}});
    });
    auto cancelled = transcribe(*manager, std::vector<float>(16000, 0.5f));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);
    // A cancellation is marked by the flag and keeps its plain text, without the "transcription
    // failed" prefix that engine errors get.
    EXPECT_EQ(cancelled.error().text, "transcription was cancelled");
    // The engine lost the model during a run: the manager forgets it and says why.
    script->on_run.push_back([this](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
        script->loaded.reset();
        return std::unexpected(EngineError::message("no transcription model is loaded"));
    });
    app->events.clear();
    EXPECT_FALSE(transcribe(*manager, std::vector<float>(16000, 0.5f)));
    EXPECT_EQ(manager->model_load_status(), std::nullopt);
    EXPECT_EQ(app->payloads(),
              std::vector<std::string>{R"({"event_type":"unloaded","model_id":null,"model_name":null,)"
                                       R"("error":"no transcription model is loaded"})"});
}

TEST_F(Manager, ImmediateUnloadUnlessAJobIsActive) {
    auto manager = make();
    app->settings.model_unload_timeout = settings::ModelUnloadTimeout::immediately;
    ASSERT_TRUE(manager->load_model("small"));
    // An active job holds back the immediate unload, since its next piece would otherwise need a
    // fresh load. Once the flag is cleared, the next finished transcription releases the model.
    manager->jobs_active = true;
    ASSERT_TRUE(transcribe(*manager, std::vector<float>(16000, 0.5f)));
    EXPECT_EQ(script->releases, 0);
    manager->jobs_active = false;
    ASSERT_TRUE(transcribe(*manager, std::vector<float>(16000, 0.5f)));
    EXPECT_EQ(script->releases, 1);
    EXPECT_EQ(app->payloads().back(), unloaded_event);
}

TEST_F(Manager, IdleUnloadByTheClock) {
    auto manager = make();
    app->settings.model_unload_timeout = settings::ModelUnloadTimeout::sec15;
    ASSERT_TRUE(manager->load_model("small"));
    now += 15'000;
    manager->idle_check();
    EXPECT_EQ(script->releases, 0); // exactly the limit is not over it
    // A recording keeps the model however long it lasts.
    app->recording = true;
    now += 60'000;
    manager->idle_check();
    EXPECT_EQ(script->releases, 0);
    app->recording = false;
    // 16 s exceeds the 15 s limit even if idle time is counted from the last check during the
    // recording, so the release is due either way.
    now += 16'000;
    manager->idle_check();
    EXPECT_EQ(script->releases, 1);
    // "never" keeps it.
    ASSERT_TRUE(manager->load_model("small"));
    app->settings.model_unload_timeout = settings::ModelUnloadTimeout::never;
    now += 10'000'000;
    manager->idle_check();
    EXPECT_EQ(script->releases, 1);
}

TEST_F(Manager, TranscriptionWaitsForALoadInProgress) {
    auto manager = make();
    // Claimed before the thread starts, so transcribe() finds a load in progress however the
    // threads are scheduled. Otherwise it could run first and fail because no model is loaded.
    ASSERT_TRUE(manager->begin_load());
    EXPECT_EQ(manager->begin_load().error(), "Model load already in progress");
    std::thread loader([&] {
        ASSERT_TRUE(manager->load_model("small"));
        // load_model does not end the claim made by begin_load; this call does, and it lets the
        // waiting transcription go on.
        manager->end_load();
    });
    auto result = transcribe(*manager, std::vector<float>(16000, 0.5f));
    // Join before the assertion: a failing ASSERT returns from the test, and destroying a joinable
    // std::thread ends the process.
    loader.join();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 16000");
}

TEST_F(Manager, LanguagePolicyReachesTheRunWithoutADetector) {
    auto manager = make();
    registry->records["small"].supported_languages = {"en", "fr"};
    script->on_load = [](const std::string &) {
        LoadedInfo info = chunking_model();
        info.capabilities.languages = {"en", "fr"};
        return info;
    };
    ASSERT_TRUE(manager->load_model("small"));
    // The preferred order is the reverse of the model's own list, so getting "fr" shows that the
    // user's order decides.
    app->settings.spoken_languages = {"fr", "en"};
    auto result = transcribe(*manager, std::vector<float>(16000, 0.5f));
    ASSERT_TRUE(result);
    // Detection is needed but no detector exists: the first preferred language, as a fallback.
    EXPECT_EQ(result->language, "fr");
    EXPECT_EQ(result->source, LanguageSource::fallback);
}

} // namespace
} // namespace sonvera::transcription::testing

namespace sonvera::transcription::testing {
namespace {

TEST_F(Manager, BackgroundLoadOnceThenOnlyOnReload) {
    auto manager = make();
    app->settings.selected_model = "small";
    manager->load_selected_model_in_background();
    manager->load_selected_model_in_background();                        // one load at a time
    auto result = transcribe(*manager, std::vector<float>(16000, 0.5f)); // waits for it
    ASSERT_TRUE(result) << result.error().text;
    // Checked only after transcribe() has waited for the load. The second background request must
    // add nothing, whether it came during the load or just after it.
    EXPECT_EQ(script->loads.size(), 1u);
    manager->load_selected_model_in_background(); // loaded: nothing to do
    EXPECT_FALSE(manager->is_loading());
    // The flag makes the next background request load again although a model is present, and that
    // load clears it, so one request causes one reload.
    manager->reload_requested = true;
    manager->load_selected_model_in_background();
    ASSERT_TRUE(transcribe(*manager, std::vector<float>(16000, 0.5f)));
    EXPECT_EQ(script->loads.size(), 2u);
    EXPECT_FALSE(manager->reload_requested.load());
}

TEST_F(Manager, BackgroundLoadOfAnUnknownModelWakesTheWaiters) {
    auto manager = make();
    app->settings.selected_model = "";
    manager->load_selected_model_in_background();
    // A background load that fails must still end its claim. If it did not, this call would wait
    // forever instead of returning an error.
    auto result = transcribe(*manager, std::vector<float>(16000, 0.5f));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Model is not loaded for transcription.");
}

TEST_F(Manager, ComputeDevices) {
    DeviceInfo cpu;
    cpu.name = "CPU";
    cpu.kind = "cpu";
    cpu.device_type = DeviceKind::Cpu;
    DeviceInfo gpu;
    gpu.name = "GPU0";
    gpu.kind = "vulkan";
    gpu.device_type = DeviceKind::Gpu;
    gpu.memory_total = 8ull << 30;
    gpu.key = "vulkan:0";
    std::optional<std::vector<DeviceInfo>> listed = std::vector<DeviceInfo>{cpu, gpu};
    ManagerParts parts;
    parts.engine = std::make_unique<FakeEngine>(script);
    parts.models = registry;
    parts.app = app;
    parts.idle_cycle = std::chrono::milliseconds(0);
    // Captured by reference, so resetting the list below changes the next answer. This also
    // requires listed to outlive the manager, hence its earlier declaration.
    parts.list_devices = [&] { return listed; };
    TranscriptionManager manager(std::move(parts));
    auto available = manager.list_compute_devices();
    ASSERT_TRUE(available);
    EXPECT_EQ(available->accelerators, (std::vector<std::string>{"auto", "cpu", "gpu"}));
    // The CPU device is left out of the GPU list, and memory is given in MiB: 8 << 30 bytes / 2^20
    // = 8192.
    EXPECT_EQ(available->gpu_devices, (std::vector<GpuDeviceOption>{{"vulkan:0", "GPU0", 8192}}));
    listed.reset();
    EXPECT_EQ(manager.list_compute_devices().error(),
              "compute devices could not be listed (see the log for why)");
}

} // namespace
} // namespace sonvera::transcription::testing

namespace sonvera::transcription::testing {
namespace {

// Returns an engine answer that reports a cancellation, to be queued once for every run that
// should be cancelled.
std::function<std::expected<Transcript, EngineError>(const std::vector<float> &)> cancelled_run() {
    return [](const std::vector<float> &) -> std::expected<Transcript, EngineError> {
        return std::unexpected(EngineError{EngineError::Cancelled{}});
    };
}

TEST_F(Manager, ABackgroundPieceCancelledByAnotherTranscriptionRunsAgainABoundedNumberOfTimes) {
    auto manager = make();
    ASSERT_TRUE(manager->load_model("small"));
    // The manager asks this whether the job itself was cancelled. False means the cancellation
    // came from elsewhere, so the piece may be run again.
    const std::function<bool()> job_goes_on = [] { return false; };
    script->on_run.push_back(cancelled_run());
    auto result = manager->transcribe_job(std::vector<float>(16000, 0.5f), job_goes_on);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->text, "heard 16000");
    EXPECT_EQ(script->runs.size(), 2u);
    // Cancelled every time: one run and two more, then the cancellation.
    script->runs.clear();
    // Five are queued although three are used, so a fourth run would also be cancelled and show up
    // in the count. The two left over are why on_run is cleared further down.
    for (int i = 0; i < 5; ++i)
        script->on_run.push_back(cancelled_run());
    auto cancelled = manager->transcribe_job(std::vector<float>(16000, 0.5f), job_goes_on);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);
    EXPECT_EQ(script->runs.size(), 3u);
    // The job's own cancel, and a dictation, are not run again.
    script->runs.clear();
    script->on_run.clear();
    script->on_run.push_back(cancelled_run());
    EXPECT_FALSE(manager->transcribe_job(std::vector<float>(16000, 0.5f), [] { return true; }));
    script->on_run.push_back(cancelled_run());
    EXPECT_FALSE(transcribe(*manager, std::vector<float>(16000, 0.5f)));
    // One run each. A retry would have found the queue empty, received the default answer and
    // succeeded, so the failures above already rule it out.
    EXPECT_EQ(script->runs.size(), 2u);
}

} // namespace
} // namespace sonvera::transcription::testing
