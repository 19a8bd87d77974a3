/*
 * Tests how a model id is turned into a file path, and what a failed lookup changes. The fixture
 * builds a manager on empty folders before each test, so files written later are not yet known to
 * it; tests either set the record's flags by hand or build a new manager. Lookups check the
 * record's state first and then the disk, with the hub cache ahead of the models folder. When a
 * file has vanished, the lookup itself corrects the registry, so the order of calls within a test
 * matters.
 */
#include "managers/model/model_manager.h"

#include "model_test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using testing::FakeApp;
using testing::ModelSandbox;
using testing::write_file;

const std::string tiny_repository = "sonvera/moonshine-tiny-gguf";
const std::string tiny_model_id = tiny_repository + "/moonshine-tiny-Q8_0.gguf";
const std::string tiny_f16_model_id = tiny_repository + "/moonshine-tiny-F16.gguf";
const std::string zero_commit(40, '0');

class ModelPaths : public ::testing::Test {
protected:
    // This is done here and not in a constructor because the ASSERT macros return from the
    // function they are in.
    void SetUp() override {
        auto created = ModelManager::create(app);
        ASSERT_TRUE(created) << created.error();
        manager = std::move(*created);
    }
    // Both flags are written on each call, so leaving out the last argument clears the downloading
    // mark. An unknown id throws and adds no record.
    void set(const std::string & id, bool downloaded, bool downloading = false) {
        manager->with_registry([&](ModelMap & map) {
            map.at(id).is_downloaded = downloaded;
            map.at(id).is_downloading = downloading;
        });
    }
    // An unexpected success also comes back as text, so the failed comparison shows which path was
    // found.
    std::string error_of(const std::string & id) {
        auto path = manager->get_model_path(id);
        return path ? "no error: " + path->string() : path.error();
    }

    ModelSandbox box;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(box.data);
    std::unique_ptr<ModelManager> manager;
};

TEST_F(ModelPaths, RecordStates) {
    EXPECT_EQ(error_of("nope"), "Model not found: nope");
    EXPECT_EQ(error_of("small"), "Model not available: small");
    set("small", true, true);
    // Both flags are set, and the running download takes precedence.
    EXPECT_EQ(error_of("small"), "Model is currently downloading: small");
    EXPECT_TRUE(app->events.empty());
}

TEST_F(ModelPaths, HubModels) {
    // This is the path of the link in the snapshot, not of the blob behind it, and the lookup must
    // return it in that form.
    const fs::path cached =
        testing::write_hub_file(box.hub, tiny_repository, zero_commit, "moonshine-tiny-Q8_0.gguf");
    write_file(box.models / "moonshine-tiny-Q8_0.gguf");
    set(tiny_model_id, true);
    EXPECT_EQ(manager->get_model_path(tiny_model_id), cached); // the hub cache first

    fs::remove_all(box.hub);
    // For a hub model, a leftover partial beside the complete file is deleted and the complete
    // file is used.
    write_file(box.models / "moonshine-tiny-Q8_0.gguf.partial");
    EXPECT_EQ(manager->get_model_path(tiny_model_id), box.models / "moonshine-tiny-Q8_0.gguf");
    EXPECT_FALSE(fs::exists(box.models / "moonshine-tiny-Q8_0.gguf.partial"));

    fs::remove(box.models / "moonshine-tiny-Q8_0.gguf");
    // The first failed lookup clears the downloaded flag and emits one event. The same call
    // further down is therefore turned away by the record's state and gives the other message.
    EXPECT_EQ(error_of(tiny_model_id),
              "Complete model file not found in HF cache or models dir: " + tiny_model_id);
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].event, "models-updated");
    EXPECT_EQ(app->events[0].payload, "null");
    EXPECT_EQ(error_of(tiny_model_id), "Model not available: " + tiny_model_id);
}

TEST_F(ModelPaths, VanishedExtraQuantisationIsRemoved) {
    // The manager from SetUp has no record for this file, so a new one must be built after the
    // file is in place.
    testing::write_hub_file(box.hub, tiny_repository, zero_commit, "moonshine-tiny-F16.gguf");
    auto created = ModelManager::create(app);
    ASSERT_TRUE(created);
    manager = std::move(*created);
    ASSERT_TRUE(manager->get_model_info(tiny_f16_model_id));
    fs::remove_all(box.hub);
    EXPECT_EQ(error_of(tiny_f16_model_id),
              "Complete model file not found in HF cache or models dir: " + tiny_f16_model_id);
    EXPECT_FALSE(manager->get_model_info(tiny_f16_model_id));
}

TEST_F(ModelPaths, DirectAndLocalModels) {
    write_file(box.models / "ggml-small.bin");
    set("small", true);
    EXPECT_EQ(manager->get_model_path("small"), box.models / "ggml-small.bin");

    // Here a partial file means the model is incomplete, unlike the hub case: the lookup fails,
    // both files stay and no event goes out.
    write_file(box.models / "ggml-small.bin.partial");
    EXPECT_EQ(error_of("small"), "Model file is incomplete: small");
    EXPECT_TRUE(fs::exists(box.models / "ggml-small.bin.partial"));
    EXPECT_TRUE(fs::exists(box.models / "ggml-small.bin"));
    EXPECT_TRUE(app->events.empty());

    fs::remove(box.models / "ggml-small.bin.partial");
    fs::remove(box.models / "ggml-small.bin");
    fs::create_directory(box.models / "ggml-small.bin"); // a folder is no model file
    EXPECT_EQ(error_of("small"), "Complete model file not found: small");
    // The next line dereferences the result, so a missing record must stop the test here.
    ASSERT_TRUE(manager->get_model_info("small")); // a built-in record stays, marked missing
    EXPECT_FALSE(manager->get_model_info("small")->is_downloaded);

    write_file(box.models / "mine.gguf");
    auto created = ModelManager::create(app);
    ASSERT_TRUE(created);
    manager = std::move(*created);
    EXPECT_EQ(manager->get_model_path("mine"), box.models / "mine.gguf");
    fs::remove(box.models / "mine.gguf");
    EXPECT_EQ(error_of("mine"), "Complete model file not found: mine");
    EXPECT_FALSE(manager->get_model_info("mine")); // a custom record goes
}

} // namespace
} // namespace sonvera::models

#include "managers/model/language_detector_path.h"

namespace sonvera::models {
namespace {

// Reuses the fixture from above, since the unnamed namespaces of one source file are the same
// namespace.
TEST_F(ModelPaths, LanguageDetectorPath) {
    const std::string file = "lang-id-voxlingua107-ecapa-F16.gguf";
    EXPECT_FALSE(language_detector_path(*manager));
    std::filesystem::create_directories(box.models / file); // a folder does not count
    EXPECT_FALSE(language_detector_path(*manager));
    std::filesystem::remove(box.models / file);
    write_file(box.models / file);
    // The same manager finds the file as soon as it exists, so the detector is looked up on disk
    // at each call and not remembered from construction.
    EXPECT_EQ(language_detector_path(*manager), box.models / file);
    const auto cached =
        testing::write_hub_file(box.hub, "sonvera/lang-id-voxlingua107-ecapa-gguf", zero_commit, file);
    // Both copies exist now, and the one in the hub cache wins.
    EXPECT_EQ(language_detector_path(*manager), cached);
}

} // namespace
} // namespace sonvera::models
