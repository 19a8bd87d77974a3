/*
 * Exercises `Statement` on connections to a temporary database file. The cases follow its path
 * from prepare through bind and step to the column readers, and check the exact messages for
 * failures from SQLite and from the layer itself.
 */
#include "sqlite/connection.h"
#include "temp_db.h"

#include <gtest/gtest.h>

namespace sonvera::sqlite {
namespace {

using StatementTest = TempDb;

TEST_F(StatementTest, BoundTextRoundTripsWithoutChangingTheStatement) {
    auto db = Connection::open(path_);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"));

    // The quote and the semicolon would end the literal and start new SQL if this text were pasted
    // into the statement. Bound as a parameter it stays a plain value.
    const std::string hostile = "x'); DROP TABLE t; --";
    auto insert = db->prepare("INSERT INTO t (name) VALUES (?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind(1, std::string_view(hostile)));
    ASSERT_TRUE(insert->run());
    // The first row of an empty table with an INTEGER PRIMARY KEY gets rowid 1.
    EXPECT_EQ(db->last_insert_rowid(), 1);
    EXPECT_EQ(db->changes(), 1);

    auto select = db->prepare("SELECT id, name FROM t WHERE name = ?1");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->bind(1, std::string_view(hostile)));
    auto row = select->step();
    ASSERT_TRUE(row && *row);
    // Finding the row by the same text shows both that the table still exists and that the text
    // was stored unchanged.
    EXPECT_EQ(select->get_text("name").value(), hostile);
    EXPECT_EQ(select->get_int64("id").value(), 1);
    EXPECT_FALSE(select->step().value());
}

TEST_F(StatementTest, ColumnsAreReadByNameWithTheirTypeChecked) {
    auto db = Connection::open(path_);
    ASSERT_TRUE(db);
    // One column for each stored type the readers meet here, at indexes 0 to 4; the messages below
    // quote these positions.
    auto select = db->prepare("SELECT 7 AS n, 'seven' AS word, NULL AS absent, 2.5 AS real, 2 AS flag");
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->step().value());

    EXPECT_EQ(select->get_int64("n").value(), 7);
    EXPECT_EQ(select->get_optional_text("word").value(), "seven");
    EXPECT_EQ(select->get_optional_text("absent").value(), std::nullopt);
    // The flag is 2, not 1, to show that any non-zero integer reads as true.
    EXPECT_TRUE(select->get_bool("flag").value());

    EXPECT_EQ(select->get_text("absent").error().message,
              "Invalid column type Null at index: 2, name: absent");
    EXPECT_EQ(select->get_int64("real").error().message, "Invalid column type Real at index: 3, name: real");
    EXPECT_EQ(select->get_int64("word").error().message, "Invalid column type Text at index: 1, name: word");
    EXPECT_EQ(select->get_text("missing").error().message, "Invalid column name: missing");
    // Position 9 lies past the five columns and is refused instead of being passed to SQLite.
    EXPECT_FALSE(select->text_at(9));
}

TEST_F(StatementTest, FailuresCarrySqliteMessages) {
    auto db = Connection::open(path_);
    ASSERT_TRUE(db);
    // An unknown table is found while the SQL is compiled, so prepare fails and there is nothing
    // to step.
    auto bad = db->prepare("SELECT * FROM no_such_table");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no such table: no_such_table");

    // SQLite compiles just the first statement of a text, so this refusal and its wording come
    // from the layer.
    auto several = db->prepare("SELECT 1; SELECT 2");
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().message, "Multiple statements provided");

    ASSERT_TRUE(db->execute_batch("CREATE TABLE t (name TEXT NOT NULL)"));
    auto insert = db->prepare("INSERT INTO t (name) VALUES (?1)");
    ASSERT_TRUE(insert);
    // An empty optional binds NULL, which succeeds; the constraint is checked when the insert
    // runs.
    ASSERT_TRUE(insert->bind(1, std::optional<std::string>{}));
    auto failed = insert->run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "NOT NULL constraint failed: t.name");
}

TEST_F(StatementTest, OpeningAFolderFails) {
    // The fixture has created this folder, so the path exists but cannot be opened as a database.
    // The wording is left unchecked.
    auto db = Connection::open(dir_);
    ASSERT_FALSE(db);
    EXPECT_FALSE(db.error().message.empty());
}

} // namespace
} // namespace sonvera::sqlite
