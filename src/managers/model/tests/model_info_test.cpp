/*
 * Checks the data side of the model records: collapsing language codes, sorting a model list,
 * writing a record as JSON, and building records from the built-in Whisper list and from catalog
 * entries. The tests build their input in memory and compare exact fields or strings; they set up
 * no folder, settings or manager. The two helpers at the top serve the ordering test, one filling
 * the fields the sort is tested on, the other sorting a copy and reducing it to names. No state is
 * shared between tests, so they can run in any order.
 */
#include "catalog/catalog_entries.h"
#include "managers/model/builtin_models.h"
#include "managers/model/catalog_model_info.h"
#include "managers/model/model_info.h"
#include "managers/model/model_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvera::models {
namespace {

// The id counts as much as the scores here, because the display position is looked up by id.
// Fields without a parameter keep the defaults of ModelInfo.
ModelInfo named(std::string id, std::string name, float accuracy = 0, float speed = 0,
                bool recommended = false) {
    ModelInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.accuracy_score = accuracy;
    m.speed_score = speed;
    m.is_recommended = recommended;
    return m;
}

// The list comes in by value because sort_model_list works in place; the caller's list keeps its
// order.
std::vector<std::string> names_in_order(std::vector<ModelInfo> models) {
    sort_model_list(models);
    std::vector<std::string> names;
    for (const ModelInfo & m : models)
        names.push_back(m.name);
    return names;
}

TEST(ModelRecords, CollectLanguageCodes) {
    // Both script variants of Chinese collapse to "zh" and the second "en" is dropped, so four
    // codes become two, in the order they were first seen.
    EXPECT_EQ(collect_language_codes({"en", "zh-Hans", "zh-Hant", "en"}),
              (std::vector<std::string>{"en", "zh"}));
    // Region tags are kept whole, so collapsing cannot simply cut each code at the hyphen.
    EXPECT_EQ(collect_language_codes({"zh-CN", "pt-BR"}), (std::vector<std::string>{"zh-CN", "pt-BR"}));
}

TEST(ModelRecords, ModelListOrder) {
    // The digit in each constant's name is its place among the featured files. Only the 3 is
    // checked as a number; the other is checked through the sorted list below.
    const std::string featured3 = "sonvera/canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf";
    const std::string featured7 = "sonvera/parakeet-tdt-0.6b-v3-gguf/parakeet-tdt-0.6b-v3-Q8_0.gguf";
    EXPECT_EQ(model_display_position(featured3), 3u);
    // Only the featured default file has a position; the name does not count.
    EXPECT_EQ(model_display_position("sonvera/canary-180m-flash-gguf/canary-180m-flash-F16.gguf"),
              no_display_position);
    EXPECT_EQ(model_display_position("Canary 180M Flash"), no_display_position);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Featured ids come first by position, then the recommended model despite its accuracy of 0.
    // The rest go by falling accuracy: NaN, 0.9, then the two at 0.5, where speed 0.9 beats 0.2.
    // The three at 0 are ordered by name, and -0.5 comes last. NaN needs a fixed place, since
    // comparing it with plain < gives a sort no consistent order.
    EXPECT_EQ(names_in_order({
                  named("u1", "Model A"),
                  named("u2", "Model"),
                  named(featured7, "Seventh"),
                  named("u3", "Fast", 0.5f, 0.9f),
                  named("u4", "Accurate", 0.9f, 0.1f),
                  named("u5", "Recommended", 0.0f, 0.0f, true),
                  named("u6", "Not a number", nan),
                  named(featured3, "Third", 0, 0, false),
                  named("u7", "Model B"),
                  named("u8", "Slow", 0.5f, 0.2f),
                  named("u9", "Negative", -0.5f),
              }),
              (std::vector<std::string>{"Third", "Seventh", "Recommended", "Not a number", "Accurate", "Fast",
                                        "Slow", "Model", "Model A", "Model B", "Negative"}));
}

TEST(ModelRecords, JsonInDeclarationOrder) {
    ModelInfo m;
    m.id = "org/repo/f.gguf";
    m.name = "Name";
    m.description = "Desc";
    m.filename = "f.gguf";
    m.source = HuggingFaceSource{"org/repo", "abc"};
    m.size_mb = 465;
    m.is_downloaded = true;
    m.partial_size = 1234;
    m.accuracy_score = 0.85f;
    m.speed_score = 0.6f;
    m.supports_translation = true;
    m.supported_languages = {"en", "de"};
    m.supports_language_selection = true;
    m.supports_streaming = true;
    // Comparing the whole text pins the order of the keys as well as their values. It also pins
    // short float output: 0.85f must appear as 0.85, not with the extra digits of its double
    // value. Fields not set above show their defaults, such as false and null.
    EXPECT_EQ(to_json_text(m),
              R"({"id":"org/repo/f.gguf","name":"Name","description":"Desc","filename":"f.gguf",)"
              R"("source":{"HuggingFace":{"repo_id":"org/repo","revision":"abc"}},"size_mb":465,)"
              R"("is_downloaded":true,"is_downloading":false,"partial_size":1234,"accuracy_score":0.85,)"
              R"("speed_score":0.6,"supports_translation":true,"is_recommended":false,)"
              R"("supported_languages":["en","de"],"supports_language_selection":true,"is_custom":false,)"
              R"("supports_streaming":true,"supports_language_detection":false,"download_unavailable":null})");

    m.source = UrlSource{"https://host/f.bin", std::nullopt};
    // JSON has no way to write infinity or NaN, so both scores must come out as null.
    m.accuracy_score = std::numeric_limits<float>::infinity();
    m.speed_score = std::numeric_limits<float>::quiet_NaN();
    const std::string url_form = to_json_text(m);
    EXPECT_NE(url_form.find(R"("source":{"Url":{"url":"https://host/f.bin","sha256":null}})"),
              std::string::npos);
    EXPECT_NE(url_form.find(R"("accuracy_score":null,"speed_score":null)"), std::string::npos);
    m.source = UrlSource{"u", "ab"};
    EXPECT_NE(to_json_text(m).find(R"({"Url":{"url":"u","sha256":"ab"}})"), std::string::npos);
    // A local source carries no data and is written as a bare string, where the other two kinds
    // are objects with one key.
    m.source = LocalSource{};
    EXPECT_NE(to_json_text(m).find(R"("source":"Local")"), std::string::npos);
    EXPECT_EQ(to_json_text(std::vector<ModelInfo>{}), "[]");
}

TEST(ModelRecords, BuiltInWhisperRecords) {
    const auto whisper = builtin_whisper_models();
    // This has to stop the test on failure, because indexes 0 and 4 are read straight afterwards.
    ASSERT_EQ(whisper.size(), 5u);
    EXPECT_EQ(whisper[0].id, "small");
    EXPECT_EQ(whisper[4].id, "breeze-asr");
    EXPECT_EQ(whisper[4].description, "Optimized for Taiwanese Mandarin. Code-switching support.");
    for (const ModelInfo & m : whisper) {
        const auto * url = std::get_if<UrlSource>(&m.source);
        // get_if gives null when the source holds another kind, and the next lines dereference it.
        ASSERT_NE(url, nullptr);
        // The same filename ends the download address and names the file on disk, so changing one
        // changes the other.
        EXPECT_EQ(url->url, std::string(model_download_base_url) + "/" + m.filename);
        EXPECT_FALSE(url->sha256);
        EXPECT_EQ(m.supported_languages.size(), 100u);
        // Checking the last code as well as the count catches a list that has the right length but
        // another order.
        EXPECT_EQ(m.supported_languages.back(), "yue");
        EXPECT_TRUE(m.supports_language_selection);
        EXPECT_TRUE(m.supports_language_detection);
        // Made from the checkpoint of the catalog's model, which says when it cannot be had.
        EXPECT_EQ(m.download_unavailable, m.id == "breeze-asr" ? std::optional<std::string>("files-unknown")
                                                                 : std::nullopt)
            << m.id;
    }
    EXPECT_EQ(to_json_text(whisper[0]).find(R"("accuracy_score":0.6,"speed_score":0.85)") !=
                  std::string::npos,
              true);
}

TEST(ModelRecords, RecordFromCatalogEntry) {
    catalog::CatalogEntry entry;
    entry.source = HuggingFaceSource{"org/repo", "rev"};
    entry.id = "org/repo/m-Q8_0.gguf";
    entry.name = "Parakeet V3";
    entry.quant = "Q8_0";
    entry.languages = {"en", "zh-Hans", "zh-Hant"};
    entry.is_recommended = true;
    // Sizes are in bytes: 3 MiB, 2 MiB, and 1 MiB plus 5 bytes. The files run from largest to
    // smallest.
    entry.quants = {{"m-F16.gguf", "F16", 3u << 20},
                    {"m-Q8_0.gguf", "Q8_0", 2u << 20},
                    {"m-Q4_K_M.gguf", "Q4_K_M", (1u << 20) + 5}};

    // The first two values of the last argument arrive as partial_size and is_downloaded, checked
    // below.
    ModelInfo def = model_info_from_catalog_entry(entry, &entry.quants[1], {7, true, false});
    EXPECT_EQ(def.id, "org/repo/m-Q8_0.gguf");
    EXPECT_EQ(def.name, "Parakeet V3");
    EXPECT_TRUE(def.is_recommended);
    EXPECT_EQ(def.size_mb, 2u);
    EXPECT_EQ(def.partial_size, 7u);
    EXPECT_TRUE(def.is_downloaded);
    EXPECT_EQ(def.supported_languages, (std::vector<std::string>{"en", "zh"}));
    EXPECT_TRUE(def.supports_language_selection);

    // This file's quant differs from the entry's Q8_0, so it is not the default: its id is made
    // from the repository and its own file name, the quant is added to the name in brackets, and
    // the recommendation is not passed on.
    ModelInfo other = model_info_from_catalog_entry(entry, &entry.quants[2], {});
    EXPECT_EQ(other.id, "org/repo/m-Q4_K_M.gguf");
    EXPECT_EQ(other.name, "Parakeet V3 (Q4_K_M)");
    EXPECT_FALSE(other.is_recommended);
    // The 5 bytes beyond 1 MiB do not raise the size to 2.
    EXPECT_EQ(other.size_mb, 1u);

    // A quant key that names no file: the first (largest) file is the default.
    entry.quant = "Q5_K_M";
    EXPECT_EQ(model_info_from_catalog_entry(entry, &entry.quants[0], {}).name, "Parakeet V3");
    // No files at all.
    entry.quants.clear();
    // Clearing the list ended the life of the files that earlier pointers referred to, so the
    // default is asked for again. The record then falls back to the entry's id, with an empty
    // filename and size 0.
    ModelInfo empty = model_info_from_catalog_entry(entry, default_quant_file(entry), {});
    EXPECT_EQ(empty.id, entry.id);
    EXPECT_EQ(empty.filename, "");
    EXPECT_EQ(empty.size_mb, 0u);
}

} // namespace
} // namespace sonvera::models
