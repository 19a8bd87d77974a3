/*
 * Checks how model records get from disk into a ModelMap: discover_custom_models reads a flat
 * models folder, scan_hf_cache walks hub cache roots, and title_case_model_name turns file stems
 * into display names. Each test lays out files in a TempDir, some with a real GGUF header and some
 * with plain bytes, runs one of these on a map and compares the ids and fields that come out. What
 * the map holds beforehand matters, since existing records must survive and must keep their own
 * files from being added again.
 */
#include "managers/model/discovery.h"

#include "managers/model/builtin_models.h"
#include "model_test_support.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using testing::TempDir;
using testing::write_file;

// Also the prefix of map ids: a catalog record is keyed by repository, slash and file name, as in
// sonvera/moonshine-tiny-gguf/moonshine-tiny-F16.gguf.
constexpr std::string_view tiny_repo = "sonvera/moonshine-tiny-gguf";

// Writes a GGUF with metadata and no tensors. An empty name or language list leaves its key out,
// so a caller can test the fallback for a missing key, while the streaming flag is written either
// way. ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but the
// caller goes on.
void write_gguf(const fs::path & path, const std::string & architecture, const std::string & name = "",
                std::vector<std::string> languages = {}, bool streaming = false) {
    test_support::GgufWriter w;
    w.set_str("general.architecture", architecture);
    if (!name.empty())
        w.set_str("general.name", name);
    if (!languages.empty())
        w.set_strings("general.languages", languages);
    w.set_bool("stt.capability.streaming", streaming);
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(w.write(path.string()));
}

ModelMap builtin_map() {
    ModelMap map;
    for (ModelInfo & m : builtin_whisper_models())
        map.emplace(m.id, m);
    return map;
}

TEST(TitleCase, Names) {
    // A run of separators gives one space and a leading one gives none. Only the first character
    // of a word is raised, so 3b keeps its small b, and accented first letters are raised as well.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"whisper-large_v3", "Whisper Large V3"},
        {"my--model", "My Model"},
        {"_lead", "Lead"},
        {"3b-model", "3b Model"},
        {"été-ñandú", "Été Ñandú"},
        {"", ""},
    };
    for (const auto & [stem, name] : cases)
        EXPECT_EQ(title_case_model_name(stem), name);
}

TEST(DiscoverCustomModels, ModelsFolderFiles) {
    TempDir dir;
    const fs::path models = dir.path();
    // Shares the stem "model" with the .bin file below, so both compete for one id and only one
    // record may come out.
    write_file(models / "model.gguf", "not a gguf");
    write_file(models / "model.bin");
    write_file(models / "ggml-small.bin");
    write_file(models / "moonshine-tiny-Q8_0.gguf"); // the catalog default: its record names it already
    // The 3 MiB of content make the file's own size differ from the 52 MB expected below, so the
    // two sources of size_mb can be told apart.
    write_file(models / "moonshine-tiny-F16.gguf", std::string(3 << 20, 'w'));
    write_file(models / "lang-id-voxlingua107-ecapa-F16.gguf");
    // A leading dot, a foreign extension, an upper-case extension and a name made only of a dot
    // and a suffix each keep a file out.
    for (const char * ignored : {".hidden.gguf", "x.txt", "a.GGUF", ".bin"})
        write_file(models / ignored);
    // A folder with a matching extension must not count as a model file.
    fs::create_directory(models / "folder.gguf");
    // The padded name must come out trimmed, and the two Chinese tags must fold into a single zh,
    // leaving en and zh.
    write_gguf(models / "whisper-large_v3.gguf", "whisper", "  Tuned Whisper ", {"en", "zh-Hans", "zh-Hant"},
               true);
    // A link to a model is a record of its own, with its id taken from the link's name. The
    // relative target resolves against the models folder, and a link whose target is absent adds
    // nothing.
    fs::create_symlink("whisper-large_v3.gguf", models / "linked.gguf");
    fs::create_symlink("missing.gguf", models / "dangling.gguf");

    ModelMap map = builtin_map();
    ModelInfo catalog_default;
    catalog_default.id = std::string(tiny_repo) + "/moonshine-tiny-Q8_0.gguf";
    catalog_default.filename = "moonshine-tiny-Q8_0.gguf";
    map.emplace(catalog_default.id, catalog_default);
    const std::size_t before = map.size();

    ASSERT_TRUE(discover_custom_models(models, map));
    std::vector<std::string> added;
    // The F16 file is picked by name because it counts as a catalog quantisation and has is_custom
    // false. The expected list is in id order, which is how the map is walked.
    for (const auto & [id, m] : map)
        if (m.is_custom || m.filename == "moonshine-tiny-F16.gguf")
            added.push_back(id);
    EXPECT_EQ(added, (std::vector<std::string>{"linked", "model",
                                               std::string(tiny_repo) + "/moonshine-tiny-F16.gguf",
                                               "whisper-large_v3"}));
    // Catches additions that the filter above would not show, such as a second record for
    // ggml-small.bin or one for the language detector file.
    EXPECT_EQ(map.size(), before + 4);

    const ModelInfo & quant = map.at(std::string(tiny_repo) + "/moonshine-tiny-F16.gguf");
    EXPECT_EQ(quant.name, "Moonshine Tiny (F16)");
    EXPECT_TRUE(quant.is_downloaded);
    EXPECT_FALSE(quant.is_custom);
    EXPECT_EQ(quant.size_mb, 52u); // the catalog's size, not the file's

    const ModelInfo & model = map.at("model");
    // Either file may win the shared id, so the test does not depend on the order in which the
    // folder is listed.
    EXPECT_TRUE(model.filename == "model.gguf" || model.filename == "model.bin");
    EXPECT_EQ(model.name, "Model");
    EXPECT_TRUE(model.supported_languages.empty());

    const ModelInfo & tuned = map.at("whisper-large_v3");
    EXPECT_EQ(tuned.name, "Tuned Whisper");
    EXPECT_EQ(tuned.description, "Not officially supported");
    EXPECT_EQ(tuned.source, ModelSource(LocalSource{}));
    EXPECT_EQ(tuned.supported_languages, (std::vector<std::string>{"en", "zh"}));
    EXPECT_TRUE(tuned.supports_language_selection);
    EXPECT_TRUE(tuned.supports_streaming);
    // write_gguf sets no translation key, so a missing flag has to read as false.
    EXPECT_FALSE(tuned.supports_translation);
    EXPECT_TRUE(tuned.is_downloaded);
    EXPECT_EQ(tuned.accuracy_score, 0.0f);
}

TEST(DiscoverCustomModels, FilesThatTranscribeNothingAreNotOffered) {
    TempDir dir;
    const fs::path models = dir.path();
    // The catalog's voice-activity model by its name, and files whose architecture serves another role.
    write_gguf(models / "silero-vad-v6.2-F32.gguf", "moonshine");
    write_gguf(models / "my-vad.gguf", "silero_vad");
    write_gguf(models / "speakers.gguf", "sortformer");
    write_gguf(models / "lid.gguf", "ecapa_tdnn");
    // Has the same architecture as the first file, so the first one can only have been left out
    // for its name.
    write_gguf(models / "tuned.gguf", "moonshine");
    ModelMap map;
    ASSERT_TRUE(discover_custom_models(models, map));
    std::vector<std::string> ids;
    for (const auto & [id, m] : map)
        ids.push_back(id);
    EXPECT_EQ(ids, std::vector<std::string>{"tuned"});

    const fs::path link = testing::write_hub_file(dir.path() / "hub", "someone/diarizer", std::string(40, 'a'), "d.gguf");
    // The snapshot entry is a link. Its stored target is resolved against the link's own folder,
    // so the GGUF lands in the file that the entry points to.
    write_gguf(link.parent_path() / fs::read_symlink(link), "sortformer");
    ModelMap cached;
    const std::vector<fs::path> roots = {dir.path() / "hub"};
    scan_hf_cache(roots, cached);
    EXPECT_TRUE(cached.empty());
}

// A folder that does not exist is a success with nothing found, while one that exists but cannot
// be listed is an error. Neither may touch the map.
TEST(DiscoverCustomModels, MissingAndUnlistableFolders) {
    TempDir dir;
    ModelMap map;
    EXPECT_TRUE(discover_custom_models(dir.path() / "absent", map));
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    auto result = discover_custom_models(locked, map);
    // Permissions come back before the result is checked, so the temporary folder can be cleaned
    // up even if an expectation fails.
    fs::permissions(locked, fs::perms::owner_all);
    if (::geteuid() != 0) { // root lists any folder
        EXPECT_FALSE(result);
    }
    EXPECT_TRUE(map.empty());
}

TEST(ScanHfCache, RegistersKnownFamiliesOnce) {
    TempDir dir;
    const fs::path root = dir.path();
    // A non-catalog repository with a Whisper GGUF, present in two snapshots.
    for (const std::string & commit : {std::string(40, 'a'), std::string(40, 'b')}) {
        const fs::path link = testing::write_hub_file(root, "someone/whisper-ft", commit, "ft.gguf");
        write_gguf(link.parent_path() / fs::read_symlink(link), "whisper", "", {"en"});
    }
    // Both snapshots hold ft.gguf, and the main ref names commit b, so the single record must
    // carry b as its revision.
    testing::write_hub_ref(root, "someone/whisper-ft", "main", std::string(40, 'b'));
    // The header is readable but llama is not a known architecture, so this file must add no
    // record.
    const fs::path llama = testing::write_hub_file(root, "someone/llm", std::string(40, 'c'), "llm.gguf");
    write_gguf(llama.parent_path() / fs::read_symlink(llama), "llama");
    testing::write_hub_file(root, "someone/whisper-ft", std::string(40, 'b'), "notes.txt");
    // A further quantisation of a catalog model.
    testing::write_hub_file(root, tiny_repo, std::string(40, 'd'), "moonshine-tiny-F32.gguf");
    testing::write_hub_file(root, tiny_repo, std::string(40, 'd'), "moonshine-tiny-Q8_0.gguf");

    ModelMap map;
    ModelInfo catalog_default;
    catalog_default.id = std::string(tiny_repo) + "/moonshine-tiny-Q8_0.gguf";
    catalog_default.filename = "moonshine-tiny-Q8_0.gguf";
    catalog_default.source = HuggingFaceSource{std::string(tiny_repo), std::string(40, '0')};
    map.emplace(catalog_default.id, catalog_default);

    // A missing root is passed over and must not stop the scan of the next one.
    const std::vector<fs::path> roots = {root / "absent", root};
    scan_hf_cache(roots, map);
    // The three are the catalog default, its F32 quantisation and ft.gguf. The second snapshot,
    // the llama file and the text file add nothing.
    ASSERT_EQ(map.size(), 3u);
    const ModelInfo & ft = map.at("someone/whisper-ft/ft.gguf");
    EXPECT_EQ(ft.source, ModelSource(HuggingFaceSource{"someone/whisper-ft", std::string(40, 'b')}));
    // With no name in the header the stem is used as it is. Unlike in the models folder, where
    // model.gguf becomes "Model", it is not put in title case.
    EXPECT_EQ(ft.name, "ft");
    EXPECT_EQ(ft.description, "From Hugging Face cache: someone/whisper-ft");
    EXPECT_TRUE(ft.is_downloaded);
    EXPECT_FALSE(ft.is_custom);
    EXPECT_EQ(ft.supported_languages, std::vector<std::string>{"en"});

    const ModelInfo & f32 = map.at(std::string(tiny_repo) + "/moonshine-tiny-F32.gguf");
    EXPECT_EQ(f32.name, "Moonshine Tiny (F32)");
    EXPECT_TRUE(f32.is_downloaded);
    EXPECT_EQ(map.at(catalog_default.id).name, ""); // the existing record is left as it was
}

} // namespace
} // namespace sonvera::models
