/*
 * Pins down how a language is chosen from the user's selection, the spoken languages, the model's
 * languages and the detector's labels. The first tests cover matching one code and picking a
 * default; the decision table then runs the whole policy, and the last tests check the
 * classification of spoken languages and the status JSON derived from the same inputs. Most cases
 * are table rows, so a new rule usually needs only a new row.
 */
#include "managers/transcription/language_policy.h"

#include <gtest/gtest.h>

namespace sonvera::transcription {
namespace {

using Strings = std::vector<std::string>;

// Hebrew appears under its old code "iw" and Korean is absent. The rows about legacy labels and
// undetectable languages depend on both.
const Strings detector{"en", "fr", "de", "iw", "zh", "ja"};

// Fixes the detector's labels for all rows and leaves always off unless a row asks for it.
LanguagePlan resolve(std::string_view selected, Strings spoken, ModelLanguageFacts facts,
                     bool always = false) {
    return resolve_language_policy(selected, spoken, facts, always, detector);
}

TEST(FindModelLanguage, PrimarySubtagThenNormalizedCode) {
    EXPECT_EQ(find_model_language("pt", {"pt-BR", "en"}), "pt-BR");
    // The first entry with the same primary subtag wins, even though an exact match stands later
    // in the list.
    EXPECT_EQ(find_model_language("zh-Hant", {"en", "zh-Hans", "zh-Hant"}), "zh-Hans");
    // No entry has the primary subtag "iw", so the match comes from normalizing it to "he"; the
    // next line does the same for "no" and "nb".
    EXPECT_EQ(find_model_language("iw", {"en", "he"}), "he");
    EXPECT_EQ(find_model_language("no", {"nb"}), "nb");
    EXPECT_EQ(find_model_language("de", {"en"}), std::nullopt);
}

// The spoken languages come first, the model's second. With two spoken languages the model's
// English entry wins over the matching "de". Without English the model's first language is taken,
// and "zh-Hant" is shortened to "zh".
TEST(DefaultModelLanguage, Rules) {
    EXPECT_EQ(default_model_language({}, {}), "auto");
    EXPECT_EQ(default_model_language({"fr"}, {"en", "fr"}), "fr");
    EXPECT_EQ(default_model_language({"fr", "de"}, {"de", "en-US"}), "en-US");
    EXPECT_EQ(default_model_language({}, {"zh-Hant", "ja"}), "zh");
    EXPECT_EQ(default_model_language({}, {"ja", "ko"}), "ja");
}

TEST(ResolveLanguagePolicy, DecisionTable) {
    // These three facts differ in their languages and in two flags: detects sets the first, and
    // detects_streaming sets both. With always on, only the streaming one still leaves detection
    // to the model in the rows for "fr" and "en".
    const ModelLanguageFacts multi{{"en", "fr", "de", "he", "zh-Hans"}, false, false};
    const ModelLanguageFacts detects{{"en", "fr", "de"}, true, false};
    const ModelLanguageFacts detects_streaming{{"en", "fr", "de"}, true, true};
    struct Case {
        const char * name;
        LanguagePlan got;
        LanguagePlan want;
    };
    // Each plan is computed while the array is built. In the legacy label row, Detect carries two
    // parallel lists: the model's codes {"he", "en"} and the detector's labels {"iw", "en"}. In
    // the undetectable row "ko" has no label, so detection is given up and "fr", the first spoken
    // language, becomes the fallback. "zh-Hans" and "zh-Hant" count as a single language, hence
    // the plain "zh" in the one-language row.
    const Case cases[] = {
        {"empty list, auto", resolve("auto", {"fr"}, {}), plan::ModelDetects{}},
        {"empty list, chosen", resolve("xx", {}, {}), plan::Use{"xx", LanguageSource::selected}},
        {"selected found", resolve("zh-Hant", {}, {{"en", "zh-Hans", "zh-Hant"}}),
         plan::Use{"zh-Hans", LanguageSource::selected}},
        {"legacy selection", resolve("iw", {}, multi), plan::Use{"he", LanguageSource::selected}},
        {"model detects", resolve("auto", {"fr", "en"}, detects), plan::ModelDetects{}},
        {"always, streaming", resolve("auto", {"fr", "en"}, detects_streaming, true), plan::ModelDetects{}},
        {"always, detectable", resolve("auto", {"fr", "en"}, detects, true),
         plan::Detect{{"fr", "en"}, {"fr", "en"}, true}},
        {"always, single", resolve("auto", {"fr"}, detects, true), plan::Use{"fr", LanguageSource::selected}},
        {"always, no match", resolve("auto", {"ja"}, detects, true), plan::ModelDetects{}},
        {"unknown selection, detectable", resolve("ja", {"fr", "en"}, multi),
         plan::Detect{{"fr", "en"}, {"fr", "en"}, false}},
        {"legacy detector label", resolve("auto", {"he", "en"}, {{"en", "he"}, false, false}),
         plan::Detect{{"he", "en"}, {"iw", "en"}, false}},
        {"collapsing spoken", resolve("auto", {"en-US", "en-GB"}, {{"en", "fr"}, false, false}),
         plan::Use{"en", LanguageSource::selected}},
        {"one-language model", resolve("auto", {"ja"}, {{"zh-Hans", "zh-Hant"}, false, false}),
         plan::Use{"zh", LanguageSource::model}},
        {"undetectable", resolve("auto", {"fr", "ko"}, {{"fr", "ko", "en"}, false, false}),
         plan::Use{"fr", LanguageSource::fallback}},
        {"no spoken languages", resolve("auto", {}, {{"fr", "en-GB", "de"}, false, false}),
         plan::Use{"en-GB", LanguageSource::fallback}},
        {"no match", resolve("auto", {"ko"}, {{"fr", "de"}, false, false}),
         plan::Use{"fr", LanguageSource::fallback}},
    };
    for (const auto & c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ClassifySpokenLanguages, UndetectableListsTheMissingOnes) {
    const auto match =
        classify_spoken_languages({{"fr", "ko", "en"}, false, false}, {"ko", "fr", "en"}, detector);
    // get_if returns null when the variant holds another alternative, so the assertion has to stop
    // the test before the pointer is used.
    const auto * undetectable = std::get_if<spoken::Undetectable>(&match);
    ASSERT_NE(undetectable, nullptr);
    // The order is that of the spoken languages, not of the model's list, which starts with "fr".
    EXPECT_EQ(undetectable->preferred, (Strings{"ko", "fr", "en"}));
    EXPECT_EQ(undetectable->undetectable, (Strings{"ko"}));
}

} // namespace
} // namespace sonvera::transcription

#include "managers/transcription/language_status.h"

namespace sonvera::transcription {
namespace {

TEST(LanguageStatus, Rows) {
    // Hides the longer list above: here only English and French can be detected, which makes "ko"
    // the undetectable language.
    const Strings detector{"en", "fr"};
    const ModelLanguageFacts multi{{"en", "fr", "ko"}, false, false};
    struct Case {
        LanguageStatusInputs in;
        const char * want;
    };
    // The first two rows differ only in the last flag. The model lacks the selected "de"; with the
    // flag set the status is auto, and without it detector_missing names "fr", the first spoken
    // language, as the fallback.
    const Case cases[] = {
        {{"de", {"fr", "en"}, false, multi, true}, R"({"kind":"auto"})"},
        {{"de", {"fr", "en"}, false, multi, false}, R"({"kind":"detector_missing","fallback":"fr"})"},
        {{"fr", {}, false, multi, false}, R"({"kind":"selected","language":"fr"})"},
        {{"auto", {"en-US", "en-GB"}, false, {{"en", "fr"}, false, false}, false},
         R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})"},
        {{"auto", {"ko", "en"}, false, multi, false},
         R"({"kind":"auto_unavailable","language":"ko","reason":{"kind":"undetectable","languages":["ko"]}})"},
        {{"auto", {}, false, multi, false},
         R"({"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}})"},
        {{"auto", {"fr", "en"}, true, {{"en", "fr"}, true, false}, false}, R"({"kind":"auto"})"},
        {{"auto", {}, false, {}, false}, R"({"kind":"auto"})"},
        {{"fr", {}, false, {}, false}, R"({"kind":"selected","language":"fr"})"},
    };
    // The JSON is compared as text, so the order of its keys and the absence of spaces are part of
    // what is checked.
    for (const auto & c : cases)
        EXPECT_EQ(language_status_json(c.in, detector), c.want);
}

} // namespace
} // namespace sonvera::transcription
