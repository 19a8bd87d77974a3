// Deleting models: hub-cache links and the blobs no other snapshot needs, files in the models folder,
// discovered records, retired left-overs, and the rescan that finds files added later.
#include "managers/model/model_delete.h"
#include "managers/model/model_manager.h"
#include "model_test_support.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

namespace sonvera::models {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// These tests build a small hub cache and models folder on disk, delete through the manager or the
// free helper functions, and then check three things: the files left behind, the registry record
// and the events sent to the fake app. World sets up the folders and the manager, and the record
// given to it decides which paths a deletion looks at. Each scope creates its own World, so no
// files or events carry over. The last tests call the reference check and the rescan directly.
const std::string commit_a(40, 'a');
const std::string commit_b(40, 'b');

// The order of members matters: app is initialised from box.data, so box has to come first, and
// the manager, built last, is destroyed before the app and folders it works with. The models
// folder is created before the manager receives its path.
struct World {
    ModelSandbox box;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(box.data);
    std::unique_ptr<ModelManager> manager;
    explicit World(ModelMap models = {}) {
        fs::create_directories(box.models);
        manager = std::make_unique<ModelManager>(app, box.models, std::move(models));
    }
    fs::path repo() const { return box.hub / "models--org--model"; }
    // A blob with links from the given snapshots, the way the hub client lays them out.
    fs::path blob_with_links(const std::string & name, std::vector<std::string> commits) {
        const fs::path blob = repo() / "blobs" / name;
        write_file(blob, "weights");
        for (const std::string & c : commits) {
            const fs::path link = repo() / "snapshots" / c / "m.gguf";
            fs::create_directories(link.parent_path());
            // The target is relative to the snapshot folder, here ../../blobs/ plus the name, so
            // deletion has to resolve it from the link's own parent and not from the working
            // directory.
            fs::create_symlink(fs::relative(blob, link.parent_path()), link);
        }
        return blob;
    }
};

// The id is the repository plus the file name, and the file name matches the m.gguf links that
// blob_with_links creates. Without that match the deletion would find nothing in the cache.
ModelInfo hub_record(const std::string & revision) {
    ModelInfo m;
    m.id = "org/model/m.gguf";
    m.filename = "m.gguf";
    m.source = HuggingFaceSource{"org/model", revision};
    return m;
}

// The key is taken from the record's own id, so lookups by id and the stored record can't
// disagree.
ModelMap one(ModelInfo m) {
    ModelMap map;
    map.emplace(m.id, m);
    return map;
}

// The three scopes vary who else links to the blob: nobody, the same file name in a second
// snapshot, and a different file name in a second snapshot. Only the last keeps the blob.
TEST(DeleteModel, RemovesTheLinkAndItsBlobUnlessAnotherSnapshotNeedsIt) {
    {
        World world(one(hub_record(commit_a)));
        const fs::path blob = world.blob_with_links("blob1", {commit_a});
        ASSERT_TRUE(world.manager->delete_model("org/model/m.gguf"));
        EXPECT_FALSE(fs::exists(blob));
        // symlink_status looks at the link itself. Plain exists follows links, so it would also be
        // false for a link left dangling after its blob had gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(world.repo() / "snapshots" / commit_a / "m.gguf")));
        EXPECT_EQ(world.app->events.back().event, "model-deleted");
        EXPECT_EQ(world.app->events.back().payload, "\"org/model/m.gguf\"");
    }
    {
        World world(one(hub_record(commit_a)));
        const fs::path blob = world.blob_with_links("blob1", {commit_a, commit_b});
        ASSERT_TRUE(world.manager->delete_model("org/model/m.gguf"));
        // Both snapshots are candidates of this model: both links go, and with them the last user.
        EXPECT_FALSE(fs::exists(blob));
    }
    {
        World world(one(hub_record(commit_a)));
        const fs::path blob = world.blob_with_links("blob1", {commit_a});
        // Another file of the repository shares the blob.
        const fs::path other = world.repo() / "snapshots" / commit_b / "other.gguf";
        fs::create_directories(other.parent_path());
        fs::create_symlink(fs::relative(blob, other.parent_path()), other);
        ASSERT_TRUE(world.manager->delete_model("org/model/m.gguf"));
        EXPECT_TRUE(fs::exists(blob));
        // This check follows the link, so it proves that the other file can still be read through
        // to its blob.
        EXPECT_TRUE(fs::exists(other));
    }
}

TEST(DeleteModel, ABlobThatCannotBeRemovedFailsTheDeletion) {
    World world(one(hub_record(commit_a)));
    // A folder where the content file should be: no user, root included, removes it as a file.
    const fs::path blob = world.repo() / "blobs" / "blob1";
    fs::create_directories(blob);
    const fs::path link = world.repo() / "snapshots" / commit_a / "m.gguf";
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::relative(blob, link.parent_path()), link);

    auto deleted = world.manager->delete_model("org/model/m.gguf");
    ASSERT_FALSE(deleted);
    // The message names the resolved path, hence canonical here, since the temporary folder may
    // itself be reached through a link. Error 21 is EISDIR on Linux.
    EXPECT_EQ(deleted.error(), "couldn't remove " + fs::canonical(blob).string() + ": Is a directory (os error 21)");
    // The deletion stops there: the link still leads to the blob and no event claims success.
    EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
    // The whole list is searched because it may be empty, and back() on an empty vector is
    // undefined.
    EXPECT_TRUE(std::none_of(world.app->events.begin(), world.app->events.end(),
                             [](const auto & e) { return e.event == "model-deleted"; }));
}

// The link points to an absolute path beside the cache, so its target is not a blob that the hub
// client manages and must survive the deletion.
TEST(DeleteModel, ALinkOutsideTheBlobsFolderLosesOnlyTheLink) {
    World world(one(hub_record(commit_a)));
    const fs::path outside = world.box.temp.path() / "elsewhere" / "m.gguf";
    write_file(outside, "mine");
    const fs::path link = world.repo() / "snapshots" / commit_a / "m.gguf";
    fs::create_directories(link.parent_path());
    fs::create_symlink(outside, link);
    ASSERT_TRUE(world.manager->delete_model("org/model/m.gguf"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// The record claims a download, but no file is written. Deletion still succeeds and resets the
// flag, while the record stays in the list; an unknown id is an error instead.
TEST(DeleteModel, FilesAlreadyGoneStillClearTheRecord) {
    ModelInfo w;
    w.id = "w";
    w.filename = "w.bin";
    w.source = UrlSource{"https://example.invalid/w.bin", std::nullopt};
    w.is_downloaded = true;
    World world(one(w));
    ASSERT_TRUE(world.manager->delete_model("w"));
    EXPECT_FALSE(world.manager->get_model_info("w")->is_downloaded);
    EXPECT_EQ(world.app->events.back().event, "model-deleted");
    auto missing = world.manager->delete_model("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Model not found: nope");
}

TEST(DeleteModel, ACustomModelLeavesTheListWithItsFiles) {
    ModelInfo custom;
    custom.id = "mine";
    custom.filename = "mine.gguf";
    custom.is_custom = true;
    World world(one(custom));
    write_file(world.box.models / "mine.gguf");
    write_file(world.box.models / "mine.gguf.partial");
    ASSERT_TRUE(world.manager->delete_model("mine"));
    // Unlike a record with a download source, which stays listed as not downloaded, a custom one
    // has nothing to fetch it again from, so it is dropped.
    EXPECT_FALSE(world.manager->get_model_info("mine"));
    EXPECT_TRUE(fs::is_empty(world.box.models));
}

TEST(DeleteRetiredModel, RemovesTheLeftOversButNeverFollowsALinkToAFolder) {
    World world;
    const fs::path models = world.box.models;
    write_file(models / "moonshine-base" / "encoder.onnx");
    write_file(models / "moonshine-base.partial" / "x");
    write_file(models / "moonshine-base.extracting");
    ASSERT_TRUE(delete_retired_model_files(models, "moonshine-base"));
    EXPECT_TRUE(fs::is_empty(models));
    ASSERT_TRUE(delete_retired_model_files(models, "moonshine-base")); // nothing left: still fine

    const fs::path precious = world.box.temp.path() / "precious";
    write_file(precious / "keep.txt", "keep");
    // One link stands in for the model folder itself and another sits inside the partial folder,
    // so both the top-level removal and the recursive one are tested. The links must go while
    // keep.txt keeps its 4 bytes.
    fs::create_directory_symlink(precious, models / "moonshine-base");
    fs::create_directories(models / "moonshine-base.partial");
    fs::create_directory_symlink(precious, models / "moonshine-base.partial" / "inner");
    ASSERT_TRUE(delete_retired_model_files(models, "moonshine-base"));
    EXPECT_EQ(fs::file_size(precious / "keep.txt"), 4u);
    EXPECT_TRUE(fs::is_empty(models));

    // Ids outside the retired list are refused, so this helper can't be used to delete a current
    // model's files.
    auto refused = delete_retired_model_files(models, "small");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not a retired model: small");
}

TEST(BlobReferences, ResolveLinksAndSkipTheTargets) {
    World world;
    const fs::path blob = world.blob_with_links("b", {commit_a, commit_b});
    const fs::path snapshots = world.repo() / "snapshots";
    const fs::path canonical_blob = fs::canonical(blob);
    // With only the first snapshot's link skipped, the second one still counts as a user of the
    // blob. Skipping both leaves none.
    EXPECT_TRUE(*blob_referenced_elsewhere(snapshots, canonical_blob, {snapshots / commit_a / "m.gguf"}));
    EXPECT_FALSE(*blob_referenced_elsewhere(
        snapshots, canonical_blob, {snapshots / commit_a / "m.gguf", snapshots / commit_b / "m.gguf"}));
    // A link whose target doesn't exist can't be resolved. It must neither count as a reference
    // nor make the check fail.
    fs::create_symlink("../../blobs/gone", snapshots / commit_a / "dangling.gguf");
    EXPECT_FALSE(*blob_referenced_elsewhere(
        snapshots, canonical_blob, {snapshots / commit_a / "m.gguf", snapshots / commit_b / "m.gguf"}));
    // There is no dereference here: the result itself is empty, because a snapshots folder that
    // can't be read is a failure and not the answer "unreferenced".
    EXPECT_FALSE(blob_referenced_elsewhere(world.repo() / "none", canonical_blob, {}));
}

TEST(Rescan, RegistersFilesAddedLaterWithoutReplacingRecords) {
    World world;
    test_support::GgufWriter w;
    w.set_str("general.architecture", "moonshine");
    w.set_str("general.name", "My Model");
    ASSERT_TRUE(w.write((world.box.models / "my-model.gguf").string()));
    world.manager->rescan();
    // The id comes from the file name without its extension, not from the general.name written
    // into the file.
    auto found = world.manager->get_model_info("my-model");
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->is_custom);
    EXPECT_TRUE(found->is_downloaded);
    EXPECT_EQ(world.app->events.back().event, "models-updated");
    EXPECT_EQ(world.app->events.back().payload, "null");

    // A second pass adds nothing and keeps the record as it is.
    world.manager->with_registry([](ModelMap & m) { m["my-model"].description = "kept"; });
    world.manager->rescan();
    EXPECT_EQ(world.manager->get_model_info("my-model")->description, "kept");

    // While one runs, another is skipped at once.
    world.manager->rescan_in_progress()->store(true);
    const auto events = world.app->events.size();
    world.manager->rescan();
    EXPECT_EQ(world.app->events.size(), events);
}

} // namespace
} // namespace sonvera::models
