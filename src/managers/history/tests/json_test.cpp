/*
 * Pins down the JSON text that history entries and update payloads turn into, and the labels of
 * the language sources. Where key order and nulls matter, the tests compare whole strings;
 * elsewhere they parse the result and look at single values. Each entry test starts from the same
 * minimal entry and changes what it needs.
 */
#include "managers/history/history_json.h"

#include <gtest/gtest.h>

namespace sonvera::history {
namespace {

// Leaves the optional fields and both flags at their defaults, so the first test also covers those
// defaults. The quotes in the text force escaping.
HistoryEntry bare_entry() {
    HistoryEntry entry;
    entry.id = 3;
    entry.file_name = "tarvo-1700000000.wav";
    entry.timestamp = 1700000000;
    entry.title = "November 14, 2023 - 10:13PM";
    entry.transcription_text = "hello \"world\"";
    return entry;
}

TEST(HistoryJson, AbsentOptionalValuesAreNullAndKeysKeepTheirOrder) {
    // The comparison is on raw text because a parsed object would not reveal a changed spacing,
    // and a missing key could pass for null.
    EXPECT_EQ(serialize(bare_entry()),
              R"({"id":3,"file_name":"tarvo-1700000000.wav","timestamp":1700000000,"saved":false,)"
              R"("title":"November 14, 2023 - 10:13PM","transcription_text":"hello \"world\"",)"
              R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false,)"
              R"("source_name":null,"language":null,"language_source":null})");
}

TEST(HistoryJson, PresentValuesAndLanguageSourceLabels) {
    auto entry = bare_entry();
    entry.saved = true;
    entry.post_processed_text = "Hello, world.";
    entry.post_process_prompt = "Fix ${output}";
    entry.post_process_requested = true;
    entry.source_name = "talk.mp3";
    entry.language = "de";
    entry.language_source = LanguageSource::detected;
    const auto json = nlohmann::ordered_json::parse(serialize(entry));
    EXPECT_EQ(json["saved"], true);
    EXPECT_EQ(json["post_processed_text"], "Hello, world.");
    EXPECT_EQ(json["post_process_prompt"], "Fix ${output}");
    EXPECT_EQ(json["source_name"], "talk.mp3");
    EXPECT_EQ(json["language"], "de");
    EXPECT_EQ(json["language_source"], "detected");
}

TEST(HistoryJson, UpdatePayloadsStartWithTheirAction) {
    const auto entry = bare_entry();
    // The nested entry is compared with serialize(entry), so an entry must look the same alone and
    // inside a payload.
    EXPECT_EQ(serialize(HistoryUpdatePayload{EntryAdded{entry}}),
              R"({"action":"added","entry":)" + serialize(entry) + "}");
    EXPECT_EQ(serialize(HistoryUpdatePayload{EntryUpdated{entry}}),
              R"({"action":"updated","entry":)" + serialize(entry) + "}");
    EXPECT_EQ(serialize(HistoryUpdatePayload{EntryDeleted{42}}), R"({"action":"deleted","id":42})");
    // A negative id has to come through unchanged, sign included.
    EXPECT_EQ(serialize(HistoryUpdatePayload{EntryToggled{-7}}), R"({"action":"toggled","id":-7})");
}

TEST(HistoryJson, DamagedTextIsReplacedRatherThanFailing) {
    auto entry = bare_entry();
    // The byte 0xFF can't occur in valid UTF-8. It is expected to come out as U+FFFD, whose UTF-8
    // form is EF BF BD, with the text around it intact.
    entry.transcription_text = "bad \xff byte";
    const auto json = nlohmann::ordered_json::parse(serialize(entry));
    EXPECT_EQ(json["transcription_text"], "bad \xEF\xBF\xBD byte");
}

TEST(LanguageSource, LabelsRoundTripAndOthersAreRefused) {
    for (auto source : {LanguageSource::selected, LanguageSource::model, LanguageSource::detected,
                        LanguageSource::fallback}) {
        EXPECT_EQ(parse_language_source(language_source_label(source)), source);
    }
    // Matching is exact: another case, an empty string or a leading space gives nullopt instead of
    // a near match.
    for (const char * other : {"auto", "SELECTED", "Model", "", " detected"}) {
        EXPECT_EQ(parse_language_source(other), std::nullopt) << other;
    }
}

} // namespace
} // namespace sonvera::history
