/*
 * Checks which entries a cleanup removes, by count or by age, and what happens to their
 * recordings. Only unsaved dictations, rows with saved = 0 and no source_name, may go; saved
 * entries and transcribed files stay however old they are. The tests build a manager first, since
 * that creates the table and the recordings folder, then insert rows directly and run the cleanup.
 * Results are read back through separate connections, from the disk and from the captured log.
 */
#include "history_test_support.h"

namespace sonvera::history::testing {
namespace {

class RetentionTest : public HistoryTest {
protected:
    // Seven unsaved dictations at timestamps 1..7 (ids 1..7), each with its recording, plus a saved
    // dictation and a transcribed file, both older than all of them.
    void add_history() {
        for (std::int64_t t = 1; t <= 7; ++t) {
            insert_row(t);
            touch_recording("tarvo-" + std::to_string(t) + ".wav");
        }
        // Timestamp 0 makes these two older than the dictations, so a cleanup that ignored the
        // saved flag or the source name would take them first.
        saved_id_ = insert_row(0, true, nullptr, "saved.wav");
        file_id_ = insert_row(0, false, "talk.mp3", "tarvo-file-0.wav");
        touch_recording("saved.wav");
        touch_recording("tarvo-file-0.wav");
    }

    std::vector<std::int64_t> remaining_dictations() {
        std::vector<std::int64_t> timestamps;
        auto db = sqlite::Connection::open(db_file()).value();
        // The filter is the rule for what a cleanup may delete, so saved and transcribed rows
        // don't show up here. Sorting by timestamp lets callers compare with a plain ascending
        // list.
        auto select =
            db.prepare("SELECT timestamp FROM transcription_history WHERE saved = 0 AND source_name IS "
                       "NULL ORDER BY timestamp")
                .value();
        while (select.step().value())
            timestamps.push_back(select.int64_at(0).value());
        return timestamps;
    }

    // Needs saved_id_ and file_id_ set, and both recordings created, by the test beforehand.
    void expect_kept_rows_untouched() {
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history WHERE id IN (" +
                            std::to_string(saved_id_) + ", " + std::to_string(file_id_) + ")"),
                  2);
        EXPECT_TRUE(recording_exists("saved.wav"));
        EXPECT_TRUE(recording_exists("tarvo-file-0.wav"));
    }

    std::int64_t saved_id_ = 0;
    std::int64_t file_id_ = 0;
};

struct LimitCase {
    std::uint64_t limit;
    std::vector<std::int64_t> kept;
    const char * logged; // nullptr: no count line
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the case in failure
// output; otherwise it would print raw bytes.
void PrintTo(const LimitCase & c, std::ostream * os) {
    *os << "limit " << c.limit;
}

class PreserveLimitTest : public RetentionTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PreserveLimitTest, KeepsTheNewestUnsavedDictations) {
    const auto & c = GetParam();
    auto manager = make_manager();
    add_history();
    // Captured from here on, so that lines logged while the manager was built can't satisfy the
    // checks below.
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries({c.limit, RetentionPeriod::preserve_limit}));
    EXPECT_EQ(remaining_dictations(), c.kept);
    for (std::int64_t t = 1; t <= 7; ++t) {
        // Row and recording share one fate: with limit 5, tarvo-1.wav and tarvo-2.wav are gone and
        // tarvo-3.wav to tarvo-7.wav remain.
        const bool kept = std::find(c.kept.begin(), c.kept.end(), t) != c.kept.end();
        EXPECT_EQ(recording_exists("tarvo-" + std::to_string(t) + ".wav"), kept) << t;
    }
    expect_kept_rows_untouched();
    if (c.logged) {
        EXPECT_TRUE(logs.contains(spdlog::level::debug, c.logged));
    } else {
        EXPECT_FALSE(logs.mentions("Cleaned up"));
    }
    // A cleanup deletes without sending an event for the entries it removes.
    EXPECT_TRUE(events_.sent.empty());
}

// With seven dictations, limit 5 removes 7 - 5 = 2 and limit 0 removes all seven. Limit 7 is the
// edge where nothing is left over, and 100 shows that a limit above the row count does no harm;
// both log no count line.
INSTANTIATE_TEST_SUITE_P(
    Limits, PreserveLimitTest,
    ::testing::Values(LimitCase{5, {3, 4, 5, 6, 7}, "Cleaned up 2 old history entries by count"},
                      LimitCase{0, {}, "Cleaned up 7 old history entries by count"},
                      LimitCase{7, {1, 2, 3, 4, 5, 6, 7}, nullptr},
                      LimitCase{100, {1, 2, 3, 4, 5, 6, 7}, nullptr}),
    [](const auto & info) { return "limit" + std::to_string(info.param.limit); });

TEST_F(RetentionTest, SameSecondDictationsKeepTheLaterOne) {
    auto manager = make_manager();
    const auto earlier = insert_row(10, false, nullptr, "tarvo-10.wav");
    const auto later = insert_row(10, false, nullptr, "tarvo-10-1.wav");
    // Both rows have timestamp 10, so time alone can't order them. With room for one, the row
    // inserted later, which has the higher id, must survive.
    ASSERT_TRUE(manager.cleanup_old_entries({1, RetentionPeriod::preserve_limit}));
    EXPECT_EQ(query_int("SELECT id FROM transcription_history"), later);
    EXPECT_NE(earlier, later);
}

struct AgeCase {
    RetentionPeriod period;
    // In seconds, and the exact length of the period: 259200 is 3 days, 1209600 is 14 days and
    // 7776000 is 90 days, so months3 counts days rather than calendar months.
    std::int64_t age;
};

void PrintTo(const AgeCase & c, std::ostream * os) {
    *os << retention_period_name(c.period);
}

class AgeLimitTest : public RetentionTest, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(AgeLimitTest, DeletesOnlyWhatIsStrictlyOlderThanTheCutoff) {
    const auto & c = GetParam();
    auto manager = make_manager();
    // The first row sits exactly on the cutoff and stays; the second is one second older and goes.
    // For days3 the cutoff is 1700000000 - 259200 = 1699740800, so 1699740799 is deleted.
    insert_row(now_ - c.age);
    insert_row(now_ - c.age - 1);
    saved_id_ = insert_row(0, true, nullptr, "saved.wav");
    file_id_ = insert_row(0, false, "talk.mp3", "tarvo-file-0.wav");
    touch_recording("saved.wav");
    touch_recording("tarvo-file-0.wav");
    touch_recording("tarvo-" + std::to_string(now_ - c.age - 1) + ".wav");

    LogCapture logs;
    // The limit of 0 would empty the list under preserve_limit. That the row on the cutoff
    // survives shows that age periods ignore it.
    ASSERT_TRUE(manager.cleanup_old_entries({0, c.period}));
    EXPECT_EQ(remaining_dictations(), std::vector<std::int64_t>{now_ - c.age});
    EXPECT_FALSE(recording_exists("tarvo-" + std::to_string(now_ - c.age - 1) + ".wav"));
    expect_kept_rows_untouched();
    EXPECT_TRUE(
        logs.contains(spdlog::level::debug, "Cleaned up 1 old history entries based on retention period"));
}

INSTANTIATE_TEST_SUITE_P(Periods, AgeLimitTest,
                         ::testing::Values(AgeCase{RetentionPeriod::days3, 259200},
                                           AgeCase{RetentionPeriod::weeks2, 1209600},
                                           AgeCase{RetentionPeriod::months3, 7776000}),
                         [](const auto & info) {
                             return std::string(retention_period_name(info.param.period));
                         });

TEST_F(RetentionTest, NeverDoesNotTouchTheDatabase) {
    auto manager = make_manager();
    // A folder where the database was: any attempt to open it fails.
    std::filesystem::remove(db_file());
    std::filesystem::create_directory(db_file());
    // Success here means the database was not opened. The two calls after it fail on the same
    // folder, which proves that the obstacle works.
    EXPECT_TRUE(manager.cleanup_old_entries({0, RetentionPeriod::never}));
    EXPECT_FALSE(manager.cleanup_old_entries({0, RetentionPeriod::preserve_limit}));
    EXPECT_FALSE(manager.cleanup_old_entries({0, RetentionPeriod::days3}));
}

TEST_F(RetentionTest, AMissingRecordingIsNeitherLoggedNorCounted) {
    auto manager = make_manager();
    insert_row(1, false, nullptr, "gone.wav");
    insert_row(2, false, nullptr, "here.wav");
    touch_recording("here.wav");
    LogCapture logs;
    // Both rows are deleted, but the logged count is 1: it counts recordings removed from disk,
    // not rows, and gone.wav had no file.
    ASSERT_TRUE(manager.cleanup_old_entries({0, RetentionPeriod::preserve_limit}));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_FALSE(logs.mentions("gone.wav"));
    EXPECT_TRUE(
        logs.contains(spdlog::level::debug, "Deleted old WAV file: " + (recordings() / "here.wav").string()));
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Cleaned up 1 old history entries by count"));
}

TEST_F(RetentionTest, RowsThatAreNoLongerUnsavedDictationsStayWithTheirRecordings) {
    auto manager = make_manager();
    add_history();
    // As if the user saved the entry between the selection and its deletion.
    const std::vector<RowToDelete> stale = {
        {saved_id_, "saved.wav"}, {file_id_, "tarvo-file-0.wav"}, {999, "x.wav"}};
    // Called directly to skip the selection, because the deletion has to check each row again by
    // itself. The saved row and the transcribed file fail that check, and id 999 doesn't exist, so
    // none of the three is removed or counted.
    auto removed = manager.delete_rows_and_files(stale);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);
    expect_kept_rows_untouched();
}

TEST_F(RetentionTest, AStoredNameWithADirectoryPartRemovesOnlyTheRow) {
    auto manager = make_manager();
    // Seen from the recordings folder, "../precious.txt" is this very file, so joining the stored
    // name to the folder would delete it.
    std::ofstream(data_dir_ / "precious.txt") << "keep";
    insert_row(1, false, nullptr, "../precious.txt");
    // ".." has no separator, yet it names the data directory, so it must be refused as well.
    insert_row(2, false, nullptr, "..");
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries({0, RetentionPeriod::preserve_limit}));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / "precious.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(recordings()));
    EXPECT_TRUE(logs.mentions("is not a bare name"));
}

TEST_F(RetentionTest, ARecordingThatCannotBeRemovedIsLoggedAndTheRunGoesOn) {
    auto manager = make_manager();
    insert_row(1, false, nullptr, "stuck.wav");
    // A folder with something in it can't be removed as a single file, which makes the deletion
    // fail whatever rights the test runs with.
    std::filesystem::create_directory(recordings() / "stuck.wav");
    std::ofstream(recordings() / "stuck.wav" / "inner") << "x";
    insert_row(2, false, nullptr, "fine.wav");
    touch_recording("fine.wav");
    LogCapture logs;
    ASSERT_TRUE(manager.cleanup_old_entries({0, RetentionPeriod::preserve_limit}));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_FALSE(recording_exists("fine.wav"));
    // Ends at the colon because the system's error text follows it.
    EXPECT_TRUE(logs.mentions("Failed to delete WAV file " + (recordings() / "stuck.wav").string() + ": "));
    // Both rows are gone, but only fine.wav was removed from disk, so the count is 1.
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Cleaned up 1 old history entries by count"));
}

TEST(RetentionPeriodNames, AreExactAndCaseSensitive) {
    for (auto period : {RetentionPeriod::never, RetentionPeriod::preserve_limit, RetentionPeriod::days3,
                        RetentionPeriod::weeks2, RetentionPeriod::months3}) {
        EXPECT_EQ(parse_retention_period(retention_period_name(period)), period);
    }
    // Near misses in case, spelling or trailing space must be refused, not mapped to some period.
    for (const char * other : {"Never", "days_3", "DAYS3", "", "months3 "}) {
        EXPECT_EQ(parse_retention_period(other), std::nullopt) << other;
    }
}

} // namespace
} // namespace sonvera::history::testing
