/*
 * Checks how the hub cache is located and searched: which root folders an environment yields, in
 * what order snapshot folders are tried and which file is returned. The lookup tests build small
 * cache trees in temporary folders and compare the results with exact paths, so the order of the
 * results is part of what they assert. Ref files, repository folder names and the catalog's
 * non-default files are checked directly, without a snapshot tree.
 */
#include "managers/model/hub_cache.h"

#include "model_test_support.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using testing::TempDir;
using testing::write_hub_file;
using testing::write_hub_ref;

constexpr std::string_view repo = "org/model";
const std::string pinned(40, 'a');
const std::string main_commit(40, 'b');
const std::string other_commit(40, 'c');

TEST(HubCacheRoots, FollowTheEnvironment) {
    const fs::path home = "/home/u";
    const fs::path home_cache = home / ".cache" / "huggingface" / "hub";
    struct Case {
        HubCacheEnvironment env;
        std::vector<fs::path> roots;
    };
    // Where both values are given and the portable flag is set, the first value's root precedes
    // the start value's. With no start value, the home cache takes the second place. Two equal
    // values give one root, not the same folder twice, and with neither a value nor a home folder
    // the list is empty.
    const Case cases[] = {
        {{"/hf", std::nullopt, false, home}, {"/hf/hub"}},
        {{"/hf", "/elsewhere", false, home}, {"/hf/hub"}}, // the start value counts only when portable
        {{std::nullopt, std::nullopt, false, home}, {home_cache}},
        {{"/portable/hf", "/hf", true, home}, {"/portable/hf/hub", "/hf/hub"}},
        {{"/portable/hf", std::nullopt, true, home}, {"/portable/hf/hub", home_cache}},
        {{"/hf", "/hf", true, home}, {"/hf/hub"}},
        {{std::nullopt, std::nullopt, false, std::nullopt}, {}},
    };
    for (const Case & c : cases)
        EXPECT_EQ(hub_cache_roots(c.env), c.roots);
}

// Both calls pass the same arguments and only the process environment changes between them, so the
// second result shows that the variables are read at each call.
TEST(HubCacheRoots, ReadHfHomeNow) {
    TempDir dir;
    testing::ScopedEnv hf("HF_HOME", (dir.path() / "hf").string());
    testing::ScopedEnv home("HOME", (dir.path() / "home").string());
    EXPECT_EQ(hub_cache_roots(current_hub_cache_environment(std::nullopt, false)),
              std::vector<fs::path>{dir.path() / "hf" / "hub"});
    testing::ScopedEnv empty("HF_HOME", "");
    EXPECT_EQ(hub_cache_roots(current_hub_cache_environment(std::nullopt, false)),
              std::vector<fs::path>{dir.path() / "home" / ".cache" / "huggingface" / "hub"});
}

TEST(HubCacheLookup, PinnedThenMainThenOthers) {
    TempDir dir;
    const fs::path root = dir.path();
    // Written in the reverse of the expected order, so the order of creation cannot produce the
    // expected list by accident.
    write_hub_file(root, repo, other_commit, "m.gguf", "other");
    write_hub_file(root, repo, main_commit, "m.gguf", "main");
    write_hub_file(root, repo, pinned, "m.gguf", "pinned");
    write_hub_ref(root, repo, "main", main_commit);
    const std::vector<fs::path> roots = {root};
    const fs::path snapshots = root / "models--org--model" / "snapshots";

    EXPECT_EQ(hub_snapshot_dirs(roots, repo, pinned),
              (std::vector<fs::path>{snapshots / pinned, snapshots / main_commit, snapshots / other_commit}));
    // A branch name resolved through its ref file.
    write_hub_ref(root, repo, "release", "  " + pinned + "\n");
    // The ref's blanks and newline must be trimmed. Otherwise the text would name no snapshot
    // folder and the lookup would end at main_commit's file.
    EXPECT_EQ(first_existing_file(roots, repo, "release", "m.gguf"), snapshots / pinned / "m.gguf");
    // An unknown revision falls to main, then to the others.
    EXPECT_EQ(first_existing_file(roots, repo, "deadbeef", "m.gguf"), snapshots / main_commit / "m.gguf");
    EXPECT_FALSE(first_existing_file(roots, repo, pinned, "absent.gguf"));
    EXPECT_FALSE(first_existing_file(roots, "org/other", pinned, "m.gguf"));
}

TEST(HubCacheLookup, WithoutRefsTheRevisionFolderComesFirst) {
    TempDir dir;
    write_hub_file(dir.path(), repo, other_commit, "m.gguf");
    write_hub_file(dir.path(), repo, pinned, "m.gguf");
    const std::vector<fs::path> roots = {dir.path()};
    // other_commit sorts after pinned, so taking the folders by name would return the wrong file
    // here. The requested revision has to be what puts it first.
    EXPECT_EQ(first_existing_file(roots, repo, other_commit, "m.gguf"),
              dir.path() / "models--org--model" / "snapshots" / other_commit / "m.gguf");
}

TEST(HubCacheLookup, DanglingLinksAndLinkedSnapshots) {
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path pinned_link = write_hub_file(root, repo, pinned, "m.gguf");
    write_hub_file(root, repo, other_commit, "m.gguf");
    // Deletes the link's target and leaves the link. read_symlink returns the target as stored,
    // and a relative one counts from the link's own folder, not from the working directory, so it
    // is joined to that folder first.
    fs::remove(fs::read_symlink(pinned_link).is_absolute()
                   ? fs::read_symlink(pinned_link)
                   : pinned_link.parent_path() / fs::read_symlink(pinned_link));
    const std::vector<fs::path> roots = {root};
    const fs::path snapshots = root / "models--org--model" / "snapshots";
    // The dangling link is a candidate (deletion removes it) but not a file.
    EXPECT_EQ(hub_cache_candidates(roots, repo, pinned, "m.gguf"),
              (std::vector<fs::path>{pinned_link, snapshots / other_commit / "m.gguf"}));
    EXPECT_EQ(first_existing_file(roots, repo, pinned, "m.gguf"), snapshots / other_commit / "m.gguf");

    // A snapshot folder that is a link to some other folder is not walked.
    TempDir outside;
    testing::write_file(outside.path() / "x.gguf");
    fs::create_directory_symlink(outside.path(), snapshots / "linked");
    for (const fs::path & p : hub_snapshot_dirs(roots, repo, "linked"))
        EXPECT_NE(p.filename(), "linked");
    // x.gguf exists and could be reached through the link, so an empty result means that the
    // linked folder was not entered.
    EXPECT_FALSE(first_existing_file(roots, repo, "linked", "x.gguf"));
}

TEST(HubCacheLookup, PortableSecondRoot) {
    TempDir dir;
    const fs::path first = dir.path() / "portable" / "hub";
    const fs::path second = dir.path() / "user" / "hub";
    fs::create_directories(first);
    write_hub_file(second, repo, pinned, "m.gguf");
    write_hub_file(second, repo, other_commit, "only-other.gguf");
    write_hub_file(first, repo, other_commit, "only-other.gguf");
    const std::vector<fs::path> roots = {first, second};
    // The first root holds the repository but not this file, and that must not end the search
    // before the second root is tried.
    EXPECT_EQ(first_existing_file(roots, repo, pinned, "m.gguf"),
              second / "models--org--model" / "snapshots" / pinned / "m.gguf");
    // Same rank: the first root wins.
    EXPECT_EQ(first_existing_file(roots, repo, pinned, "only-other.gguf"),
              first / "models--org--model" / "snapshots" / other_commit / "only-other.gguf");
}

TEST(HubCacheLookup, RefsAreSmallTexts) {
    TempDir dir;
    testing::write_file(dir.path() / "main", " \t" + main_commit + "\r\n");
    // These two bytes are not valid UTF-8.
    testing::write_file(dir.path() / "bad", "\xff\xfe");
    testing::write_file(dir.path() / "huge", std::string(10000, 'a'));
    EXPECT_EQ(read_hub_ref(dir.path(), "main"), main_commit);
    EXPECT_FALSE(read_hub_ref(dir.path(), "bad"));
    EXPECT_FALSE(read_hub_ref(dir.path(), "huge"));
    EXPECT_FALSE(read_hub_ref(dir.path(), "absent"));
    EXPECT_EQ(hub_repo_folder_name("org/name"), "models--org--name");
}

TEST(HubCacheLookup, NonDefaultCatalogFiles) {
    // Repository and file name must both match: the F16 name is true in its own repository and
    // false in other/repo. An unlisted name is false as well, so false does not mean that the file
    // is the default.
    EXPECT_FALSE(is_non_default_catalog_file("sonvera/moonshine-tiny-gguf", "moonshine-tiny-Q8_0.gguf"));
    EXPECT_TRUE(is_non_default_catalog_file("sonvera/moonshine-tiny-gguf", "moonshine-tiny-F16.gguf"));
    EXPECT_FALSE(is_non_default_catalog_file("sonvera/moonshine-tiny-gguf", "unlisted.gguf"));
    EXPECT_FALSE(is_non_default_catalog_file("other/repo", "moonshine-tiny-F16.gguf"));
}

} // namespace
} // namespace sonvera::models
