/*
 * Checks the clean-up of finished transcripts, first as a whole and then piece by piece. A table
 * of cases runs through post_filter_transcript, which corrects custom words, removes fillers,
 * collapses stutters and white space and converts Chinese script, with the language source
 * deciding which fillers and which conversion apply. The later tests call the helpers for keys,
 * Soundex, edit distance, capitals and language identification directly, so a failing table row
 * can be traced to the step behind it.
 */
#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/filler_words.h"
#include "audio_toolkit/text/filter_settings.h"
#include "audio_toolkit/text/language_id.h"
#include "audio_toolkit/text/post_filter.h"

#include <gtest/gtest.h>

namespace sonvera::audio_toolkit {
namespace {

using Kind = LanguageSource::Kind;

// Rows fill these members by position, so their order matters. The defaults let a row leave out
// its tail and mean English chosen by the user, with custom words on and no candidate languages.
struct Case {
    const char * name;
    std::string input;
    std::string expected;
    TranscriptFilterSettings settings;
    LanguageSource source{Kind::user_selected, "en"};
    bool skip_custom_words = false;
    std::vector<std::string> candidates = {};
};

// GoogleTest finds this overload by argument type and prints the row's name in a failure message
// instead of its raw bytes.
void PrintTo(const Case & c, std::ostream * os) {
    *os << c.name;
}

TranscriptFilterSettings words(std::vector<std::string> custom) {
    TranscriptFilterSettings settings;
    settings.custom_words = std::move(custom);
    return settings;
}

// An absent list and an empty one differ: without a list the built-in fillers apply, while an
// empty list replaces them and removes nothing.
TranscriptFilterSettings fillers(std::optional<std::vector<std::string>> custom) {
    TranscriptFilterSettings settings;
    settings.custom_filler_words = std::move(custom);
    return settings;
}

TranscriptFilterSettings script(ChineseScript target) {
    TranscriptFilterSettings settings;
    settings.chinese_script = target;
    return settings;
}

// Keeps filler removal out of the stutter and white space rows, so that only the step under test
// can change the text.
TranscriptFilterSettings no_fillers() {
    TranscriptFilterSettings settings;
    settings.filler_word_removal_enabled = false;
    return settings;
}

class PostFilter : public ::testing::TestWithParam<Case> {};

TEST_P(PostFilter, CleansTheTranscript) {
    const Case & c = GetParam();
    EXPECT_EQ(post_filter_transcript(c.input, c.settings, c.skip_custom_words, c.source, c.candidates),
              c.expected);
}

// Rows are grouped by step. In the first, "kuber netties" is matched as the joined "kubernetties",
// two edits from "kubernetes" and with the same Soundex code. A comma between words stops such
// joining, as "new, york" shows. A stutter needs three equal words to collapse, so "the the"
// stays, and the mark in "GO!" breaks a run. The same character 衞 is converted for "yue" but not
// for "zh", which shows that the language code picks the table.
const Case cases[] = {
    // custom words
    {"sounds_like_two_words", "we deploy on kuber netties today", "we deploy on Kubernetes today",
     words({"Kubernetes"})},
    {"ampersand_spelled_out", "call at and t now", "call AT&T now", words({"AT&T"})},
    {"all_capitals_stay_capitals", "IPHONE", "IPHONE", words({"iPhone"})},
    {"first_capital_and_comma_kept", "Iphone,", "IPhone,", words({"iPhone"})},
    {"typed_casing", "iphone", "iPhone", words({"iPhone"})},
    {"phrase_stops_at_a_comma", "new, york", "new, york", words({"NewYork"})},
    {"phrase_within_words", "I love new york", "I love NewYork", words({"NewYork"})},
    {"non_ascii_word_has_no_key", "zurich zürich", "zurich zürich", words({"Zürich"})},
    {"vocabulary_already_used",
     "we deploy on kuber netties today",
     "we deploy on kuber netties today",
     words({"Kubernetes"}),
     {Kind::user_selected, "en"},
     true},
    {"affixes_kept_around_replacement", "(kuber netties).", "(Kubernetes).", words({"Kubernetes"})},
    // filler words
    {"english_fillers", "Um, I think, uh, we should", "I think, we should", {}},
    {"capital_after_removed_sentence_start", "Uh, so we start.", "So we start.", {}},
    {"capital_after_full_stop", "Fine. Uh, yes.", "Fine. Yes.", {}},
    {"empty_custom_list_removes_nothing", "uh, well, um", "uh, well, um",
     fillers(std::vector<std::string>{})},
    {"custom_list_replaces_builtins", "uh like totally like", "uh totally",
     fillers(std::vector<std::string>{"like"})},
    {"german_fillers", "Also äh ich ÄHM denke um", "Also ich denke um", {}, {Kind::user_selected, "de-DE"}},
    {"uppercase_code_gets_common_words", "um uh ah hmm", "um ah", {}, {Kind::user_selected, "EN"}},
    {"french_filler", "euh je pense euh.", "je pense", {}, {Kind::model_detected, "fr"}},
    {"cyrillic_common_filler", "Хм, я думаю", "Я думаю", {}, {Kind::model_detected, "ru"}},
    {"translated_means_english", "ah okay", "okay", {}, {Kind::translated_to_english, ""}},
    {"whole_words_only", "umbrella hum uh-huh", "umbrella hum -huh", {}},
    {"removal_switched_off", "uh, fine", "uh, fine", no_fillers()},
    // stutters and white space
    {"three_equal_words_collapse", "the the the cat", "the cat", no_fillers()},
    {"two_equal_words_stay", "the the cat", "the the cat", no_fillers()},
    {"case_insensitive_run", "No no NO way", "No way", no_fillers()},
    {"non_letter_word_breaks_run", "Go go GO!", "Go go GO!", no_fillers()},
    {"line_breaks_become_spaces", "first line\n\nsecond\tline\r\nthird", "first line second line third",
     no_fillers()},
    {"white_space_only", " \n\t\u3000 ", "", no_fillers()},
    // Chinese script
    {"taiwan_code_converts",
     "我們說漢語",
     "我们说汉语",
     script(ChineseScript::simplified),
     {Kind::user_selected, "zh-TW"}},
    {"cantonese_uses_hong_kong_table",
     "衞生",
     "卫生",
     script(ChineseScript::simplified),
     {Kind::model_detected, "yue"}},
    {"mandarin_table_without_cantonese",
     "衞生",
     "衞生",
     script(ChineseScript::simplified),
     {Kind::model_detected, "zh"}},
    {"identified_from_text",
     "我們今天在台北討論這個重要的問題，然後大家一起去吃飯。",
     "我们今天在台北讨论这个重要的问题，然后大家一起去吃饭。",
     script(ChineseScript::simplified),
     {Kind::unknown, ""}},
    {"as_transcribed_keeps_script", "我們說漢語", "我們說漢語", {}, {Kind::user_selected, "zh"}},
    {"other_language_not_converted",
     "我們說漢語",
     "我們說漢語",
     script(ChineseScript::simplified),
     {Kind::user_selected, "ja"}},
};

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Examples, PostFilter, ::testing::ValuesIn(cases),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(PostFilter, ReadsItsFieldsFromTheApplicationSettings) {
    settings::AppSettings app;
    app.custom_words = {"Kubernetes"};
    app.custom_filler_words = std::vector<std::string>{"like"};
    app.chinese_script = settings::ChineseScript::simplified;
    const auto mapped = transcript_filter_settings(app);
    const LanguageSource english{Kind::user_selected, "en"};
    // One call shows two mapped fields at work: "like" goes as a filler and "kuber netties"
    // becomes the custom word.
    EXPECT_EQ(post_filter_transcript("like kuber netties", mapped, false, english, {}), "Kubernetes");
    EXPECT_EQ(post_filter_transcript("漢語", mapped, false, {Kind::user_selected, "zh-TW"}, {}), "汉语");

    app.filler_word_removal_enabled = false;
    // At a threshold of 0.0 a match two edits away is refused. The changed settings are mapped
    // again for the call below.
    app.word_correction_threshold = 0.0;
    EXPECT_EQ(
        post_filter_transcript("like kuber netties", transcript_filter_settings(app), false, english, {}),
        "like kuber netties");
}

TEST(CustomWords, KeysSoundexAndDistance) {
    // An ampersand gives one key without it and one with it spelled out, so the spoken "at and t"
    // can also be matched.
    EXPECT_EQ(custom_word_keys("AT&T"), (std::vector<std::string>{"att", "atandt"}));
    EXPECT_EQ(custom_word_keys("Kubernetes"), std::vector<std::string>{"kubernetes"});
    // A word with a non-ASCII letter has no key and so is never matched, which is why the "zurich
    // zürich" row stays as it is.
    EXPECT_TRUE(custom_word_keys("Zürich").empty());
    EXPECT_TRUE(custom_word_keys("&").size() == 1); // only the spelled-out "and"
    // After the k, the letters b, r and n give 1, 6 and 5. The code is then full, so the different
    // endings of this word and the next no longer count.
    EXPECT_EQ(american_soundex("kubernetes"), "k165");
    EXPECT_EQ(american_soundex("kubernetties"), "k165");
    EXPECT_EQ(american_soundex("Ashcraft"), "a261"); // h does not separate s and c
    EXPECT_EQ(american_soundex("Pfister"), "p236");  // the first letter's own code collapses
    // The z after c repeats its code and collapses, but the vowel before k lets the same code
    // appear again: 5, 2, 2.
    EXPECT_EQ(american_soundex("Tymczak"), "t522");
    // Removing one t and the i turns the first word into the second.
    EXPECT_EQ(levenshtein_distance("kubernetties", "kubernetes"), 2u);
    EXPECT_EQ(levenshtein_distance("", "abc"), 3u);
    // Unlike the keys above, this form keeps non-ASCII letters, in lower case, and drops spaces
    // and punctuation.
    EXPECT_EQ(normalize_for_matching("Çava-Bien 42!"), "çavabien42");
    const auto affixes = split_token_affixes("«hello»,");
    EXPECT_EQ(affixes.leading, "«");
    EXPECT_EQ(affixes.trailing, "»,");
}

TEST(FillerWords, PendingCapitalWaitsForALetterOrDigit) {
    std::string out;
    bool pending = true;
    // Text without a letter or digit is appended as it is and leaves the flag set for the next
    // piece.
    append_with_pending_capital(out, " ... ", pending);
    EXPECT_TRUE(pending);
    append_with_pending_capital(out, " élan", pending);
    EXPECT_FALSE(pending);
    // The output grows across both calls, so the space that ends the first piece and the one that
    // starts the second are both kept.
    EXPECT_EQ(out, " ...  Élan");
    // The region after the underscore does not matter: "de_AT" gets the German list.
    EXPECT_EQ(builtin_filler_words(std::string_view("de_AT")).back(), "ähm");
    EXPECT_EQ(builtin_filler_words(std::nullopt).size(), 13u);
}

TEST(LanguageId, NamesTheLanguageAmongTheAllowedOnes) {
    const std::string german = "Ich glaube, dass wir morgen früh mit dem Zug nach Berlin fahren sollten.";
    // An empty list of allowed languages means no restriction.
    EXPECT_EQ(identify_text_language(german, {}), "de");
    const std::vector<std::string> allowed = {"en-US", "de"};
    EXPECT_EQ(identify_text_language(german, allowed), "de");
    const std::vector<std::string> other = {"fr", "es"};
    // When the allowed languages do not fit the text, the result is empty rather than the nearest
    // of them.
    EXPECT_EQ(identify_text_language(german, other), std::nullopt);
    EXPECT_EQ(identify_text_language("", {}), std::nullopt);
    // The byte 0xff never occurs in UTF-8, so this input must give no language.
    EXPECT_EQ(identify_text_language("\xff\xfe broken", {}), std::nullopt);
}

TEST(LanguageId, IdentifiedLanguageChoosesTheFillerWords) {
    TranscriptFilterSettings settings;
    const LanguageSource unknown{Kind::unknown, ""};
    // With an unknown source the language is identified from the text itself. German makes "Äh" a
    // filler, and its capital passes to "ich".
    EXPECT_EQ(
        post_filter_transcript("Äh, ich glaube, dass wir morgen früh mit dem Zug nach Berlin fahren sollten.",
                               settings, false, unknown, {}),
        "Ich glaube, dass wir morgen früh mit dem Zug nach Berlin fahren sollten.");
    // Case and the kind of separator are ignored and only the part before the separator counts, so
    // "-zh", where that part is empty, maps to other.
    EXPECT_EQ(map_detected_language("ZH_Hant"), DetectedLanguage::chinese);
    EXPECT_EQ(map_detected_language("yue-HK"), DetectedLanguage::cantonese);
    EXPECT_EQ(map_detected_language("-zh"), DetectedLanguage::other);
}

} // namespace
} // namespace sonvera::audio_toolkit
