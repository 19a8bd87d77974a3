/*
 * Checks that creating a manager brings any history database, fresh, legacy, partly migrated or
 * newer, to a usable schema without losing rows. Starting states come from SQL fixtures loaded
 * with the sqlite3 shell before the manager is created, as creation is what runs the migrations.
 * The outcome is read from user_version, the column list and the log. Two mechanisms show up:
 * numbered migrations up to version 4, and late columns that are added if absent and leave
 * user_version as it is.
 */
#include "history_test_support.h"
#include "run_program.h"

#include <fstream>
#include <sstream>

namespace sonvera::history::testing {
namespace {

// In table order, since columns() sorts by position: a column added in the wrong place fails the
// comparison too. The last three are the late columns.
const std::vector<std::string> all_columns = {"id",
                                              "file_name",
                                              "timestamp",
                                              "saved",
                                              "title",
                                              "transcription_text",
                                              "post_processed_text",
                                              "post_process_prompt",
                                              "post_process_requested",
                                              "source_name",
                                              "language",
                                              "language_source"};

class SchemaTest : public HistoryTest {
protected:
    // Builds history.db from a fixture with the sqlite3 command-line shell.
    void build_from_fixture(const std::string & fixture) {
        const auto script = std::filesystem::path(SONVERA_HISTORY_FIXTURES) / fixture;
        auto built = run_program({SONVERA_SQLITE3_CLI, db_file().string(), ".read " + script.string()});
        // ASSERT_* here only leaves this helper; the calling test goes on after a failed build.
        ASSERT_EQ(built.exit_code, 0) << fixture;
    }

    std::vector<std::string> columns() {
        std::vector<std::string> names;
        auto db = sqlite::Connection::open(db_file()).value();
        auto info =
            db.prepare("SELECT name FROM pragma_table_info('transcription_history') ORDER BY cid").value();
        while (info.step().value())
            names.push_back(info.text_at(0).value());
        return names;
    }

    // Compares the whole file, so even a write that leaves rows and schema the same would be
    // noticed.
    std::string file_bytes() {
        std::ifstream in(db_file(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
};

TEST_F(SchemaTest, AFreshDataDirectoryGetsTheWholeSchema) {
    // Must exist before create(), because the lines checked below are logged during it.
    LogCapture logs;
    auto manager = HistoryManager::create(options());
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_TRUE(std::filesystem::is_directory(recordings()));
    EXPECT_EQ(manager->db_path(), db_file());
    // 4 although the late columns were added as well: they don't raise the version.
    EXPECT_EQ(query_int("PRAGMA user_version"), 4);
    EXPECT_EQ(columns(), all_columns);
    EXPECT_TRUE(
        logs.contains(spdlog::level::debug, "Created recordings directory: " + recordings().string()));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Initializing database at " + db_file().string()));
    EXPECT_TRUE(logs.contains(spdlog::level::info, "Database migrated from version 0 to 4"));
    EXPECT_TRUE(
        logs.contains(spdlog::level::info, "Added the language_source column to transcription history"));
}

TEST_F(SchemaTest, ACurrentDatabaseIsOnlyRead) {
    // The manager is a temporary and is destroyed at the end of this statement, before the bytes
    // are read.
    ASSERT_TRUE(HistoryManager::create(options()));
    const auto before = file_bytes();
    LogCapture logs;
    ASSERT_TRUE(HistoryManager::create(options()));
    EXPECT_EQ(file_bytes(), before);
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Database already at latest version 4"));
    EXPECT_FALSE(logs.mentions("Created recordings directory"));
}

struct FixtureCase {
    const char * fixture;
    std::int64_t user_version_after;
    std::int64_t rows;
    std::vector<std::string> logged; // info lines expected, in any order
};

// Shows the fixture name in failure output instead of the raw bytes of the struct.
void PrintTo(const FixtureCase & c, std::ostream * os) {
    *os << c.fixture;
}

class MigrationPathTest : public SchemaTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(MigrationPathTest, BringsTheFileToTheCurrentSchemaKeepingItsRows) {
    const auto & c = GetParam();
    build_from_fixture(c.fixture);
    // Starts after the fixture is built and before create(), so it holds the migration lines of
    // this case alone.
    LogCapture logs;
    auto manager = HistoryManager::create(options());
    ASSERT_TRUE(manager) << manager.error();
    // Read through a separate connection, so this is what was committed to the file and not the
    // manager's own view.
    EXPECT_EQ(query_int("PRAGMA user_version"), c.user_version_after);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), c.rows);
    auto found = columns();
    EXPECT_EQ(found, all_columns);
    for (const auto & line : c.logged)
        EXPECT_TRUE(logs.contains(spdlog::level::info, line)) << line;
    // The legacy tracking table is only read.
    if (query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = '_sqlx_migrations'") == 1) {
        EXPECT_GE(query_int("SELECT COUNT(*) FROM _sqlx_migrations"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MigrationPathTest,
    ::testing::Values(
        // Tracking converted at version 4: no migration statement, only the late columns.
        FixtureCase{"legacy_v4.sql",
                    4,
                    2,
                    {"Migration tracking converted: user_version set to 4",
                     "Added the source_name column to transcription history"}},
        // Converted at 2, then migrations 3 and 4.
        FixtureCase{
            "legacy_v2.sql",
            4,
            1,
            {"Migration tracking converted: user_version set to 2", "Database migrated from version 2 to 4"}},
        // No successful legacy row: all four run, the first leaves the existing table alone.
        FixtureCase{"legacy_none_successful.sql", 4, 1, {"Database migrated from version 0 to 4"}},
        // user_version above 0 wins over the legacy table.
        FixtureCase{"version3_with_legacy.sql", 4, 0, {"Database migrated from version 3 to 4"}},
        FixtureCase{"version1.sql", 4, 1, {"Database migrated from version 1 to 4"}}),
    [](const auto & info) {
        // GoogleTest allows no dot in a parameter name, so "legacy_v4.sql" becomes "legacy_v4".
        std::string name = info.param.fixture;
        return name.substr(0, name.find('.'));
    });

TEST_F(SchemaTest, OnlyTheMissingLateColumnsAreAddedInOrder) {
    build_from_fixture("version4_with_source_name.sql");
    LogCapture logs;
    ASSERT_TRUE(HistoryManager::create(options()));
    EXPECT_EQ(columns(), all_columns);
    EXPECT_FALSE(logs.mentions("Added the source_name column"));
    // contains() can't tell the order of lines, so they are gathered in the order logged. This
    // also catches an unexpected extra column.
    std::vector<std::string> added;
    for (const auto & line : logs.lines()) {
        if (line.text.starts_with("Added the "))
            added.push_back(line.text);
    }
    EXPECT_EQ(added, (std::vector<std::string>{"Added the language column to transcription history",
                                               "Added the language_source column to transcription history"}));
}

TEST_F(SchemaTest, ANewerDatabaseOpensWithAWarningEveryTime) {
    build_from_fixture("newer_version7.sql");
    // The second start shows that the first left the version at 7: had it been lowered to 4, the
    // warning would not come again.
    for (int start = 0; start < 2; ++start) {
        LogCapture logs;
        ASSERT_TRUE(HistoryManager::create(options()));
        EXPECT_TRUE(
            logs.contains(spdlog::level::warn,
                          "history.db is from a newer version of Tarvo; opening it without migrating"));
    }
    EXPECT_EQ(query_int("PRAGMA user_version"), 7);
    auto found = columns();
    // One more than the twelve in all_columns: a column this code doesn't know is kept.
    EXPECT_EQ(found.size(), 13u);
    EXPECT_EQ(found.back(), "language_source");
}

TEST_F(SchemaTest, AStatedVersionBelowTheSchemaFailsAndRollsBack) {
    for (const char * fixture : {"legacy_none_successful_with_rewrite.sql", "understated_version.sql"}) {
        // The second fixture needs an empty start, or its script would run into the first one's
        // tables. In the first round there is no file, which remove() accepts.
        std::filesystem::remove(db_file());
        build_from_fixture(fixture);
        // Taken before create(), as the two fixtures may state different versions and each must be
        // unchanged afterwards.
        const auto version = query_int("PRAGMA user_version");
        auto manager = HistoryManager::create(options());
        ASSERT_FALSE(manager) << fixture;
        // A migration tries to add a column that the table already has. The message is matched by
        // prefix, so either post_processed_text or post_process_prompt may be the one named.
        EXPECT_TRUE(manager.error().starts_with("duplicate column name: post_process")) << manager.error();
        EXPECT_EQ(query_int("PRAGMA user_version"), version);
        // post_process_requested must be missing as well, so no part of the failed run was kept.
        EXPECT_EQ(query_int("SELECT COUNT(*) FROM pragma_table_info('transcription_history') "
                            "WHERE name = 'post_process_requested'"),
                  0);
    }
}

TEST_F(SchemaTest, AFileWhereTheRecordingsFolderWouldBeIsLeftAlone) {
    std::ofstream(recordings()) << "not a folder";
    auto manager = HistoryManager::create(options());
    // Creation succeeds even though no recording could be stored there; only the path being taken
    // matters, not what takes it.
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(recordings()));
}

TEST_F(SchemaTest, ConstructionFailsWhenTheDataDirectoryCannotBeMade) {
    // A regular file in the middle of the path makes creating the directory fail for any user,
    // which missing permissions would not do for root.
    std::ofstream(data_dir_ / "blocker") << "file";
    auto blocked = options();
    blocked.data_dir = data_dir_ / "blocker" / "app";
    auto manager = HistoryManager::create(blocked);
    ASSERT_FALSE(manager);
    EXPECT_FALSE(manager.error().empty());
}

} // namespace
} // namespace sonvera::history::testing
