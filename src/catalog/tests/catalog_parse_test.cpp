/*
 * Feeds small JSON texts to parse_catalog and checks the records or the error message that come
 * back, then tests the lookups that work on a finished Catalog. model_json, catalog_json and
 * with_source build the texts from the inside out: a source goes into a model, and models go into
 * a catalog. Their defaults parse cleanly, so a failing case differs from a good text only in the
 * part it replaces. The later lookup tests either parse such a text or fill the structs directly.
 */
#include "catalog/catalog.h"
#include "catalog/catalog_parse.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace sonvera::catalog {
namespace {

// The extra text lands right after the files value, before the model's closing brace, so it must
// be empty or start with a comma. caps is the inside of an object, without braces, while files is
// a whole object with its own.
std::string
model_json(std::string_view id, std::string_view role = "asr", std::string_view extra = "",
           std::string_view caps = R"("streaming":false,"translate":true,"languageDetection":false)",
           std::string_view files = R"({"Q8_0":{"filename":"m-Q8_0.gguf","size":10,"sha256":"ab"}})") {
    // Doubled braces print as single ones. Inserted arguments are not scanned again, so their JSON
    // keeps single braces. The arguments follow the placeholders, with caps before role, and not
    // the parameter order.
    return fmt::format(R"({{"id":"{}","name":"N","description":"","repository":"org/r","revision":"abc",)"
                       R"("family":"f","languages":["en"],"capabilities":{{{}}},"quant":"Q8_0",)"
                       R"("role":"{}","files":{}{}}})",
                       id, caps, role, files, extra);
}

// The schema is fixed at 2 here, so tests about other schema values write their text by hand.
std::string catalog_json(std::string_view models, std::string_view extra = "") {
    return fmt::format(R"({{"schema":2,"murmexCpp":"0.4.0","models":[{}]{}}})", models, extra);
}

TEST(CatalogParse, ReadsRecordsAndSkipsUnlistedKeys) {
    // The keys curated, ciLower and methodology have no field in the records and must be passed
    // over, even where the value is a nested object. The results name "a" twice on purpose.
    const std::string text = catalog_json(
        model_json("a", "asr", R"(,"curated":true,"license":"mit","minEngine":null)") + "," +
            model_json("b", "asr", R"(,"minEngine":"0.3.0")"),
        R"(,"languageDetector":null,"methodology":{"x":[1,2]},)"
        R"("results":{"a":{"accuracy":{"en":{"error":4,"ciLower":3.5}},"performance":{"accelerated":null,"cpu":8}},)"
        R"("b":{},"a":{"performance":{"cpu":2.5}}})");
    // Whitespace after the closing brace is accepted; other trailing text is refused, as the " x"
    // case further down shows.
    auto parsed = parse_catalog(text + "\n \t");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->schema, 2u);
    EXPECT_FALSE(parsed->languageDetector);
    ASSERT_EQ(parsed->models.size(), 2u);
    const CatalogModel & a = parsed->models[0];
    EXPECT_EQ(a.id, "a");
    EXPECT_FALSE(a.minEngine);
    EXPECT_EQ(parsed->models[1].minEngine, "0.3.0");
    EXPECT_TRUE(a.capabilities.translate);
    EXPECT_FALSE(a.capabilities.timestamps); // absent means false
    EXPECT_EQ(a.files.at("Q8_0").size, 10u);
    // A repeated name inside a map keeps its last value.
    const ModelResults & results = parsed->results.at("a");
    // The second "a" replaces the first as a whole and is not merged into it: the accuracy cell
    // for en is gone and cpu is 2.5, not 8.
    EXPECT_TRUE(results.accuracy.empty());
    EXPECT_FALSE(results.performance.accelerated);
    EXPECT_EQ(results.performance.cpu, 2.5);
    EXPECT_FALSE(parsed->results.at("b").performance.cpu);
}

TEST(CatalogParse, ResultsAreOptional) {
    auto parsed = parse_catalog(catalog_json(model_json("a")));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->results.empty());
}

TEST(CatalogParse, RefusesTextsThatBreakTheFormat) {
    const std::string prefix = "bundled catalog.json is valid JSON matching the catalog schema: ";
    struct Case {
        std::string text;
        std::string error_part;
    };
    // A repeated field of a record is an error, unlike a repeated key in a map. The flag streaming
    // is required although timestamps may be absent. Numbers must fit their field's type: 1.5 is
    // no u64 and -2 is no u32.
    const Case cases[] = {
        {catalog_json(model_json("a", "asr", "", R"("translate":true,"languageDetection":false)")),
         "missing field `streaming`"},
        {catalog_json(model_json("a", "asr", "",
                                 R"("streaming":false,"translate":true,"languageDetection":false)",
                                 R"({"Q8_0":{"filename":"m","size":1.5,"sha256":"ab"}})")),
         "invalid type: floating point `1.5`, expected u64"},
        {catalog_json(model_json("a", "asr", R"(,"id":"again")")), "duplicate field `id`"},
        {catalog_json(model_json("a")) + " x", "line 1"},
        {R"({"schema":2,"models":[]})", "missing field `murmexCpp`"},
        {R"({"schema":2,"murmexCpp":"0.4.0","models":{}})", "invalid type: map, expected a sequence"},
        {R"({"schema":-2,"murmexCpp":"0.4.0","models":[]})", "u32"},
        {"[", "line 1"},
    };
    for (const Case & c : cases) {
        auto parsed = parse_catalog(c.text);
        // ASSERT leaves the test at the first text that parses, because error() may not be called
        // on a result that holds a value.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().starts_with(prefix)) << parsed.error();
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

// Returns text for model_json's extra parameter, hence the leading comma. files is a raw JSON
// array, and more follows the closed source object, so its keys belong to the model and not to the
// source.
std::string with_source(std::string_view repository, std::string_view revision, std::string_view files,
                        std::string_view more = "") {
    return fmt::format(R"(,"source":{{"repository":"{}","revision":"{}","files":{},"format":"transformers",)"
                       R"("converter":"whisper"}}{})",
                       repository, revision, files, more);
}

TEST(CatalogParse, ReadsTheMakersSourceOrTheReasonThereIsNone) {
    const std::string commit(40, 'c');
    // Model a has a source, b gives a reason and c has neither. All three parse, so a missing
    // source is no format error; the lookup supplies files-unknown for c.
    auto parsed = parse_catalog(catalog_json(
        model_json("a", "asr",
                   with_source("openai/whisper-tiny", commit, R"(["config.json","sub/model.safetensors"])",
                               R"(,"license":"apache-2.0")")) +
        "," + model_json("b", "asr", R"(,"unavailable":"gated")") + "," + model_json("c")));
    ASSERT_TRUE(parsed) << parsed.error();
    const CatalogModel & a = parsed->models[0];
    ASSERT_TRUE(a.source);
    EXPECT_EQ(a.source->repository, "openai/whisper-tiny");
    EXPECT_EQ(a.source->revision, commit);
    EXPECT_EQ(a.source->files, (std::vector<std::string>{"config.json", "sub/model.safetensors"}));
    EXPECT_EQ(a.source->converter, "whisper");
    EXPECT_EQ(a.license, "apache-2.0");
    EXPECT_EQ(download_unavailable_reason(a), std::nullopt);
    EXPECT_EQ(download_unavailable_reason(parsed->models[1]), "gated");
    // A model that names neither is not downloadable either.
    EXPECT_EQ(download_unavailable_reason(parsed->models[2]), "files-unknown");
}

TEST(CatalogParse, RefusesASourceThatCouldLeadAnywhereElse) {
    const std::string commit(40, 'c');
    struct Case {
        std::string extra;
        std::string error_part;
    };
    // Each case breaks one rule. A revision is 40 lowercase hex digits or main, so forty capital
    // C's fail as v1.0 does. Paths may have no "..", no leading slash and no empty part, though
    // sub/model.safetensors passed above. A model may lack both source and unavailable but may not
    // carry both.
    const Case cases[] = {
        {with_source("noslash", "main", R"(["a"])"), "expected a repository org/name"},
        {with_source("org/../x", "main", R"(["a"])"), "expected a repository org/name"},
        {with_source("org/x", "v1.0", R"(["a"])"), "expected a commit id or `main`"},
        {with_source("org/x", std::string(40, 'C'), R"(["a"])"), "expected a commit id or `main`"},
        {with_source("org/x", "main", "[]"), "expected at least one file"},
        {with_source("org/x", "main", R"(["../../etc/passwd"])"), "expected a relative path of plain names"},
        {with_source("org/x", "main", R"(["/abs"])"), "expected a relative path of plain names"},
        {with_source("org/x", "main", R"(["a//b"])"), "expected a relative path of plain names"},
        {with_source("org/x", commit, R"(["a"])", R"(,"unavailable":"gated")"), "one of the two"},
        {R"(,"unavailable":"later")", "unknown variant `later`"},
        {R"(,"source":{"repository":"org/x","revision":"main","files":["a"],"format":"t"})",
         "missing field `converter`"},
    };
    for (const Case & c : cases) {
        auto parsed = parse_catalog(catalog_json(model_json("a", "asr", c.extra)));
        ASSERT_FALSE(parsed) << c.extra;
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
}

TEST(CatalogParse, ErrorsNameTheLineAndColumn) {
    auto parsed = parse_catalog("{\"schema\":2,\n\"murmexCpp\":7,\"models\":[]}");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("expected a string at line 2 column"), std::string::npos) << parsed.error();
}

TEST(CatalogParse, RefusesAnotherSchema) {
    // The text is well formed, so it gets the schema message, without the prefix used for format
    // errors. The whole string is compared because callers receive it as the final message.
    auto parsed = parse_catalog(R"({"schema":3,"murmexCpp":"0.4.0","models":[]})");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "bundled catalog.json has an unsupported schema: found 3, expected 2");
}

TEST(CatalogLookups, LanguageDetector) {
    // This model has the langid role and, through the defaults, a Q8_0 file, so it can serve as
    // detector once the catalog names its id.
    const std::string langid = model_json("det", "langid");
    struct Case {
        std::string text;
        bool found;
    };
    // A detector is found only if the catalog names it, the named model has the langid role and
    // its default file exists. In the fourth case quant is Q8_0 but the only file is F16.
    const Case cases[] = {
        {catalog_json(langid), false},                                            // absent
        {catalog_json(langid, R"(,"languageDetector":null)"), false},             // null
        {catalog_json(model_json("det"), R"(,"languageDetector":"det")"), false}, // names an asr model
        {catalog_json(model_json("det", "langid", "",
                                 R"("streaming":false,"translate":true,"languageDetection":false)",
                                 R"({"F16":{"filename":"d.gguf","size":1,"sha256":"ab"}})") +
                          "," + langid,
                      R"(,"languageDetector":"det")"),
         false}, // the first match has no default file; the search stops there
        {catalog_json(model_json("asr") + "," + langid, R"(,"languageDetector":"det")"), true},
    };
    for (const Case & c : cases) {
        auto parsed = parse_catalog(c.text);
        // Every text must parse, even those that name an unsuitable detector or hold two models
        // with one id. Such catalogs give an empty lookup, not a parse error.
        ASSERT_TRUE(parsed) << parsed.error();
        auto spec = language_detector_of(*parsed);
        EXPECT_EQ(spec.has_value(), c.found) << c.text;
        if (spec) {
            EXPECT_EQ(spec->repository, "org/r");
            EXPECT_EQ(spec->revision, "abc");
            EXPECT_EQ(spec->filename, "m-Q8_0.gguf");
            EXPECT_EQ(spec->sha256, "ab");
            EXPECT_EQ(spec->size, 10u);
            EXPECT_EQ(spec->languages, std::vector<std::string>{"en"});
        }
    }
}

// One model is changed step by step, so the order matters: the plain file name is put back before
// the role changes, which leaves the role as the only reason for the last refusal. The role is
// compared with its letter case.
TEST(CatalogLookups, UsableModelsNeedRoleDefaultFileAndPlainName) {
    CatalogModel model;
    model.role = "asr";
    model.quant = "Q8_0";
    EXPECT_FALSE(is_usable_asr_model(model));
    model.files["Q8_0"] = {"a.gguf", 1, ""};
    EXPECT_TRUE(is_usable_asr_model(model));
    model.files["Q8_0"].filename = "sub/a.gguf";
    EXPECT_FALSE(is_usable_asr_model(model));
    model.files["Q8_0"].filename = "a.gguf";
    model.role = "ASR";
    EXPECT_FALSE(is_usable_asr_model(model));
}

TEST(CatalogLookups, AsrLanguagesAreNormalisedAndCollapse) {
    Catalog c;
    CatalogModel m;
    m.role = "asr";
    // Seven tags give six languages, since pt-BR and pt both become pt. Old codes are replaced (IW
    // to he, jw to jv, tl to fil, no to nb), and a region is cut after an underscore as well as a
    // hyphen.
    m.languages = {"pt-BR", "pt", "IW", "jw", "tl", "no", "zh_CN"};
    c.models.push_back(m);
    // push_back copied the record, so m can be reused. Its ab must not appear in the result,
    // because only models with the asr role count.
    m.role = "langid";
    m.languages = {"ab"};
    c.models.push_back(m);
    EXPECT_EQ(asr_languages_of(c), (std::set<std::string>{"pt", "he", "jv", "fil", "nb", "zh"}));
}

} // namespace
} // namespace sonvera::catalog
