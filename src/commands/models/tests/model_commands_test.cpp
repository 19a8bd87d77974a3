// The model commands over a real model manager in a sandbox, with the transcription manager stood in.
#include "commands/models/model_commands.h"
#include "download_test_support.h"
#include "managers/model/model_downloads.h"
#include "model_test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvera::commands {
namespace {

namespace fs = std::filesystem;
using models::ModelInfo;
using models::testing::FakeApp;
using models::testing::ModelSandbox;

struct FakeTranscription {
    bool file_active = false;
    bool loading = false;
    std::optional<std::string> loaded;
    std::optional<std::string> load_error;
    std::vector<std::string> loads;
    int unloads = 0;
    // The lambdas hold this object's address, so it must outlive the control and stay where it is
    // while the control is in use.
    TranscriptionControl control() {
        TranscriptionControl c;
        c.file_transcription_active = [this] { return file_active; };
        c.begin_load = [this]() -> std::expected<void, std::string> {
            if (loading)
                return std::unexpected(std::string("Model load already in progress"));
            loading = true;
            return {};
        };
        c.end_load = [this] { loading = false; };
        c.load_model = [this](const std::string & id) -> std::expected<void, std::string> {
            // Recorded before the error check, so loads counts attempts and not successes.
            loads.push_back(id);
            // A failed load leaves loaded as it was: after "b" has loaded and "a" has failed, the
            // status is still "b".
            if (load_error)
                return std::unexpected(*load_error);
            loaded = id;
            return {};
        };
        c.unload_model = [this]() -> std::expected<void, std::string> {
            ++unloads;
            loaded.reset();
            return {};
        };
        c.model_load_status = [this] { return loaded; };
        return c;
    }
};

// The order of the members matters: app is built from box.data and control points into fake, so
// box and fake have to be declared before them.
struct World {
    ModelSandbox box;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(box.data);
    std::unique_ptr<models::ModelManager> manager;
    FakeTranscription fake;
    TranscriptionControl control = fake.control();
    World() {
        fs::create_directories(box.models);
        models::ModelMap map;
        for (const char * id : {"a", "b", "absent"}) {
            ModelInfo m;
            m.id = id;
            m.name = std::string("Model ") + id;
            m.filename = std::string(id) + ".bin";
            m.source = models::UrlSource{"https://example.invalid/x", std::nullopt};
            // "absent" gets a record but no file, which makes it a known model that isn't
            // downloaded; "a" and "b" have both.
            if (std::string(id) != "absent")
                models::testing::write_file(box.models / m.filename);
            map.emplace(id, m);
        }
        manager = std::make_unique<models::ModelManager>(app, box.models, std::move(map));
        manager->update_download_status();
        // Written straight into the settings, so each test starts with "a" selected although
        // nothing was loaded and no switch was made.
        app->settings.selected_model = "a";
    }
};

// Takes the obstacles away one by one: a file being transcribed, a load under way, an unknown id
// and last a known model without its file.
TEST(SwitchActiveModel, RefusalsComeInOrderAndChangeNothing) {
    World w;
    w.fake.file_active = true;
    // The id is unknown on purpose: the answer about the file shows that this check comes before
    // the look-up of the model.
    auto busy = switch_active_model(*w.manager, w.control, "no-such-model");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "The model can't change while a file is transcribing");
    w.fake.file_active = false;
    w.fake.loading = true;
    // "b" is downloaded and could be switched to, so the load under way is the only thing that can
    // refuse it.
    EXPECT_EQ(switch_active_model(*w.manager, w.control, "b").error(), "Model load already in progress");
    w.fake.loading = false;
    EXPECT_EQ(switch_active_model(*w.manager, w.control, "nope").error(), "Model not found: nope");
    EXPECT_EQ(switch_active_model(*w.manager, w.control, "absent").error(), "Model not downloaded: absent");
    EXPECT_FALSE(w.fake.loading); // the guard let go on every way out
    EXPECT_EQ(get_current_model(*w.manager), "a");
    EXPECT_TRUE(w.fake.loads.empty());
}

// The three switches build on each other in one World: "b" loads, "a" fails to load, then "a" is
// only selected. The later checks of loads and of the status depend on what the earlier switches
// left behind.
TEST(SwitchActiveModel, LoadsOrOnlySelectsAndRestoresAfterAFailedLoad) {
    World w;
    // The answer follows from the missing status and not from a running load: begin_load hasn't
    // been called yet. Once "b" is loaded the status has a value and the answer turns false.
    EXPECT_TRUE(is_model_loading(w.control)); // nothing ever loaded
    ASSERT_TRUE(switch_active_model(*w.manager, w.control, "b"));
    EXPECT_EQ(w.fake.loads, std::vector<std::string>{"b"});
    EXPECT_EQ(get_current_model(*w.manager), "b");
    EXPECT_EQ(get_transcription_model_status(w.control), "b");
    EXPECT_FALSE(is_model_loading(w.control));

    w.fake.load_error = "Complete model file not found: a";
    auto failed = switch_active_model(*w.manager, w.control, "a");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Complete model file not found: a");
    // Without the way back to the previous selection this would be "a", a model that couldn't be
    // loaded.
    EXPECT_EQ(get_current_model(*w.manager), "b");

    w.app->settings.model_unload_timeout = settings::ModelUnloadTimeout::immediately;
    // Drops the events of the first two switches, so that the count of one below covers the third
    // alone.
    w.app->events.clear();
    ASSERT_TRUE(switch_active_model(*w.manager, w.control, "a"));
    EXPECT_EQ(get_current_model(*w.manager), "a");
    // The two are the load of "b" and the failed attempt at "a".
    EXPECT_EQ(w.fake.loads.size(), 2u); // nothing loaded this time
    ASSERT_EQ(w.app->events.size(), 1u);
    EXPECT_EQ(w.app->events[0].event, "model-state-changed");
    EXPECT_EQ(w.app->events[0].payload,
              R"({"event_type":"selection_changed","model_id":"a","model_name":"Model a","error":null})");
    // Selected and loaded model may differ: "a" is now selected while "b" stays loaded.
    EXPECT_EQ(get_transcription_model_status(w.control), "b");
}

TEST(DeleteModelCommand, UnloadsAndDeselectsOnlyTheSelectedModel) {
    World w;
    w.fake.loaded = "b";
    ASSERT_TRUE(delete_model(*w.manager, w.control, "b"));
    EXPECT_EQ(w.fake.unloads, 0); // loaded but not selected: stays loaded
    EXPECT_EQ(get_current_model(*w.manager), "a");
    w.fake.file_active = true;
    EXPECT_EQ(delete_model(*w.manager, w.control, "a").error(),
              "The model can't change while a file is transcribing");
    w.fake.file_active = false;
    ASSERT_TRUE(delete_model(*w.manager, w.control, "a"));
    EXPECT_EQ(w.fake.unloads, 1);
    // An empty string means that no model is selected.
    EXPECT_EQ(get_current_model(*w.manager), "");
    EXPECT_FALSE(fs::exists(w.box.models / "a.bin"));
}

// Deletes a model whose download is still registered, and checks that the download is cancelled
// before the deletion is announced.
TEST(DeleteModelCommand, StopsARunningDownloadFirst) {
    World w;
    auto registration = models::register_download(*w.manager, "b");
    ASSERT_TRUE(registration);
    // Plays the running download: it keeps its entry until the token is cancelled. The limit of 30
    // seconds turns a cancel that never comes into a failed check below instead of a thread that
    // waits forever. The thread has its own copy of the token, and a cancel has to show in both
    // copies.
    std::thread download([&, token = registration->token] {
        token.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        models::unregister_download(*w.manager, "b");
    });
    ASSERT_TRUE(delete_model(*w.manager, w.control, "b"));
    download.join();
    EXPECT_TRUE(registration->token.is_cancelled());
    // Only the first and the last event are fixed, so others may come between them.
    EXPECT_EQ(w.app->events.front().event, "model-download-cancelled");
    EXPECT_EQ(w.app->events.back().event, "model-deleted");
    registration->guard.complete();
}

// Counts events to tell the failures apart: the unknown model brings the count to one, and the
// refused second download has to leave it there.
TEST(DownloadCommands, FailuresAreReportedByEventExceptForARefusedSecondDownload) {
    World w;
    auto unknown = download_model(*w.manager, "nope");
    ASSERT_FALSE(unknown);
    ASSERT_EQ(w.app->events.size(), 1u);
    EXPECT_EQ(w.app->events[0].event, "model-download-failed");
    EXPECT_EQ(w.app->events[0].payload, R"({"error":"Model not found: nope","model_id":"nope"})");

    // Registering by hand makes "absent" count as downloading without any transfer.
    auto registration = models::register_download(*w.manager, "absent");
    ASSERT_TRUE(registration);
    auto refused = download_model(*w.manager, "absent");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Model is already downloading: absent");
    // A failure event here would name the model whose first download is still running, and the
    // front end would take that one for failed.
    EXPECT_EQ(w.app->events.size(), 1u);

    w.manager->download_config().language_detector = [] {
        return std::optional<catalog::LanguageDetectorSpec>();
    };
    auto no_detector = download_language_detector(*w.manager);
    ASSERT_FALSE(no_detector);
    EXPECT_EQ(no_detector.error(), "The catalog names no language detector");
    EXPECT_EQ(w.app->events.back().payload,
              R"({"error":"The catalog names no language detector","model_id":"language-detector"})");
    // The failed attempt must leave no entry behind, or the next call under the same id would be
    // refused as already downloading.
    EXPECT_FALSE(models::download_running(*w.manager, "language-detector"));

    w.manager->download_config().language_detector = [] {
        return std::optional<catalog::LanguageDetectorSpec>(
            catalog::LanguageDetectorSpec{"org/lid", "main", "lid.gguf", "", {}, 1, {}, {}, {}});
    };
    // With the named file already in place the command can succeed, though this test sets up no
    // hub to fetch from.
    models::testing::write_file(w.box.models / "lid.gguf");
    ASSERT_TRUE(download_language_detector(*w.manager));
    EXPECT_EQ(w.app->events.back().event, "model-download-complete");
    // The payload of a completed download is the bare id as a JSON string, while a failed one
    // sends an object with error and model_id.
    EXPECT_EQ(w.app->events.back().payload, "\"language-detector\"");
}

TEST(DownloadCommands, CancellingTheStandAloneDetectorEndsWithoutAnEvent) {
    // The plan has the transfer stall after 1000 of its 100000 bytes for 20 seconds, which leaves
    // time to cancel it half-way.
    models::testing::FakeHub hub(nlohmann::json{
        {"repos",
         {{"org/lid",
           {{"commit", std::string(40, 'c')},
            {"files",
             {{"lid.gguf",
               {{"size", 100000},
                {"plan", nlohmann::json::array({{{"stall_after", 1000}, {"stall_seconds", 20}}})}}}}}}}}}});
    World w;
    models::testing::ScopedEnv endpoint("HF_ENDPOINT", hub.hub_url());
    auto & config = w.manager->download_config();
    config.hub_grace = std::chrono::milliseconds(100);
    config.hub_tick = std::chrono::milliseconds(100);
    config.language_detector = [] {
        return std::optional<catalog::LanguageDetectorSpec>(
            catalog::LanguageDetectorSpec{"org/lid", "main", "lid.gguf", "", {}, 100000, {}, {}, {}});
    };
    // Starts as an error, so a command that never stored its result can't pass for a success.
    std::expected<void, std::string> result = std::unexpected(std::string("not run"));
    std::thread command([&] { result = download_language_detector(*w.manager); });
    // Cancels only after the first progress event, when the download is known to be running; an
    // earlier cancel could find nothing to stop.
    while (!w.app->has_event("model-download-progress"))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    commands::cancel_download(*w.manager, "language-detector");
    // The result is written by the other thread and may be read only after this join.
    command.join();
    // A cancelled download counts as success for the caller. The text after the check is evaluated
    // only when the check fails, so error() isn't called on a result that has none.
    EXPECT_TRUE(result) << result.error();
    for (const auto & e : w.app->events) {
        EXPECT_NE(e.event, "model-download-complete");
        EXPECT_NE(e.event, "model-download-failed");
    }
    // The cancel itself is announced; what must not follow is an event that the download completed
    // or failed.
    EXPECT_TRUE(w.app->has_event("model-download-cancelled"));
    EXPECT_FALSE(models::download_running(*w.manager, "language-detector"));
}

} // namespace
} // namespace sonvera::commands
