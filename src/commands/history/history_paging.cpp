/*
 * Reads one page of the history, newest id first, and turns a page into compact JSON. The limit
 * and the cursor choose the query, its placeholders are bound to match, and rows are stepped and
 * mapped until the statement runs out. The first failure at any stage ends the call with its
 * message, so no partial page is answered.
 */
#include "commands/history/history_commands.h"
#include "managers/history/history_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::commands {
namespace {

constexpr std::uint64_t max_page_size = 100;

} // namespace

std::string serialize(const PaginatedHistory & page) {
    nlohmann::ordered_json json;
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto & entry : page.entries)
        json["entries"].push_back(history::history_entry_json(entry));
    json["has_more"] = page.has_more;
    return history::dump_compact(json);
}

std::expected<PaginatedHistory, std::string> get_history_entries(const history::HistoryManager & manager,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::optional<std::uint64_t> limit) {
    auto db = manager.get_connection();
    if (!db)
        return std::unexpected(db.error());

    const auto columns = history::HISTORY_ENTRY_COLUMNS;
    std::string sql;
    if (!limit) {
        sql = fmt::format("SELECT {} FROM transcription_history ORDER BY id DESC", columns);
    } else if (cursor) {
        // The cursor is exclusive: a caller passes the last id it holds, so cursor 8 with limit 3
        // answers 7, 6, 5.
        sql = fmt::format("SELECT {} FROM transcription_history WHERE id < ?1 ORDER BY id DESC LIMIT ?2",
                          columns);
    } else {
        sql = fmt::format("SELECT {} FROM transcription_history ORDER BY id DESC LIMIT ?1", columns);
    }
    auto select = db->prepare(sql);
    if (!select)
        return std::unexpected(select.error().message);

    // Clamping before the + 1 below keeps the sum from overflowing: a limit of 500 asks for 101
    // rows.
    const std::uint64_t page_size = limit ? std::min(*limit, max_page_size) : 0;
    // One row beyond the page tells whether more exist.
    const auto asked = static_cast<std::int64_t>(page_size + 1);
    if (limit) {
        // Without a cursor the row count is placeholder 1 instead of 2.
        auto bound = cursor ? select->bind(1, *cursor) : sqlite::Result<void>{};
        if (bound)
            bound = select->bind(cursor ? 2 : 1, asked);
        if (!bound)
            return std::unexpected(bound.error().message);
    }

    PaginatedHistory page;
    for (;;) {
        auto row = select->step();
        if (!row)
            return std::unexpected(row.error().message);
        if (!*row)
            break;
        auto entry = history::HistoryManager::map_history_entry(*select);
        if (!entry)
            return std::unexpected(entry.error());
        page.entries.push_back(std::move(*entry));
    }
    // The surplus row has the lowest id, so it is last.
    if (limit && page.entries.size() > page_size) {
        page.entries.pop_back();
        page.has_more = true;
    }
    return page;
}

} // namespace sonvera::commands
