/*
 * Builds the JSON text of entries and change events. An entry is first turned into an ordered JSON
 * value, which is used alone or nested in an event, and both forms end in dump_compact, so they
 * share one layout and one treatment of bad text.
 */
#include "managers/history/history_json.h"

namespace sonvera::history {
namespace {

// The explicit nullptr gives JSON null, and both branches need the same type.
nlohmann::ordered_json optional_text(const std::optional<std::string> & value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Joins several lambdas into one visitor by inheriting the call operator of each. With no
// catch-all among them, a new payload alternative fails to compile until it gets its own lambda.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

} // namespace

nlohmann::ordered_json history_entry_json(const HistoryEntry & entry) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys.
    nlohmann::ordered_json json;
    json["id"] = entry.id;
    json["file_name"] = entry.file_name;
    json["timestamp"] = entry.timestamp;
    json["saved"] = entry.saved;
    json["title"] = entry.title;
    json["transcription_text"] = entry.transcription_text;
    json["post_processed_text"] = optional_text(entry.post_processed_text);
    json["post_process_prompt"] = optional_text(entry.post_process_prompt);
    json["post_process_requested"] = entry.post_process_requested;
    json["source_name"] = optional_text(entry.source_name);
    json["language"] = optional_text(entry.language);
    json["language_source"] =
        entry.language_source
            ? nlohmann::ordered_json(std::string(language_source_label(*entry.language_source)))
            : nlohmann::ordered_json(nullptr);
    return json;
}

std::string dump_compact(const nlohmann::ordered_json & value) {
    // An indent of -1 puts everything on one line, and false leaves non-ASCII characters
    // unescaped. The library's default handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string serialize(const HistoryEntry & entry) {
    return dump_compact(history_entry_json(entry));
}

// The "action" key tells the receiver which shape follows: a whole entry for added and updated,
// only the id otherwise. Deleting entry 7 gives {"action":"deleted","id":7}.
std::string serialize(const HistoryUpdatePayload & payload) {
    nlohmann::ordered_json json;
    std::visit(Overloaded{
                   [&](const EntryAdded & added) {
                       json["action"] = "added";
                       json["entry"] = history_entry_json(added.entry);
                   },
                   [&](const EntryUpdated & updated) {
                       json["action"] = "updated";
                       json["entry"] = history_entry_json(updated.entry);
                   },
                   [&](const EntryDeleted & deleted) {
                       json["action"] = "deleted";
                       json["id"] = deleted.id;
                   },
                   [&](const EntryToggled & toggled) {
                       json["action"] = "toggled";
                       json["id"] = toggled.id;
                   },
               },
               payload);
    return dump_compact(json);
}

} // namespace sonvera::history
