/*
 * Checks the catalog built into the program rather than made-up texts: its naming rules, digests
 * and sources, and the entries, languages and detector derived from it. The exact counts and
 * sentences are tied to the catalog's content, so a change of its models means updating them here.
 */
#include "catalog/catalog.h"
#include "catalog/catalog_entries.h"

#include <gtest/gtest.h>

#include <regex>

namespace sonvera::catalog {
namespace {

TEST(ShippedCatalog, ParsesAndHoldsTheModels) {
    const Catalog & c = catalog();
    // Equal addresses show that repeated calls return one shared object, not a fresh parse.
    EXPECT_EQ(&c, &catalog());
    EXPECT_EQ(c.models.size(), 76u);
    EXPECT_TRUE(embedded_catalog_text().ends_with("\n"));
    const std::regex digest("[0-9a-f]{64}");
    const std::regex revision("[0-9a-f]{40}");
    for (const CatalogModel & m : c.models) {
        // One id has capitals while its repository name is lowercase. The file names below still
        // use the id as written.
        const std::string repo_name = m.id == "MOSS-Transcribe-Diarize" ? "moss-transcribe-diarize" : m.id;
        EXPECT_EQ(m.repository, "sonvera/" + repo_name + "-gguf");
        EXPECT_TRUE(std::regex_match(m.revision, revision)) << m.id;
        ASSERT_NE(catalog_default_file(m), nullptr) << m.id;
        // Downloadable from the maker, or saying why not.
        EXPECT_TRUE(m.source.has_value() != m.unavailable.has_value()) << m.id;
        for (const auto & [quant, file] : m.files) {
            EXPECT_EQ(file.filename, m.id + "-" + quant + ".gguf");
            EXPECT_TRUE(std::regex_match(file.sha256, digest)) << file.filename;
        }
    }
}

TEST(ShippedCatalog, EntriesLanguagesAndDetector) {
    const auto & entries = build_catalog_asr_entries();
    EXPECT_EQ(&entries, &build_catalog_asr_entries());
    ASSERT_EQ(entries.size(), 73u);
    EXPECT_EQ(entries.front().id, "sonvera/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
    EXPECT_EQ(catalog_asr_languages().size(), 101u);
    EXPECT_TRUE(catalog_asr_languages().contains("fil"));
    EXPECT_FALSE(catalog_asr_languages().contains("tl"));

    int generated = 0;
    // Pairs entry i with model i, which holds only while the models that yield no entry (76
    // models, 73 entries) come after the others in the catalog. An empty description adds 1.
    for (std::size_t i = 0; i < entries.size(); ++i)
        generated += catalog().models[i].description.empty();
    EXPECT_EQ(generated, 44);
    // Relies on the same pairing by index. An unknown id gives an empty string, which fails the
    // comparison.
    auto described = [&](std::string_view id) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (catalog().models[i].id == id)
                return entries[i].description;
        return std::string();
    };
    EXPECT_EQ(described("whisper-tiny"),
              "99-language speech-to-text with translation, auto language detection, timestamps.");
    EXPECT_EQ(described("moonshine-base-ja"), "Japanese speech-to-text.");
    EXPECT_EQ(described("nemotron-speech-streaming-en-0.6b"),
              "English speech-to-text with streaming, timestamps.");
    EXPECT_EQ(described("canary-1b"), "4-language speech-to-text with translation.");

    const auto & detector = catalog_language_detector();
    ASSERT_TRUE(detector);
    EXPECT_EQ(detector->filename, "lang-id-voxlingua107-ecapa-F16.gguf");
    EXPECT_EQ(detector->languages.size(), 107u);
}

} // namespace
} // namespace sonvera::catalog
