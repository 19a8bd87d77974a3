// The five built-in Whisper records, downloaded as the application downloads them: each made from the
// checkpoint its catalog model names as the maker's, fetched from a scripted hub and checked against the
// hub's digests, converted under the record's own file name and loaded by the application's worker. The
// hub serves trained Whisper base in its maker's layout, as set-up writes it. An older download under the
// record's name stays the model's file.
#include "application_worker.h"
#include "maker_fixture.h"
#include "managers/model/builtin_models.h"
#include "managers/model/model_downloads.h"

#include <set>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

const fs::path trained_checkpoint = fs::path(SONVERA_MODEL_CACHE).parent_path() / "hf" / "whisper-base";

ModelMap builtin_registry() {
    ModelMap map;
    for (ModelInfo & m : builtin_whisper_models())
        map.emplace(m.id, std::move(m));
    return map;
}

// The trained weights are large for the scripted hub, which copies a file's bytes for each request: its
// pauses on a busy machine are no stall.
std::unique_ptr<DownloadWorld> trained_world(const json & scenario) {
    auto world = std::make_unique<DownloadWorld>(scenario, builtin_registry());
    world->manager->download_config().hub_stall_limit = std::chrono::minutes(2);
    world->manager->download_config().transfer.stall_limit = std::chrono::minutes(2);
    return world;
}

std::set<ggml_type> tensor_types(const fs::path & path) {
    gguf_init_params params{true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path.c_str(), params);
    std::set<ggml_type> types;
    if (ctx == nullptr)
        return types;
    for (std::int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i)
        types.insert(gguf_get_tensor_type(ctx, i));
    gguf_free(ctx);
    return types;
}

bool quantised(const std::set<ggml_type> & types) {
    return std::ranges::any_of(types, [](ggml_type t) { return t != GGML_TYPE_F32 && t != GGML_TYPE_F16; });
}

struct Road {
    const char * id;
    const char * repository;
    const char * filename;
    bool quantised;
};
const Road roads[] = {
    {"small", "openai/whisper-small", "ggml-small.bin", false},
    {"medium", "openai/whisper-medium", "whisper-medium-q4_1.bin", true},
    {"turbo", "openai/whisper-large-v3-turbo", "ggml-large-v3-turbo.bin", false},
    {"large", "openai/whisper-large-v3", "ggml-large-v3-q5_0.bin", true},
};

json served_makers() {
    json repos = json::object();
    for (const Road & road : roads)
        repos.update(maker_repo_of(road.repository, trained_checkpoint, maker_files)["repos"]);
    return json{{"repos", repos}};
}

TEST(BuiltinWhisperDownload, EachRecordIsMadeFromItsMakersCheckpointUnderItsOwnFileName) {
    ASSERT_TRUE(fs::exists(trained_checkpoint / "model.safetensors")) << "scripts/setup writes it";
    auto owned = trained_world(served_makers());
    DownloadWorld & world = *owned;
    const ModelLoadCheck check_loads = engine_supervisor::model_load_check(application_worker());
    world.manager->download_config().check_loads = check_loads;
    // What the old host's download left behind cannot be resumed into a conversion.
    write_file(world.box.models / "ggml-small.bin.partial", "old host bytes");
    std::set<fs::path> expected_files;
    for (const Road & road : roads) {
        SCOPED_TRACE(road.id);
        const int verified = world.app->count("model-verification-completed");
        auto downloaded = run_model_download(*world.manager, road.id);
        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(world.app->count("model-verification-completed"), verified + 1);

        const fs::path file = world.box.models / road.filename;
        EXPECT_EQ(gguf_string(file, "general.architecture"), "whisper");
        EXPECT_EQ(quantised(tensor_types(file)), road.quantised);
        expected_files.insert(road.filename);
        const auto folder = models_folder(world);
        EXPECT_EQ(std::set<fs::path>(folder.begin(), folder.end()), expected_files);

        const std::optional<ModelInfo> record = world.manager->get_model_info(road.id);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->is_downloaded);
        EXPECT_FALSE(record->is_downloading);
        EXPECT_EQ(record->partial_size, 0u);
        EXPECT_FALSE(download_running(*world.manager, road.id));
        EXPECT_EQ(world.manager->get_model_path(road.id), file);
        EXPECT_EQ(unusable_model_reason(*world.manager, road.id, check_loads), std::nullopt);

        bool asked = false;
        for (const json & request : world.hub.log())
            asked = asked || request["path"].get<std::string>().find(std::string("/") + road.repository +
                                                                     "/resolve/main/model.safetensors") !=
                                 std::string::npos;
        EXPECT_TRUE(asked) << "the maker's weights are asked for";
    }
    for (const json & request : world.hub.log())
        EXPECT_FALSE(request["path"].get<std::string>().starts_with("/direct/"))
            << "nothing from the old host";
}

TEST(BuiltinWhisperDownload, WeightsThatDoNotMatchTheHubsDigestLeaveNoFile) {
    ASSERT_TRUE(fs::exists(trained_checkpoint / "model.safetensors")) << "scripts/setup writes it";
    json served = maker_repo_of("openai/whisper-small", trained_checkpoint, maker_files,
                                {{"model.safetensors", {{"corrupt", true}}}});
    auto owned = trained_world(served);
    DownloadWorld & world = *owned;
    auto failed = run_model_download(*world.manager, "small");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("does not match its SHA-256"), std::string::npos)
        << failed.error().message;
    EXPECT_TRUE(models_folder(world).empty());
    const std::optional<ModelInfo> record = world.manager->get_model_info("small");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->is_downloaded);
    EXPECT_FALSE(record->is_downloading);
    EXPECT_FALSE(download_running(*world.manager, "small"));
}

// The catalog does not know which files Breeze ASR's maker publishes: nothing is fetched.
TEST(BuiltinWhisperDownload, ARecordWhoseMakerFilesAreUnknownSaysWhyAtOnce) {
    DownloadWorld world(hub_scenario(json::object()), builtin_registry());
    ASSERT_EQ(world.manager->get_model_info("breeze-asr")->download_unavailable, "files-unknown");
    auto refused = run_model_download(*world.manager, "breeze-asr");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Breeze ASR cannot be downloaded: which files its maker publishes is not known");
    EXPECT_TRUE(world.hub.log().empty());
    EXPECT_FALSE(download_running(*world.manager, "breeze-asr"));
}

// A file of the older format, as the old host served it, stays the model: it loads and nothing is fetched.
TEST(BuiltinWhisperDownload, AnOlderDownloadUnderTheRecordsNameIsKept) {
    const fs::path legacy = fs::path(SONVERA_MODEL_CACHE) / "whisper-tiny.en-F16.bin";
    ASSERT_TRUE(fs::exists(legacy)) << "set-up keeps a Whisper file of the older format (scripts/setup)";
    DownloadWorld world(served_makers(), builtin_registry());
    const ModelLoadCheck check_loads = engine_supervisor::model_load_check(application_worker());
    fs::copy_file(legacy, world.box.models / "ggml-small.bin");
    world.manager->update_download_status();
    ASSERT_TRUE(world.manager->get_model_info("small")->is_downloaded);

    ASSERT_TRUE(run_model_download(*world.manager, "small"));
    EXPECT_TRUE(world.hub.log().empty());
    EXPECT_EQ(read_file(world.box.models / "ggml-small.bin"), read_file(legacy));
    EXPECT_TRUE(world.manager->get_model_info("small")->is_downloaded);
    EXPECT_EQ(unusable_model_reason(*world.manager, "small", check_loads), std::nullopt);
}

} // namespace
} // namespace sonvera::models
