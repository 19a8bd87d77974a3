/*
 * Turns hand-built CatalogModel records into CatalogEntry values and checks the ids, quant order,
 * descriptions and scores that come out. usable_model supplies a record that passes the filter,
 * and the tests change just the fields they are about. Scores come from the Catalog passed beside
 * the model, so a test about them fills its results first.
 */
#include "catalog/catalog_entries.h"

#include <gtest/gtest.h>

namespace sonvera::catalog {
namespace {

// Q8_0 is the default file through quant. The sizes do not follow the map's key order (F16,
// Q4_K_M, Q6_K, Q8_0), so a list sorted by size can be told from one copied out of the map.
CatalogModel usable_model(std::string id) {
    CatalogModel m;
    m.id = std::move(id);
    m.name = "Model";
    m.repository = "org/repo";
    m.revision = "rev";
    m.role = "asr";
    m.quant = "Q8_0";
    m.languages = {"en"};
    m.files["F16"] = {"m-F16.gguf", 200, "x"};
    m.files["Q4_K_M"] = {"m-Q4_K_M.gguf", 50, "x"};
    m.files["Q8_0"] = {"m-Q8_0.gguf", 100, "x"};
    m.files["Q6_K"] = {"m-Q6_K.gguf", 100, "x"};
    return m;
}

TEST(CatalogEntries, EntryFromModel) {
    Catalog catalog;
    CatalogModel m = usable_model("parakeet-tdt-0.6b-v3");
    m.description = "   ";
    catalog.models.push_back(m);
    CatalogEntry e = catalog_entry_from_model(m, catalog);
    EXPECT_EQ(e.id, "org/repo/m-Q8_0.gguf");
    EXPECT_EQ(e.source, ModelSource(HuggingFaceSource{"org/repo", "rev"}));
    EXPECT_EQ(e.description, "   "); // only an empty description is replaced
    ASSERT_EQ(e.quants.size(), 4u);
    // Largest first: 200, 100, 100, 50. The two files of 100 are checked by size alone, which
    // leaves their order between themselves open.
    EXPECT_EQ(e.quants[0].quant, "F16");
    EXPECT_EQ(e.quants[3].quant, "Q4_K_M");
    EXPECT_EQ(e.quants[1].size, 100u);
    EXPECT_EQ(e.quants[2].size, 100u);
    // A display position does not imply a recommendation: this model has the first without the
    // second.
    EXPECT_EQ(e.display_position, 7u);
    EXPECT_FALSE(e.is_recommended);
    EXPECT_FLOAT_EQ(e.speed_score, 0.1f);
    EXPECT_EQ(e.accuracy_score, 0.0f);
}

TEST(CatalogEntries, FeaturedTableComparesIdsExactly) {
    Catalog catalog;
    CatalogEntry featured = catalog_entry_from_model(usable_model("parakeet-unified-en-0.6b"), catalog);
    EXPECT_EQ(featured.display_position, 1u);
    EXPECT_TRUE(featured.is_recommended);
    CatalogEntry other = catalog_entry_from_model(usable_model("Parakeet-Unified-EN-0.6b"), catalog);
    EXPECT_FALSE(other.display_position);
    EXPECT_FALSE(other.is_recommended);
}

TEST(CatalogEntries, GeneratedDescriptions) {
    struct Case {
        std::vector<std::string> languages;
        CatalogCaps caps;
        std::string expected;
    };
    // Languages are counted after normalising: en-US and en-GB make one English, and tl becomes
    // fil, so en, tl, fil counts as 2. The caps are given in struct order (streaming, translate,
    // languageDetection, timestamps), while the text puts translation and detection before
    // streaming.
    const Case cases[] = {
        {{"en-US", "en-GB"}, {}, "English speech-to-text."},
        {{}, {}, "English speech-to-text."},
        {{"fil"}, {}, "fil speech-to-text."},
        {{"ru"}, {}, "Russian speech-to-text."},
        {{"ja"}, {}, "Japanese speech-to-text."},
        {{"en", "de"}, {}, "2-language speech-to-text."},
        {{"en", "de", "es", "fr"},
         {false, true, false, false},
         "4-language speech-to-text with translation."},
        {{"en"}, {true, false, false, true}, "English speech-to-text with streaming, timestamps."},
        {{"en", "tl", "fil"},
         {true, true, true, true},
         "2-language speech-to-text with translation, auto language detection, streaming, timestamps."},
    };
    for (const Case & c : cases) {
        CatalogModel m = usable_model("x");
        m.languages = c.languages;
        m.capabilities = c.caps;
        EXPECT_EQ(generated_description(m), c.expected);
        Catalog catalog;
        EXPECT_EQ(catalog_entry_from_model(m, catalog).description, c.expected);
    }
}

TEST(CatalogEntries, ScoresFromResults) {
    struct Case {
        std::optional<double> accelerated, cpu;
        std::map<std::string, AccuracyCell> accuracy;
        std::vector<std::string> languages;
        float speed, accuracy_score;
    };
    // An accelerated figure is used whenever it is present: 0 beside a cpu of 20 scores 0.1 and
    // does not fall back to the cpu.
    const Case cases[] = {
        {25.28, {}, {{"en", {3.99}}}, {"en"}, 0.96f, 0.77f},
        {{}, 8, {}, {"en"}, 0.63f, 0.0f},
        {0, 20, {}, {"en"}, 0.1f, 0.0f},                           // measured but not positive
        {{}, {}, {{"ar", {30}}}, {"ar", "en"}, 0.1f, 0.14f},       // no "en": the first language
        {{}, {}, {{"ar", {30}}, {"en", {0}}}, {"ar"}, 0.1f, 1.0f}, // "en" is tried first
        {{}, {}, {{"pt", {150}}}, {"pt-BR"}, 0.1f, 0.0f},          // normalised; error above 100
        {{}, {}, {{"ar", {30}}}, {}, 0.1f, 0.0f},                  // no languages, no cell
    };
    for (const Case & c : cases) {
        Catalog catalog;
        CatalogModel m = usable_model("x");
        m.languages = c.languages;
        // Results are keyed by model id, so this key has to equal the id given to usable_model.
        catalog.results["x"] = {c.accuracy, {c.accelerated, c.cpu}};
        CatalogEntry e = catalog_entry_from_model(m, catalog);
        EXPECT_EQ(e.speed_score, c.speed);
        EXPECT_EQ(e.accuracy_score, c.accuracy_score);
    }
}

// Model b drops out for the slash in its default file's name and c for its role. Both a and d
// become org/repo/m-Q8_0.gguf, so entries are not merged by id and an id need not be unique.
TEST(CatalogEntries, OnlyUsableModelsBecomeEntries) {
    Catalog catalog;
    catalog.models.push_back(usable_model("a"));
    CatalogModel slash = usable_model("b");
    slash.files["Q8_0"].filename = "dir/b.gguf";
    catalog.models.push_back(slash);
    CatalogModel vad = usable_model("c");
    vad.role = "vad";
    catalog.models.push_back(vad);
    CatalogModel twin = usable_model("d"); // same repository and default file name as "a"
    catalog.models.push_back(twin);
    auto entries = catalog_entries_of(catalog);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, entries[1].id);
}

} // namespace
} // namespace sonvera::catalog
