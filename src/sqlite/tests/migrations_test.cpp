/*
 * Runs `run_migrations` against a real database file and checks the reported versions, the stored
 * `user_version` and whether table `t` exists. The cases cover a run in two stages, a failure in
 * the last step, and versions above and below the known range.
 */
#include "sqlite/migrations.h"
#include "temp_db.h"

#include <gtest/gtest.h>

#include <array>

namespace sonvera::sqlite {
namespace {

using MigrationsTest = TempDb;

// The steps build on each other: the second and third alter the table the first creates. The last
// one holds two statements, so a step may be more than one.
constexpr std::array<const char *, 3> steps = {
    "CREATE TABLE t (a INTEGER);",
    "ALTER TABLE t ADD COLUMN b TEXT;",
    "ALTER TABLE t ADD COLUMN c TEXT; CREATE INDEX t_c ON t (c);",
};

// A failed prepare, step or read counts as no table. The name filter leaves out the index `t_c`,
// so the count is 1 when the table is there.
bool has_table(Connection & db) {
    auto probe = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'");
    return probe && probe->step().value_or(false) && probe->int64_at(0).value_or(0) == 1;
}

TEST_F(MigrationsTest, RunsMissingStepsAndRecordsTheVersion) {
    auto db = Connection::open(path_).value();
    // Passing just the first step plays a release that knew one migration; the next call then has
    // steps 2 and 3 to run.
    auto first = run_migrations(db, std::span(steps).first(1));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->version_before, 0);
    EXPECT_EQ(first->version_after, 1);

    auto rest = run_migrations(db, steps);
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(rest->version_before, 1);
    EXPECT_EQ(rest->version_after, 3);
    EXPECT_EQ(db.user_version().value(), 3);

    auto again = run_migrations(db, steps);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version_before, 3);
    EXPECT_EQ(again->version_after, 3);
    EXPECT_FALSE(again->newer_than_known);
}

TEST_F(MigrationsTest, AFailingStepRollsBackEveryStepOfTheRun) {
    auto db = Connection::open(path_).value();
    // The third step adds column `b` again and fails after two steps have succeeded, so a missing
    // table afterwards shows that their work was undone too.
    const std::array<const char *, 3> broken = {steps[0], steps[1], "ALTER TABLE t ADD COLUMN b TEXT;"};
    auto result = run_migrations(db, broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "duplicate column name: b");
    EXPECT_EQ(db.user_version().value(), 0);
    EXPECT_FALSE(has_table(db));
}

TEST_F(MigrationsTest, NewerFilesAreLeftAloneAndNegativeVersionsRefused) {
    auto db = Connection::open(path_).value();
    // 7 is above the three known steps, so the call succeeds without running them and reports 7 as
    // both versions.
    ASSERT_TRUE(db.set_user_version(7));
    auto newer = run_migrations(db, steps);
    ASSERT_TRUE(newer);
    EXPECT_TRUE(newer->newer_than_known);
    EXPECT_EQ(newer->version_after, 7);
    EXPECT_FALSE(has_table(db));

    ASSERT_TRUE(db.set_user_version(-1));
    auto negative = run_migrations(db, steps);
    ASSERT_FALSE(negative);
    EXPECT_FALSE(has_table(db));
}

} // namespace
} // namespace sonvera::sqlite
