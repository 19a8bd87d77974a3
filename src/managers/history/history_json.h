#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "managers/history/history_entry.h"
#include "managers/history/history_update.h"

namespace sonvera::history {

// JSON forms, compact, keys in declaration order; absent optional values are null, never left out.
nlohmann::ordered_json history_entry_json(const HistoryEntry & entry);
std::string serialize(const HistoryEntry & entry);
std::string serialize(const HistoryUpdatePayload & payload);

// Compact text of a JSON value; text that is not valid UTF-8 is replaced rather than refused, so a
// damaged row never stops a page or an event.
std::string dump_compact(const nlohmann::ordered_json & value);

} // namespace sonvera::history
