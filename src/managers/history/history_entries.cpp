/*
 * Writes and reads single history entries. New entries go through the long-lived EntryStore, while
 * updates and lookups each open a connection that closes on return. Rows become entries in
 * map_history_entry, which both reading paths share. Events are sent last, after the change is
 * stored, and a failed event is logged without changing the result.
 */
#include "managers/history/history_log.h"
#include "managers/history/history_manager.h"
#include "managers/history/history_title.h"

#include <fmt/format.h>

namespace sonvera::history {
namespace {

std::unexpected<std::string> fail(const sqlite::Error & error) {
    return std::unexpected(error.message);
}

// The id is bound as ?1 by the callers; the column list must hold every name map_history_entry
// asks for, or the mapping fails.
std::string select_by_id_sql() {
    return fmt::format("SELECT {} FROM transcription_history WHERE id = ?1", HISTORY_ENTRY_COLUMNS);
}

} // namespace

// The statement must stand on a row, that is, its last step answered true. Columns are fetched by
// name, so their order in the SELECT does not matter, and the first one that cannot be read ends
// the mapping with its error. The entry is filled only after all of them have been read.
std::expected<HistoryEntry, std::string> HistoryManager::map_history_entry(const sqlite::Statement & row) {
    HistoryEntry entry;
    auto id = row.get_int64("id");
    if (!id)
        return fail(id.error());
    auto file_name = row.get_text("file_name");
    if (!file_name)
        return fail(file_name.error());
    auto timestamp = row.get_int64("timestamp");
    if (!timestamp)
        return fail(timestamp.error());
    auto saved = row.get_bool("saved");
    if (!saved)
        return fail(saved.error());
    auto title = row.get_text("title");
    if (!title)
        return fail(title.error());
    auto text = row.get_text("transcription_text");
    if (!text)
        return fail(text.error());
    auto post_processed = row.get_optional_text("post_processed_text");
    if (!post_processed)
        return fail(post_processed.error());
    auto prompt = row.get_optional_text("post_process_prompt");
    if (!prompt)
        return fail(prompt.error());
    auto requested = row.get_bool("post_process_requested");
    if (!requested)
        return fail(requested.error());
    auto source_name = row.get_optional_text("source_name");
    if (!source_name)
        return fail(source_name.error());
    auto language = row.get_optional_text("language");
    if (!language)
        return fail(language.error());
    auto language_source = row.get_optional_text("language_source");
    if (!language_source)
        return fail(language_source.error());

    entry.id = *id;
    entry.file_name = std::move(*file_name);
    entry.timestamp = *timestamp;
    entry.saved = *saved;
    entry.title = std::move(*title);
    entry.transcription_text = std::move(*text);
    entry.post_processed_text = std::move(*post_processed);
    entry.post_process_prompt = std::move(*prompt);
    entry.post_process_requested = *requested;
    entry.source_name = std::move(*source_name);
    entry.language = std::move(*language);
    // Both NULL and a label outside the known ones leave the field empty, so an unfamiliar label
    // does not make the row unreadable. The text "model" gives LanguageSource::model.
    if (*language_source)
        entry.language_source = parse_language_source(**language_source);
    return entry;
}

std::expected<HistoryEntry, std::string> HistoryManager::add_entry(HistoryEntry entry) const {
    // The title is derived from the timestamp and must be set before the insert, which stores it
    // as a column.
    entry.title = history_title(entry.timestamp);

    auto id = entries_->insert(entry);
    if (!id)
        return std::unexpected(id.error());
    // The row id exists only after the insert; it has to be in the entry before the event and the
    // return value copy it.
    entry.id = *id;
    history_log().debug("Saved history entry with id {}", entry.id);
    emit_history_update_or_log(emitter_, EntryAdded{entry});
    return entry;
}

// Updates the row, then reads it back on the same connection, since the event and the result carry
// the whole entry and the caller supplies only part of it. No transaction spans the two steps: an
// error from the reading half means the new text may already be stored, with no event sent.
std::expected<HistoryEntry, std::string>
HistoryManager::update_transcription(std::int64_t id, const std::string & transcription_text,
                                     const std::optional<std::string> & post_processed_text,
                                     const std::optional<std::string> & post_process_prompt,
                                     const std::optional<TranscriptLanguage> & language) const {
    auto db = get_connection();
    if (!db)
        return std::unexpected(db.error());
    auto update =
        db->prepare("UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
                    "post_process_prompt = ?3, language = ?4, language_source = ?5 WHERE id = ?6");
    if (!update)
        return fail(update.error());
    // An absent language writes NULL to both columns, clearing what was there. A present one may
    // still lack its code or its source, and then only that column becomes NULL.
    const std::optional<std::string> code = language ? language->code : std::nullopt;
    const std::optional<std::string> source =
        language ? language_source_text(language->source) : std::nullopt;
    // The arguments follow the placeholders ?1 to ?6, so the id comes last.
    auto bound = sqlite::bind_all(*update, std::string_view(transcription_text), post_processed_text,
                                  post_process_prompt, code, source, id);
    if (!bound)
        return fail(bound.error());
    if (auto done = update->run(); !done)
        return fail(done.error());
    // SQLite counts matched rows even when the new values equal the old ones, so zero means that
    // no row has this id.
    if (db->changes() == 0)
        return std::unexpected(history_entry_not_found(id));

    auto select = db->prepare(select_by_id_sql());
    if (!select)
        return fail(select.error());
    if (auto bound_id = select->bind(1, id); !bound_id)
        return fail(bound_id.error());
    auto row = select->step();
    if (!row)
        return fail(row.error());
    // The update matched a row, so this happens only when another connection deletes it in
    // between.
    if (!*row)
        return std::unexpected(std::string(sqlite::no_rows_message));
    auto entry = map_history_entry(*select);
    if (!entry)
        return entry;

    history_log().debug("Updated transcription for history entry {}", id);
    emit_history_update_or_log(emitter_, EntryUpdated{*entry});
    return entry;
}

// Keeps three outcomes apart: an error when the database cannot be read, an empty optional when no
// row has the id, and otherwise the entry.
std::expected<std::optional<HistoryEntry>, std::string>
HistoryManager::get_entry_by_id(std::int64_t id) const {
    auto db = get_connection();
    if (!db)
        return std::unexpected(db.error());
    auto select = db->prepare(select_by_id_sql());
    if (!select)
        return fail(select.error());
    if (auto bound = select->bind(1, id); !bound)
        return fail(bound.error());
    auto row = select->step();
    if (!row)
        return fail(row.error());
    if (!*row)
        return std::optional<HistoryEntry>{};
    auto entry = map_history_entry(*select);
    if (!entry)
        return std::unexpected(entry.error());
    return std::optional<HistoryEntry>(std::move(*entry));
}

} // namespace sonvera::history
