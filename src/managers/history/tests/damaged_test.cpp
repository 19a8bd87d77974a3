// A history database that SQLite cannot read: kept aside byte for byte, a new history in its place.
#include "history_test_support.h"
#include "managers/history/damaged_database.h"

#include <algorithm>
#include <sstream>

namespace sonvera::history::testing {
namespace {

std::string bytes_of(const std::filesystem::path & path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Lists the databases set aside in `folder`. The -wal and -journal companions are skipped so that
// one kept database counts once, and the result is sorted because directory iteration has no fixed
// order.
std::vector<std::filesystem::path> kept_files(const std::filesystem::path & folder) {
    std::vector<std::filesystem::path> found;
    for (const auto & item : std::filesystem::directory_iterator(folder)) {
        const auto name = item.path().filename().string();
        if (name.starts_with("history.db.damaged-") && !name.ends_with("-wal") && !name.ends_with("-journal"))
            found.push_back(item.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

class DamagedDatabase : public HistoryTest {
protected:
    // A sound history with enough rows to span several pages, then cut to `size` bytes.
    void write_truncated_history(std::uintmax_t size) {
        {
            // The inner scope ends the manager before the file is measured and cut.
            auto manager = make_manager();
            for (int i = 0; i < 200; ++i)
                insert_row(now_ - i, false, "talk.wav", "tarvo-" + std::to_string(i) + ".wav");
        }
        // resize_file would lengthen a shorter file with zeros instead of cutting it. A failed
        // ASSERT leaves only this helper, not the test that called it.
        ASSERT_GT(std::filesystem::file_size(db_file()), size);
        std::filesystem::resize_file(db_file(), size);
    }

    // The start-up that follows: a new, working history, the old bytes kept under a telling name.
    void expect_kept_and_renewed(const std::string & old_bytes) {
        LogCapture logs;
        auto manager = HistoryManager::create(options());
        ASSERT_TRUE(manager) << manager.error();
        const auto kept = kept_files(data_dir_);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(manager->damaged_database_kept_as(), kept.front());
        EXPECT_EQ(bytes_of(kept.front()), old_bytes);
        EXPECT_TRUE(logs.mentions("kept it as " + kept.front().string()));
        // Equals the number of migrations in history_schema.cpp and has to grow with them.
        EXPECT_EQ(query_int("PRAGMA user_version"), 4);
        HistoryEntry entry;
        entry.file_name = "tarvo-1.wav";
        entry.timestamp = now_;
        entry.transcription_text = "after";
        ASSERT_TRUE(manager->add_entry(entry));
        // Just the entry added above: no rows are carried over from the damaged file.
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);

        // The next start finds a sound file and keeps nothing more.
        auto again = HistoryManager::create(options());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->damaged_database_kept_as(), std::nullopt);
        EXPECT_EQ(kept_files(data_dir_).size(), 1u);
    }
};

TEST_F(DamagedDatabase, AFileThatIsNotADatabaseIsKeptAsideAndANewHistoryStarts) {
    // SQLite recognises its files by a fixed header, which this text lacks.
    const std::string junk(6000, 'x');
    std::ofstream(db_file(), std::ios::binary) << junk;
    expect_kept_and_renewed(junk);
}

TEST_F(DamagedDatabase, AHistoryCutTo5000BytesIsKeptAsideAndANewHistoryStarts) {
    // SQLite page sizes are powers of two, so 5000 bytes ends inside a page while the file header
    // survives.
    write_truncated_history(5000);
    // The argument is read before the function body runs, so it holds the cut file as it was
    // before the start-up replaces it.
    expect_kept_and_renewed(bytes_of(db_file()));
}

TEST_F(DamagedDatabase, FailuresThatDoNotSayTheFileIsDamagedLeaveItAlone) {
    {
        auto manager = make_manager();
        insert_row(now_);
    }
    // The file stays readable, but the manager refuses to open a history with this version. That
    // gives a failed start without damage, after which the file must be unchanged and no copy may
    // appear.
    exec("PRAGMA user_version = -1");
    const auto before = bytes_of(db_file());
    EXPECT_FALSE(database_is_damaged(db_file()));
    auto manager = HistoryManager::create(options());
    EXPECT_FALSE(manager);
    EXPECT_EQ(bytes_of(db_file()), before);
    EXPECT_TRUE(kept_files(data_dir_).empty());
    // A file that does not exist does not count as damaged either.
    EXPECT_FALSE(database_is_damaged(data_dir_ / "missing.db"));
}

} // namespace
} // namespace sonvera::history::testing
