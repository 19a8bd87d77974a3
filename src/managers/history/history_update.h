#pragma once

#include <cstdint>
#include <variant>

#include "managers/history/history_entry.h"

namespace sonvera::history {

// The change event about one history entry, sent to the windows as "history-update-payload".
struct EntryAdded {
    HistoryEntry entry;
};
struct EntryUpdated {
    HistoryEntry entry;
};
struct EntryDeleted {
    std::int64_t id = 0;
};
struct EntryToggled {
    std::int64_t id = 0;
};

using HistoryUpdatePayload = std::variant<EntryAdded, EntryUpdated, EntryDeleted, EntryToggled>;

} // namespace sonvera::history
