// Model downloads end to end through the manager: direct and hub models, the language detector first,
// the registration of running downloads and their cancellation.
#include "downloads_fixture.h"
#include "managers/model/model_downloads.h"

#include <thread>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Each test scripts a fake hub, registers a model, runs the download on the calling thread or on
// threads of its own, and compares files, registry flags, events, logs and requests with what the
// script should lead to. Served bytes follow from a size and a seed, so FakeHub::content rebuilds
// the expected file without a stored copy. Direct models end up in the models folder, hub models
// in the snapshot folders of the hub cache. Records and detector settings must be in place before
// the download starts, as it reads them from the manager.
constexpr std::uint64_t model_bytes = 120'000;

// The file name is the id plus .bin, so model "w" lands in w.bin and its unfinished download in
// w.bin.partial. Without a hash there is no checksum for the download to compare.
ModelInfo url_model(const std::string & id, const std::string & url, std::optional<std::string> sha) {
    ModelInfo m;
    m.id = id;
    m.name = id;
    m.filename = id + ".bin";
    m.source = UrlSource{url, std::move(sha)};
    return m;
}

// The id joins repository and file name, giving for example org/model/m.bin. size_mb is the
// estimate used for progress until the model's real size is known, and the number of distinct
// languages decides whether the detector is fetched.
ModelInfo hub_model(const std::string & repo, const std::string & filename,
                    std::vector<std::string> languages) {
    ModelInfo m;
    m.id = repo + "/" + filename;
    m.name = filename;
    m.filename = filename;
    m.source = HuggingFaceSource{repo, "main"};
    m.size_mb = 1;
    m.supported_languages = std::move(languages);
    return m;
}

// The plan scripts how the server answers requests for w.bin, such as an error status or a stall.
// An empty plan serves the file normally.
json direct(json plan = json::array()) {
    return json{{"direct", {{"w.bin", {{"size", model_bytes}, {"seed", 9}, {"plan", plan}}}}}};
}

TEST(ModelDownload, ADirectModelEndsOnDiskAndIsMarkedBeforeItsCompletionEvent) {
    DownloadWorld world(direct());
    const std::string bytes = FakeHub::content(model_bytes, 9);
    world.manager->with_registry([&](ModelMap & m) {
        m.emplace("w", url_model("w", world.hub.files_url() + "/direct/w.bin", sha256_of(bytes)));
    });
    std::optional<ModelInfo> at_completion;
    // The hook runs while the event is being sent and reads the record at that moment. Checking
    // after the call returned would miss a completion event sent before the record was updated,
    // which would show listeners a stale state.
    world.app->on_emit = [&](std::string_view event, const std::string &) {
        if (event == "model-download-complete")
            at_completion = world.manager->get_model_info("w");
    };
    ASSERT_TRUE(run_model_download(*world.manager, "w"));
    ASSERT_TRUE(at_completion);
    EXPECT_TRUE(at_completion->is_downloaded);
    EXPECT_FALSE(at_completion->is_downloading);
    // The partial size has to be cleared together with the flags, otherwise a finished model would
    // still look resumable.
    EXPECT_EQ(at_completion->partial_size, 0u);
    EXPECT_EQ(read_file(world.box.models / "w.bin"), bytes);
    const auto names = world.app->event_names();
    EXPECT_EQ(names.front(), "model-download-progress");
    EXPECT_EQ(names.back(), "model-download-complete");
    EXPECT_EQ(world.app->events.back().payload, "\"w\"");
    EXPECT_FALSE(download_running(*world.manager, "w"));
}

TEST(ModelDownload, ADirectModelAlreadyOnDiskDropsItsStalePartialAndFetchesNothing) {
    DownloadWorld world(direct());
    world.manager->with_registry([&](ModelMap & m) {
        m.emplace("w", url_model("w", world.hub.files_url() + "/direct/w.bin", std::nullopt));
    });
    // The file has 8 bytes, not the 120,000 the hub serves, and the record has no hash, so its
    // mere presence makes the model count as downloaded.
    write_bytes(world.box.models / "w.bin", "complete");
    write_bytes(world.box.models / "w.bin.partial", "stale");
    ASSERT_TRUE(run_model_download(*world.manager, "w"));
    EXPECT_FALSE(fs::exists(world.box.models / "w.bin.partial"));
    EXPECT_EQ(world.app->event_names(), (std::vector<std::string>{"model-download-complete"}));
    EXPECT_TRUE(world.requests("files").empty());
    EXPECT_TRUE(world.manager->get_model_info("w")->is_downloaded);
}

// The local model has a file name but no source, so it passes the lookup and fails at the next
// step. The two messages tell these cases apart.
TEST(ModelDownload, RefusesUnknownAndLocalModels) {
    DownloadWorld world(direct());
    ModelInfo local;
    local.id = "mine";
    local.filename = "mine.gguf";
    world.manager->with_registry([&](ModelMap & m) { m.emplace("mine", local); });
    auto unknown = run_model_download(*world.manager, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Model not found: nope");
    auto no_source = run_model_download(*world.manager, "mine");
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().message, "No download source for model");
}

TEST(ModelDownload, ASecondDownloadIsRefusedAndCancellingEndsTheFirstQuietly) {
    // The server sends 20,000 of the 120,000 bytes and then stalls for 20 seconds, which keeps the
    // first download running while the test makes its other calls.
    DownloadWorld world(direct(json::array({{{"stall_after", 20000}, {"stall_seconds", 20}}})));
    world.manager->with_registry([&](ModelMap & m) {
        m.emplace("w", url_model("w", world.hub.files_url() + "/direct/w.bin", std::nullopt));
    });
    std::expected<void, DownloadError> first;
    std::thread running([&] { first = run_model_download(*world.manager, "w"); });
    // The first progress event proves that the other thread has registered its download. Without
    // this wait the second call could register first and be the one that runs.
    while (world.app->count("model-download-progress") == 0)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(world.manager->get_model_info("w")->is_downloading);
    auto second = run_model_download(*world.manager, "w");
    ASSERT_FALSE(second);
    // The flag lets callers tell this refusal from a real failure without comparing messages.
    EXPECT_TRUE(second.error().already_running);
    EXPECT_EQ(second.error().message, "Model is already downloading: w");

    cancel_download(*world.manager, "w");
    cancel_download(*world.manager, "w"); // again: the token is still registered until the download ends
    running.join();
    // Cancelling counts as a normal end, so the result holds no error and no failure event is
    // sent. It is read only after the join, since the other thread writes it.
    ASSERT_TRUE(first);
    EXPECT_EQ(world.app->count("model-download-cancelled"), 2);
    EXPECT_EQ(world.app->count("model-download-failed"), 0);
    EXPECT_FALSE(download_running(*world.manager, "w"));
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloading);
    EXPECT_EQ(world.logs.count("Download cancelled for: w"), 1);
    // The partial file stays for the next download to resume.
    EXPECT_TRUE(fs::exists(world.box.models / "w.bin.partial"));

    cancel_download(*world.manager, "w");
    EXPECT_EQ(world.logs.count("No active download found for: w"), 1);
    // Each call to cancel sends its event, even with no download registered: two during the
    // download and one after it make 3.
    EXPECT_EQ(world.app->count("model-download-cancelled"), 3);
}

TEST(ModelDownload, AFailedDownloadLeavesTheModelIdle) {
    DownloadWorld world(direct(json::array({{{"status", 500}}})));
    world.manager->with_registry([&](ModelMap & m) {
        m.emplace("w", url_model("w", world.hub.files_url() + "/direct/w.bin", std::nullopt));
    });
    auto failed = run_model_download(*world.manager, "w");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "server returned HTTP 500 Internal Server Error");
    // The registration and the downloading flag must be released on the error path too, or a later
    // attempt would be refused as already running.
    EXPECT_FALSE(download_running(*world.manager, "w"));
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloading);
}

// Serves a model and a detector from two repositories and makes the catalog lookup return that
// detector. The lookup is replaced in the constructor body because the manager belongs to the
// base, which must be built first. The spec's 30,000 bytes match the size of the served file, and
// snapshot() takes the repository name without its "org/" part.
struct DetectorWorld : DownloadWorld {
    explicit DetectorWorld(json extra = json::object())
        : DownloadWorld(hub_scenario({{"org/model/m.bin", {{"size", model_bytes}, {"seed", 1}}},
                                      {"org/langid/lid.bin", {{"size", 30'000}, {"seed", 2}}}},
                                     extra)) {
        manager->download_config().language_detector = [] {
            return std::optional<catalog::LanguageDetectorSpec>(catalog::LanguageDetectorSpec{
                "org/langid", "main", "lid.bin", std::string(64, '0'), {}, 30'000, {}, {}, {}});
        };
    }
    fs::path snapshot(const std::string & repo, const std::string & file) const {
        return box.hub / ("models--org--" + repo) / "snapshots" / hub_commit / file;
    }
};

TEST(ModelDownload, AMultilingualHubModelFetchesTheDetectorFirstUnderItsOwnId) {
    DetectorWorld world;
    world.manager->with_registry([&](ModelMap & m) {
        ModelInfo model = hub_model("org/model", "m.bin", {"en", "de"});
        m.emplace(model.id, model);
    });
    ASSERT_TRUE(run_model_download(*world.manager, "org/model/m.bin"));
    EXPECT_EQ(read_file(world.snapshot("langid", "lid.bin")), FakeHub::content(30'000, 2));
    EXPECT_EQ(read_file(world.snapshot("model", "m.bin")), FakeHub::content(model_bytes, 1));
    bool saw_detector_phase = false;
    std::uint64_t last = 0;
    for (const auto & e : world.app->events) {
        if (e.event != "model-download-progress")
            continue;
        const json p = json::parse(e.payload);
        EXPECT_EQ(p["model_id"], "org/model/m.bin");
        // While the detector loads, the model's share of the total is still the estimate of 1 MB,
        // so the total is 30,000 + 1,048,576 = 1,078,576.
        if (p["total"] == 30'000 + 1'048'576)
            saw_detector_phase = true;
        EXPECT_GE(p["downloaded"].get<std::uint64_t>(), last); // the model's bytes follow the detector's
        last = p["downloaded"];
    }
    EXPECT_TRUE(saw_detector_phase);
    // The last event counts both files at their real sizes: 30,000 + 120,000 = 150,000. The bar
    // therefore runs once from start to end and doesn't restart for the model.
    EXPECT_EQ(last, 30'000 + model_bytes);
    EXPECT_EQ(world.app->events.back().event, "model-download-complete");
    EXPECT_TRUE(world.manager->get_model_info("org/model/m.bin")->is_downloaded);
}

// The three tags en, en-US and en_GB all reduce to en, so the model counts as having one language
// and there is nothing to detect.
TEST(ModelDownload, OneLanguageAfterNormalisingNeedsNoDetector) {
    DetectorWorld world;
    world.manager->with_registry([&](ModelMap & m) {
        ModelInfo model = hub_model("org/model", "m.bin", {"en", "en-US", "en_GB"});
        m.emplace(model.id, model);
    });
    // The file and the branch's ref are both put in the cache beforehand, so main resolves to a
    // commit locally. The empty hub log then shows that neither the model nor the detector caused
    // a request.
    write_hub_file(world.box.hub, "org/model", hub_commit, "m.bin");
    write_hub_ref(world.box.hub, "org/model", "main", hub_commit);
    ASSERT_TRUE(run_model_download(*world.manager, "org/model/m.bin"));
    EXPECT_EQ(world.app->event_names(), (std::vector<std::string>{"model-download-complete"}));
    EXPECT_TRUE(world.hub.log().empty());
}

TEST(ModelDownload, AFailedDetectorDoesNotStopTheModel) {
    DetectorWorld world;
    // The new spec names a file the scripted hub doesn't serve, so the detector's download fails
    // while the model's own file stays available.
    world.manager->download_config().language_detector = [] {
        return std::optional<catalog::LanguageDetectorSpec>(
            catalog::LanguageDetectorSpec{"org/langid", "main", "missing.bin", "", {}, 10, {}, {}, {}});
    };
    world.manager->with_registry([&](ModelMap & m) {
        ModelInfo model = hub_model("org/model", "m.bin", {"en", "fr"});
        m.emplace(model.id, model);
    });
    ASSERT_TRUE(run_model_download(*world.manager, "org/model/m.bin"));
    EXPECT_EQ(world.logs.count("Language detector download failed; continuing with org/model/m.bin"), 1);
    EXPECT_TRUE(fs::exists(world.snapshot("model", "m.bin")));
}

// Both threads want the same file. The detector lock lets one of them fetch at a time, and the one
// that waited finds the file in the cache. A single HEAD request for the two calls proves it, and
// both still report completion.
TEST(LanguageDetector, TwoFetchesAtOnceDownloadOnce) {
    DetectorWorld world;
    std::expected<DownloadOutcome, std::string> a, b;
    std::thread first([&] {
        a = fetch_language_detector(*world.manager, ProgressTarget{std::nullopt, "language-detector", 0}, {});
    });
    std::thread second([&] {
        b = fetch_language_detector(*world.manager, ProgressTarget{std::nullopt, "language-detector", 0}, {});
    });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, DownloadOutcome::completed);
    EXPECT_EQ(*b, DownloadOutcome::completed);
    EXPECT_EQ(world.requests("hub", "HEAD").size(), 1u);
}

TEST(LanguageDetector, WaitingForTheLockCanBeCancelledAndACatalogWithoutOneFails) {
    DetectorWorld world;
    CancellationToken cancelled;
    cancelled.cancel();
    // The test holds the lock itself, so the fetch has to wait, and the token that is already
    // cancelled ends that wait at once. No second thread is needed.
    world.manager->language_detector_lock().acquire(CancellationToken{});
    auto waited = fetch_language_detector(*world.manager, ProgressTarget{}, cancelled);
    // Released before the assertions, because a failed ASSERT leaves the test early, and because
    // the later fetch uses a token nobody cancels and would otherwise wait forever.
    world.manager->language_detector_lock().release();
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, DownloadOutcome::cancelled);
    world.manager->download_config().language_detector = [] {
        return std::optional<catalog::LanguageDetectorSpec>();
    };
    // A catalog without a detector is reported as an error, whereas cancellation is an ordinary
    // outcome, so callers can tell the two apart.
    auto none = fetch_language_detector(*world.manager, ProgressTarget{}, CancellationToken{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "The catalog names no language detector");
}

} // namespace
} // namespace sonvera::models
