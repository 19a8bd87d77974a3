/*
 * Tests how single history entries are stored, read back, updated and announced. The tests work on
 * a real database file through HistoryManager and use plain SQL where they need a state that the
 * manager would not produce. Events land in events_.sent of the fixture, where tests compare their
 * payloads with the serialized entry or check that none was sent. The last test lets several
 * threads add entries through one manager.
 */
#include "history_test_support.h"
#include "managers/history/history_json.h"

#include <limits>
#include <set>
#include <thread>

namespace sonvera::history::testing {
namespace {

class EntriesTest : public HistoryTest {
protected:
    // Titles are made in local time, so the zone is pinned to UTC to give the same text on each
    // machine. tzset makes the C library take up the changed variable.
    void SetUp() override {
        HistoryTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
    }

    // A minimal entry whose file name follows from the timestamp, so different timestamps give
    // different names.
    static HistoryEntry dictation(std::int64_t timestamp) {
        HistoryEntry entry;
        entry.file_name = "tarvo-" + std::to_string(timestamp) + ".wav";
        entry.timestamp = timestamp;
        entry.transcription_text = "hello";
        return entry;
    }
};

TEST_F(EntriesTest, AddReplacesIdAndTitleAndAnnouncesTheStoredEntry) {
    auto manager = make_manager();
    auto sent = dictation(1'700'000'000);
    sent.id = 0;
    sent.title = "";
    sent.post_processed_text = "Hello.";
    sent.post_process_prompt = "Tidy ${output}";
    sent.post_process_requested = true;
    sent.language = "en";
    sent.language_source = LanguageSource::selected;

    auto first = manager.add_entry(sent);
    ASSERT_TRUE(first) << first.error();
    auto second = manager.add_entry(dictation(1'700'000'001));
    ASSERT_TRUE(second);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(second->id, 2);
    // 1,700,000,000 is 22:13:20 UTC on that day; hour 22 is shown as 10 with PM.
    EXPECT_EQ(first->title, "November 14, 2023 - 10:13PM");

    ASSERT_EQ(events_.sent.size(), 2u);
    EXPECT_EQ(events_.sent[0].event, "history-update-payload");
    // The event carries the entry as returned, with the new id and title, not the one passed in.
    EXPECT_EQ(events_.sent[0].payload, serialize(HistoryUpdatePayload{EntryAdded{*first}}));
    EXPECT_EQ(manager.get_entry_by_id(first->id).value(), first);
}

TEST_F(EntriesTest, TitleFallsBackBeyondTheDateRange) {
    auto manager = make_manager();
    // The largest 64-bit second lies some 292 billion years ahead, a year that tm_year cannot
    // hold, so history_title falls back to the number.
    auto entry = manager.add_entry(dictation(std::numeric_limits<std::int64_t>::max()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(manager.get_entry_by_id(entry->id).value()->title, "Recording 9223372036854775807");
}

TEST_F(EntriesTest, StoredValuesReadBackAsTheEntryFieldsSay) {
    auto manager = make_manager();
    const auto id = manager.add_entry(dictation(100)).value().id;
    // An absent source is stored as SQL NULL, not as an empty text.
    EXPECT_EQ(query_int("SELECT language_source IS NULL FROM transcription_history WHERE id = 1"), 1);
    EXPECT_EQ(manager.get_entry_by_id(id).value()->language_source, std::nullopt);

    // Labels other than the four read back as no source; any non-zero flag reads as set.
    for (const char * label : {"auto", "SELECTED"}) {
        // Written with plain SQL because the entry field is an enum and cannot carry such labels.
        exec("UPDATE transcription_history SET language_source = '" + std::string(label) + "', saved = 2");
        auto entry = manager.get_entry_by_id(id).value();
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->language_source, std::nullopt) << label;
        EXPECT_TRUE(entry->saved);
    }
    // An unknown id is no failure: the outer result holds a value and the optional inside it is
    // empty.
    EXPECT_EQ(manager.get_entry_by_id(999).value(), std::nullopt);
}

TEST_F(EntriesTest, UpdateReplacesTranscriptAndLanguageOnly) {
    auto manager = make_manager();
    auto added = dictation(100);
    added.source_name = "talk.mp3";
    added.transcription_text = "";
    added.language = "fr";
    added.language_source = LanguageSource::model;
    const auto stored = manager.add_entry(added).value();
    // Drops the event from add_entry, so the count below covers the update alone.
    events_.sent.clear();

    // Passing no language clears both the code "fr" and its source rather than keeping the old
    // ones.
    auto updated = manager.update_transcription(stored.id, "bonjour", "Bonjour.", "Tidy", std::nullopt);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->transcription_text, "bonjour");
    EXPECT_EQ(updated->post_processed_text, "Bonjour.");
    EXPECT_EQ(updated->language, std::nullopt);
    EXPECT_EQ(updated->language_source, std::nullopt);
    EXPECT_EQ(updated->file_name, stored.file_name);
    EXPECT_EQ(updated->title, stored.title);
    EXPECT_EQ(updated->source_name, "talk.mp3");
    ASSERT_EQ(events_.sent.size(), 1u);
    EXPECT_EQ(events_.sent[0].payload, serialize(HistoryUpdatePayload{EntryUpdated{*updated}}));

    // A language may have a code without a source. The missing post-processed text replaces the
    // earlier "Bonjour.", so an update never merges with what was there.
    auto with_code = manager.update_transcription(stored.id, "hallo", std::nullopt, std::nullopt,
                                                  TranscriptLanguage{"de", std::nullopt});
    ASSERT_TRUE(with_code);
    EXPECT_EQ(with_code->language, "de");
    EXPECT_EQ(with_code->language_source, std::nullopt);
    EXPECT_EQ(with_code->post_processed_text, std::nullopt);
}

TEST_F(EntriesTest, UpdatingAMissingEntryFailsWithoutAnEvent) {
    auto manager = make_manager();
    auto result = manager.update_transcription(99, "text", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "History entry 99 not found");
    // The literal above pins the wording; this line pins that the helper gives the same text.
    EXPECT_EQ(result.error(), history_entry_not_found(99));
    EXPECT_TRUE(events_.sent.empty());
}

// The rows are built from constants in the SELECT, so neither a manager nor a history table is
// needed to test the mapping.
TEST_F(EntriesTest, MappingRefusesMissingColumnsAndWrongTypes) {
    auto db = sqlite::Connection::open(db_file()).value();
    auto wrong_type =
        db.prepare("SELECT 1 AS id, NULL AS file_name, 2 AS timestamp, 0 AS saved, 't' AS title, "
                   "'x' AS transcription_text, NULL AS post_processed_text, NULL AS post_process_prompt, "
                   "0 AS post_process_requested, NULL AS source_name, NULL AS language, "
                   "NULL AS language_source")
            .value();
    ASSERT_TRUE(wrong_type.step().value());
    // Column indexes count from 0, so file_name, the second column, is reported as 1.
    EXPECT_EQ(HistoryManager::map_history_entry(wrong_type).error(),
              "Invalid column type Null at index: 1, name: file_name");

    auto missing = db.prepare("SELECT 1 AS id, 'a.wav' AS file_name").value();
    ASSERT_TRUE(missing.step().value());
    // id and file_name are present, so timestamp is the first column found missing.
    EXPECT_EQ(HistoryManager::map_history_entry(missing).error(), "Invalid column name: timestamp");

    // Any column order will do.
    auto reordered =
        db.prepare("SELECT NULL AS language_source, NULL AS language, NULL AS source_name, "
                   "0 AS post_process_requested, NULL AS post_process_prompt, NULL AS post_processed_text, "
                   "'x' AS transcription_text, 't' AS title, 1 AS saved, 2 AS timestamp, "
                   "'a.wav' AS file_name, 5 AS id")
            .value();
    // Columns are looked up by name; reading by position would take the NULL in the first column
    // for the id.
    ASSERT_TRUE(reordered.step().value());
    auto entry = HistoryManager::map_history_entry(reordered);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, 5);
    EXPECT_TRUE(entry->saved);
}

TEST_F(EntriesTest, AFailedEventIsLoggedAndTheEntryStaysStored) {
    auto manager = make_manager();
    // Makes the fixture's event sink report this failure. Storing and announcing are separate
    // steps, and a lost event does not undo the row.
    events_.failure = "window gone";
    LogCapture logs;
    auto entry = manager.add_entry(dictation(100));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to emit history-updated event: window gone"));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);
}

TEST_F(EntriesTest, ADatabaseFailureIsReturnedAndNothingIsSent) {
    auto manager = make_manager();
    // The table vanishes under a running manager. add_entry does not create it again, so SQLite's
    // own message comes back.
    exec("DROP TABLE transcription_history");
    auto entry = manager.add_entry(dictation(100));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "no such table: transcription_history");
    EXPECT_TRUE(events_.sent.empty());
    // Here the outer result itself is an error, unlike the lookup of an unknown id, which succeeds
    // with an empty optional.
    EXPECT_FALSE(manager.get_entry_by_id(1));
}

TEST_F(EntriesTest, ConcurrentWritersEachGetTheirOwnRowId) {
    auto manager = make_manager();
    constexpr int threads = 4, per_thread = 5;
    // Sized before the threads start, and each thread appends only to its own inner list, so the
    // ids need no lock. The shared error list does.
    std::vector<std::vector<std::int64_t>> ids(threads);
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // With i below 5 the timestamps cannot collide: thread 3 uses 300 to 304.
                auto entry = manager.add_entry(dictation(t * 100 + i));
                if (entry) {
                    ids[t].push_back(entry->id);
                } else {
                    std::lock_guard lock(errors_mutex);
                    errors.push_back(entry.error());
                }
            }
        });
    }
    // The lists are read without a lock below, which is sound only once all writers have ended.
    for (auto & w : writers)
        w.join();
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
    std::set<std::int64_t> unique;
    for (const auto & list : ids)
        unique.insert(list.begin(), list.end());
    // 4 threads with 5 entries give 20 ids; one handed out twice would make the set smaller.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), threads * per_thread);
}

} // namespace
} // namespace sonvera::history::testing
