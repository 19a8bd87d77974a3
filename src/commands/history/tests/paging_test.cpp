/*
 * Checks how the history is cut into pages and how a page is written as JSON. A table of cursor
 * and limit pairs runs over the same ten rows, and separate tests cover the hundred-row cap, an
 * empty table and rows that cannot be mapped.
 */
#include "commands/history/history_commands.h"
#include "history_test_support.h"
#include "managers/history/history_json.h"

namespace sonvera::commands {
namespace {

using history::testing::HistoryTest;

std::vector<std::int64_t> ids_of(const PaginatedHistory & page) {
    std::vector<std::int64_t> ids;
    for (const auto & entry : page.entries)
        ids.push_back(entry.id);
    return ids;
}

struct PageCase {
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
    std::vector<std::int64_t> ids;
    bool has_more;
};

// GoogleTest finds this by argument lookup and uses it to show the case in failure output; without
// it the parameter would appear as raw bytes.
void PrintTo(const PageCase & c, std::ostream * os) {
    *os << "cursor " << (c.cursor ? std::to_string(*c.cursor) : "null") << ", limit "
        << (c.limit ? std::to_string(*c.limit) : "null");
}

using PageEdgesTest = HistoryTest;

class PagingTest : public HistoryTest, public ::testing::WithParamInterface<PageCase> {};

// Ten entries, ids 1 to 10, whose timestamps run the other way: paging follows ids.
TEST_P(PagingTest, AnswersOnePageBelowTheCursor) {
    const auto & c = GetParam();
    auto manager = make_manager();
    // Row 1 gets timestamp 999 and row 10 gets 990, so ordering by time would reverse the expected
    // ids.
    for (int i = 1; i <= 10; ++i)
        insert_row(1000 - i);
    auto page = get_history_entries(manager, c.cursor, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(ids_of(*page), c.ids);
    EXPECT_EQ(page->has_more, c.has_more);
}

const std::vector<std::int64_t> all_ten = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Four rows are asked for when the limit is 3. Cursor 4 finds only 3, 2, 1, so nothing more
// remains, while cursor 8 also finds 4. A limit of 0 asks for one row, drops it and still reports
// more.
INSTANTIATE_TEST_SUITE_P(
    Pages, PagingTest,
    ::testing::Values(PageCase{std::nullopt, 3, {10, 9, 8}, true}, PageCase{8, 3, {7, 6, 5}, true},
                      PageCase{3, 3, {2, 1}, false}, PageCase{4, 3, {3, 2, 1}, false}, // exactly a page left
                      PageCase{std::nullopt, std::nullopt, all_ten, false},
                      PageCase{5, std::nullopt, all_ten, false}, // no limit: the cursor is not used
                      PageCase{std::nullopt, 0, {}, true}, PageCase{0, 3, {}, false},
                      PageCase{-5, 3, {}, false}, PageCase{11, 10, all_ten, false}));

TEST_F(PageEdgesTest, PagesHoldAtMostAHundredEntries) {
    auto manager = make_manager();
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
         "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
         "SELECT 'tarvo-' || i || '.wav', i, 't', 'x' FROM n");
    // The limit is cut to 100, so 101 rows are read, ids 150 down to 50, and 50 is dropped.
    auto page = get_history_entries(manager, std::nullopt, 500);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->entries.size(), 100u);
    EXPECT_EQ(page->entries.front().id, 150);
    EXPECT_EQ(page->entries.back().id, 51);
    EXPECT_TRUE(page->has_more);
}

TEST_F(PageEdgesTest, AnEmptyHistoryHasNoMore) {
    auto manager = make_manager();
    // The one row asked for is not there, so has_more stays false even with a limit of 0.
    auto page = get_history_entries(manager, std::nullopt, 0);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->entries.empty());
    EXPECT_FALSE(page->has_more);
    EXPECT_EQ(serialize(*page), R"({"entries":[],"has_more":false})");
}

TEST_F(PageEdgesTest, ARowThatCannotBeMappedFailsThePage) {
    auto manager = make_manager();
    insert_row(1);
    insert_row(2);
    // SQLite keeps the text in the column instead of rejecting it, so the error shows up when the
    // row is mapped.
    exec("UPDATE transcription_history SET timestamp = 'soon' WHERE id = 1");
    // Even as the row beyond the page it is mapped, and fails it.
    EXPECT_FALSE(get_history_entries(manager, std::nullopt, 1));
    auto page = get_history_entries(manager, std::nullopt, std::nullopt);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "Invalid column type Text at index: 2, name: timestamp");
}

TEST_F(PageEdgesTest, APageSerializesEntriesThenHasMore) {
    auto manager = make_manager();
    insert_row(1, false, nullptr, "a.wav");
    auto page = get_history_entries(manager, std::nullopt, 30).value();
    EXPECT_EQ(serialize(page),
              R"({"entries":[)" + history::serialize(page.entries[0]) + R"(],"has_more":false})");
}

} // namespace
} // namespace sonvera::commands
