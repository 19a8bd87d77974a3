/*
 * Runs ModelManager against temporary folders and a fake app. A test first places files in the
 * models folder or the hub cache and sets up the app, then calls create(), because copying bundled
 * files, discovering models and choosing a selection all happen during construction. Results are
 * read from the manager's records, from the app's settings or from the disk. Building a second
 * manager on the same folders plays the part of a restart.
 */
#include "managers/model/model_manager.h"

#include "catalog/catalog_entries.h"
#include "model_test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using testing::FakeApp;
using testing::ModelSandbox;
using testing::write_file;

// The two ids name files of one repository but behave differently: the Q8_0 record is there even
// with nothing on disk, while the F16 record exists only once its file has been found.
const std::string tiny_id = "sonvera/moonshine-tiny-gguf/moonshine-tiny-Q8_0.gguf";
const std::string tiny_f16_id = "sonvera/moonshine-tiny-gguf/moonshine-tiny-F16.gguf";
const std::string canary_id = "sonvera/canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf";
// Forty characters, used as a commit name in the hub cache. The round brackets matter: with braces
// this would be a string of two characters.
const std::string zeros(40, '0');

class ModelManagerTest : public ::testing::Test {
protected:
    // The error text is read only when the check fails, which is the only time an expected holds
    // one. On failure the caller gets null.
    std::unique_ptr<ModelManager> create() {
        auto manager = ModelManager::create(app);
        EXPECT_TRUE(manager) << manager.error();
        return manager ? std::move(*manager) : nullptr;
    }
    // A missing id fails the test but still yields a blank record, so the checks that follow can
    // run.
    ModelInfo record(const ModelManager & manager, const std::string & id) {
        auto info = manager.get_model_info(id);
        EXPECT_TRUE(info) << id;
        return info.value_or(ModelInfo{});
    }

    // The sandbox must be declared before the app, whose initialiser reads its paths. It also
    // points HOME and HF_HOME into the temporary folder before a manager is built.
    ModelSandbox box;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(box.data, box.temp.path() / "app");
};

TEST_F(ModelManagerTest, FreshStart) {
    auto manager = create();
    EXPECT_TRUE(fs::is_directory(box.models));
    const auto models = manager->get_available_models();
    // Five built-in records plus one for each catalog entry; with empty folders, nothing else may
    // appear.
    EXPECT_EQ(models.size(), 5 + catalog::build_catalog_asr_entries().size());
    for (const ModelInfo & m : models)
        EXPECT_FALSE(m.is_downloaded) << m.id;
    EXPECT_EQ(models.front().id, "sonvera/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
    EXPECT_EQ(models[2].id, canary_id);
    EXPECT_TRUE(app->get_settings().selected_model.empty());
    // With no model to choose, construction must not write the settings at all.
    EXPECT_EQ(app->settings_saves, 0);
    EXPECT_FALSE(manager->get_model_info("unknown"));
    EXPECT_EQ(record(*manager, "small").name, "Whisper Small");
}

TEST_F(ModelManagerTest, ConstructionErrors) {
    app->data_dir_error = "no home";
    auto failed = ModelManager::create(app);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to get app data dir: no home");

    // Cleared so that the next failure can only come from the folder and not from this error.
    app->data_dir_error.reset();
    write_file(box.data, "a file where the folder should be");
    write_file(box.temp.path() / "app" / "resources" / "models" / "ggml-small.bin", "whisper");
    // "data/models" cannot be created below a file.
    EXPECT_FALSE(ModelManager::create(app));
}

TEST_F(ModelManagerTest, BundledModelIsCopiedOnce) {
    // The fixture gives the app temp/app as its resource folder, so this is where a bundled file
    // is looked up.
    write_file(box.temp.path() / "app" / "resources" / "models" / "ggml-small.bin", "whisper small");
    auto first = create();
    EXPECT_TRUE(record(*first, "small").is_downloaded);
    EXPECT_EQ(fs::file_size(box.models / "ggml-small.bin"), 13u);
    for (const auto & entry : fs::directory_iterator(box.models))
        EXPECT_EQ(entry.path().filename(), "ggml-small.bin"); // no temporary left behind

    write_file(box.models / "ggml-small.bin", "changed by the user");
    auto second = create();
    // The sizes tell the two contents apart: the bundled text has 13 bytes and the changed one 19.
    // A second copy would bring the size back to 13.
    EXPECT_EQ(fs::file_size(box.models / "ggml-small.bin"), 19u);
}

TEST_F(ModelManagerTest, DiscoversAtConstruction) {
    // A discovered file takes its name without the extension as its id, here "custom".
    write_file(box.models / "custom.bin");
    testing::write_hub_file(box.hub, "sonvera/moonshine-tiny-gguf", zeros, "moonshine-tiny-Q8_0.gguf");
    testing::write_hub_file(box.hub, "sonvera/moonshine-tiny-gguf", zeros, "moonshine-tiny-F16.gguf");
    auto manager = create();
    EXPECT_TRUE(record(*manager, "custom").is_custom);
    EXPECT_TRUE(record(*manager, tiny_id).is_downloaded);
    EXPECT_TRUE(record(*manager, tiny_f16_id).is_downloaded);
}

TEST_F(ModelManagerTest, DownloadStatus) {
    write_file(box.models / "custom.gguf");
    write_file(box.models / "gone.gguf");
    // The five bytes come back as partial_size 5, and a partial file alone does not make the model
    // downloaded.
    write_file(box.models / "canary-180m-flash-Q8_0.gguf.partial", "12345");
    testing::write_hub_file(box.hub, "sonvera/moonshine-tiny-gguf", zeros, "moonshine-tiny-F16.gguf");
    auto manager = create();
    ASSERT_TRUE(manager->get_model_info("gone"));

    const ModelInfo canary = record(*manager, canary_id);
    EXPECT_FALSE(canary.is_downloaded);
    EXPECT_EQ(canary.partial_size, 5u);

    // The files vanish behind the manager's back; its records change only when the status is
    // updated below.
    fs::remove(box.models / "gone.gguf");
    fs::remove(box.models / "custom.gguf");
    fs::remove_all(box.hub);
    {
        // The token map has its own mutex. The inner scope releases it before the manager is
        // called again.
        std::lock_guard lock(manager->download_cancel_tokens()->mutex);
        manager->download_cancel_tokens()->tokens["custom"] = CancellationToken{};
        manager->download_cancel_tokens()->tokens[canary_id] = CancellationToken{};
    }
    // Three records are marked as downloading but only two have a token. The token is what counts
    // as a running download, so the mark on "small" must be cleared.
    manager->with_registry([&](ModelMap & map) {
        map.at("custom").is_downloading = true;
        map.at(canary_id).is_downloading = true;
        map.at("small").is_downloading = true; // marked, but no download runs
        // A record without a file name never counts as downloaded.
        ModelInfo nameless;
        nameless.id = "nameless";
        nameless.source = UrlSource{"u", std::nullopt};
        nameless.is_downloaded = true;
        map.emplace("nameless", nameless);
    });
    manager->update_download_status();

    EXPECT_FALSE(manager->get_model_info("gone"));      // discovered, file gone
    EXPECT_FALSE(manager->get_model_info(tiny_f16_id)); // extra quantisation, file gone
    ASSERT_TRUE(manager->get_model_info("custom"));     // still being downloaded
    EXPECT_TRUE(record(*manager, "custom").is_downloading);
    EXPECT_TRUE(record(*manager, canary_id).is_downloading);
    EXPECT_FALSE(record(*manager, "small").is_downloading);
    EXPECT_FALSE(record(*manager, "nameless").is_downloaded);
    EXPECT_TRUE(manager->get_model_info(tiny_id)); // catalog records stay
}

TEST_F(ModelManagerTest, StaleSelectionIsCleared) {
    app->settings.selected_model = "vanished";
    app->settings.onboarding_completed = false;
    // A downloaded model is available, so the empty selection below is due to onboarding and not
    // to a lack of choice.
    write_file(box.models / "custom.gguf");
    // The returned manager is dropped at once; what matters is what construction did to the app's
    // settings.
    create();
    EXPECT_EQ(app->settings.selected_model, ""); // no automatic choice before onboarding
}

TEST_F(ModelManagerTest, RetiredSelectionStaysWhileItsFilesRemain) {
    app->settings.selected_model = "parakeet-tdt-0.6b-v3";
    app->settings.onboarding_completed = true;
    // An empty folder is enough for the retired model's files to count as present.
    fs::create_directories(box.models / "parakeet-tdt-0.6b-v3-int8");
    write_file(box.models / "custom.gguf");
    create();
    EXPECT_EQ(app->settings.selected_model, "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(app->settings_saves, 0);

    // With the folder gone the selection is stale, and as onboarding is done, the one downloaded
    // model takes its place.
    fs::remove_all(box.models / "parakeet-tdt-0.6b-v3-int8");
    create();
    EXPECT_EQ(app->settings.selected_model, "custom");
}

TEST_F(ModelManagerTest, AutoSelectionPrefersTheModelList) {
    app->settings.onboarding_completed = true;
    // "aaa" would win by name, but the canary file is featured in the model list and therefore
    // comes first.
    write_file(box.models / "aaa.gguf");
    write_file(box.models / "canary-180m-flash-Q8_0.gguf");
    write_file(box.models / "whisper-medium-q4_1.bin");
    create();
    EXPECT_EQ(app->settings.selected_model, canary_id);

    // A downloaded selection stays.
    app->settings.selected_model = "medium";
    create();
    EXPECT_EQ(app->settings.selected_model, "medium");
}

TEST_F(ModelManagerTest, NothingDownloadedNothingSelected) {
    app->settings.onboarding_completed = true;
    create();
    EXPECT_EQ(app->settings.selected_model, "");
}

TEST(RetiredModels, LegacyPathsInOrder) {
    testing::TempDir dir;
    const std::string_view paths[] = {"giga-am-v3-int8", "giga-am-v3.int8.onnx"};
    EXPECT_FALSE(retired_model_files_exist(dir.path(), paths));
    // Only the second path exists, so one match anywhere in the list is enough.
    write_file(dir.path() / "giga-am-v3.int8.onnx");
    EXPECT_TRUE(retired_model_files_exist(dir.path(), paths));
}

} // namespace
} // namespace sonvera::models
