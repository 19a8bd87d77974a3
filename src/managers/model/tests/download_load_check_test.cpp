// A downloaded speech model is loaded by the application's own worker before it is offered: bytes whose
// header reads but whose model does not load are removed and the download fails with the library's
// reason; a trained model that loads is kept.
#include "engine_supervisor/model_check.h"
#include "maker_fixture.h"
#include "managers/model/hub_download.h"
#include "managers/model/model_downloads.h"
#include "support/gguf_writer.h"

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

const fs::path trained_model = fs::path(SONVERA_MODEL_CACHE) / "moonshine-tiny-Q8_0.gguf";

engine_supervisor::EngineConfig application_worker() {
    engine_supervisor::EngineConfig config;
    config.launch.program = SONVERA_EXECUTABLE;
    config.identity = engine_supervisor::identify_executable(SONVERA_EXECUTABLE).value();
    return config;
}

HubFileRequest speech_model_request() {
    HubFileRequest r;
    r.target = ProgressTarget{std::nullopt, "org/model/m.gguf", 0};
    r.label = "org/model/m.gguf";
    r.repository = "org/model";
    r.revision = "main";
    r.filename = "m.gguf";
    r.size_limit = 64ull << 20;
    r.speech_model = true;
    return r;
}

fs::path snapshot_of(const DownloadWorld & world) {
    return world.box.hub / "models--org--model" / "snapshots" / hub_commit / "m.gguf";
}

TEST(DownloadLoadCheck, AFileWhoseModelDoesNotLoadIsRemovedAndTheDownloadFailsWithTheReason) {
    // A readable header naming a family, and none of the family's tensors.
    TempDir source;
    test_support::GgufWriter w;
    w.set_str("general.architecture", "moonshine");
    ASSERT_TRUE(w.write((source.path() / "m.gguf").string()));
    DownloadWorld world(
        hub_scenario({{"org/model/m.gguf", {{"path", (source.path() / "m.gguf").string()}}}}));
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto outcome = download_file(*world.manager, speech_model_request(), CancellationToken{});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().find("The downloaded file for org/model/m.gguf does not load: "),
              std::string::npos)
        << outcome.error();
    EXPECT_NE(outcome.error().find("(status "), std::string::npos) << outcome.error();
    EXPECT_FALSE(fs::exists(snapshot_of(world)));
    EXPECT_EQ(world.logs.count("does not load; removing it"), 1);
}

TEST(DownloadLoadCheck, ADirectModelThatDoesNotLoadIsRemovedAndStaysNotDownloaded) {
    constexpr std::uint64_t size = 120'000;
    DownloadWorld world(json{{"direct", {{"w.bin", {{"size", size}, {"seed", 9}}}}}});
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    world.manager->with_registry([&](ModelMap & m) {
        ModelInfo record;
        record.id = "w";
        record.name = "w";
        record.filename = "w.bin";
        // The bytes match their digest: only loading them shows they are no model.
        record.source =
            UrlSource{world.hub.files_url() + "/direct/w.bin", sha256_of(FakeHub::content(size, 9))};
        m.emplace("w", record);
    });
    auto failed = run_model_download(*world.manager, "w");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("The downloaded file for w does not load: "))
        << failed.error().message;
    EXPECT_NE(failed.error().message.find("(status 4)"), std::string::npos) << failed.error().message;
    EXPECT_FALSE(fs::exists(world.box.models / "w.bin"));
    EXPECT_FALSE(fs::exists(world.box.models / "w.bin.partial"));
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloaded);
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloading);
}

TEST(DownloadLoadCheck, ATrainedModelThatLoadsIsKept) {
    ASSERT_TRUE(fs::exists(trained_model)) << trained_model << " is missing; run scripts/fetch-models";
    DownloadWorld world(hub_scenario({{"org/model/m.gguf", {{"path", trained_model.string()}}}}));
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto outcome = download_file(*world.manager, speech_model_request(), CancellationToken{});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(fs::file_size(snapshot_of(world)), fs::file_size(trained_model));
}

TEST(DownloadLoadCheck, AModelConvertedFromItsMakersCheckpointIsLoadedByTheWorkerBeforeItTakesItsName) {
    DownloadWorld world(maker_repo());
    world.manager->download_config().check_loads = engine_supervisor::model_load_check(application_worker());
    auto built = build_from_maker(*world.manager, whisper_build("Q8_0"), CancellationToken{});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, DownloadOutcome::completed);
    EXPECT_TRUE(fs::exists(world.box.models / "whisper-t-Q8_0.gguf"));
    EXPECT_EQ(world.app->count("model-verification-started"), 1);
    EXPECT_EQ(world.app->count("model-verification-completed"), 1);
}

} // namespace
} // namespace sonvera::models
