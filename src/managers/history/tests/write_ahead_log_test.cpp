// The history's write-ahead log: entries stored through short-lived connections stay in the log while the
// manager lives (no copy back, with its syncs, at each close), every new connection sees them, and when the
// last copy of the manager goes the database file alone holds them.

#include "history_test_support.h"

#include <optional>

namespace sonvera::history::testing {
namespace {

class WriteAheadLogTest : public HistoryTest {
protected:
    std::filesystem::path wal_file() const { return data_dir_ / "history.db-wal"; }

    static HistoryEntry dictation(std::int64_t timestamp) {
        HistoryEntry entry;
        entry.file_name = "tarvo-" + std::to_string(timestamp) + ".wav";
        entry.timestamp = timestamp;
        entry.transcription_text = "hello";
        return entry;
    }
};

TEST_F(WriteAheadLogTest, EntriesStayInTheLogWhileTheManagerLivesAndInTheFileAfterIt) {
    {
        std::optional<HistoryManager> manager = make_manager();
        EXPECT_EQ(query_int("SELECT journal_mode = 'wal' FROM pragma_journal_mode"), 1);
        for (std::int64_t t = 1; t <= 3; ++t)
            ASSERT_TRUE(manager->add_entry(dictation(1'700'000'000 + t)));
        // Each add closed its connection; the log was not copied back and removed.
        EXPECT_TRUE(std::filesystem::exists(wal_file()));
        EXPECT_GT(std::filesystem::file_size(wal_file()), 0u);
        // A copy shares the log's keeper: the original going leaves it open.
        HistoryManager copy = *manager;
        manager.reset();
        ASSERT_TRUE(copy.add_entry(dictation(1'700'000'004)));
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 4);
    }
    EXPECT_FALSE(std::filesystem::exists(wal_file()));
    // The file alone, read without the log, has every entry.
    const auto copied = data_dir_ / "copied.db";
    std::filesystem::copy_file(db_file(), copied);
    auto db = sqlite::Connection::open(copied).value();
    auto count = db.prepare("SELECT COUNT(*) FROM transcription_history").value();
    ASSERT_TRUE(count.step().value());
    EXPECT_EQ(count.int64_at(0).value(), 4);
}

} // namespace
} // namespace sonvera::history::testing
