/*
 * Adapts the history commands to the command table. Each handler fetches the shared objects it
 * needs from the application's managed state, decodes its arguments from JSON, runs one command
 * and turns the result into JSON text. Any failure becomes an error answer at once, and since
 * objects come before arguments, a missing object is reported ahead of a bad argument. Handlers
 * keep no state of their own between calls.
 */
#include "commands/history_table/history_handlers.h"

#include "commands/history/history_commands.h"
#include "commands/history/settings_retention.h"
#include "managers/history/history_json.h"
#include "settings/store.h"
#include "json/decode.h"
#include "json/writer.h"

namespace sonvera::commands {
namespace {

// Looks the object up by type; the key is used only in the error text. The shared pointer handed
// back keeps the object alive while the handler runs.
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed(const Invocation & call, std::string_view key) {
    auto value = call.app.state<T>();
    if (!value)
        return std::unexpected(error_answer(state_not_managed_text(key, call.command)));
    return value;
}

std::string decode_error(const Invocation & call, std::string_view key, const json::Error & error) {
    return error_answer(invalid_args_text(key, call.command, error.message));
}

// An absent key reads as null.
std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Invocation & call,
                                                                     std::string_view key) {
    const auto * value = call.args.find(key);
    if (!value || value->is_null())
        return std::nullopt;
    auto read = json::read_i64(*value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

// No value means that the caller gave no limit, which differs from 0. Negative and fractional
// numbers are rejected, and "usize" is the type name shown in the message.
std::expected<std::optional<std::uint64_t>, std::string> optional_usize(const Invocation & call,
                                                                        std::string_view key) {
    const auto * value = call.args.find(key);
    if (!value || value->is_null())
        return std::nullopt;
    auto read = json::read_u64(*value, "usize");
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

std::expected<std::int64_t, std::string> required_i64(const Invocation & call, std::string_view key) {
    auto value = required_arg(call, key);
    if (!value)
        return std::unexpected(value.error());
    // The result holds a pointer to the JSON value, hence the two dereferences.
    auto read = json::read_i64(**value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

std::expected<std::uint64_t, std::string> required_usize(const Invocation & call, std::string_view key) {
    auto value = required_arg(call, key);
    if (!value)
        return std::unexpected(value.error());
    auto read = json::read_u64(**value, "usize");
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return *read;
}

// The text is only decoded here; whether it is a valid name or period is for the command to
// decide.
std::expected<std::string, std::string> required_string(const Invocation & call, std::string_view key) {
    auto value = required_arg(call, key);
    if (!value)
        return std::unexpected(value.error());
    auto read = json::read_string(**value);
    if (!read)
        return std::unexpected(decode_error(call, key, read.error()));
    return std::move(*read);
}

// The command's own error text goes to the front end unchanged.
Answer null_or_error(const std::expected<void, std::string> & done) {
    if (!done)
        return std::unexpected(error_answer(done.error()));
    return "null";
}

// Quoting can fail, and then the caller gets an error answer in place of broken JSON.
Answer string_answer(const std::string & text) {
    auto quoted = json::quote(text);
    if (!quoted)
        return std::unexpected(error_answer(quoted.error().message));
    return std::move(*quoted);
}

// Unwraps one parameter or ends the handler with its rejection.
#define SONVERA_TRY(name, expression)                                                                        \
    auto name = (expression);                                                                                \
    if (!name)                                                                                               \
        return std::unexpected(std::move(name.error()));

Answer get_history_entries_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    SONVERA_TRY(cursor, optional_i64(call, "cursor"));
    SONVERA_TRY(limit, optional_usize(call, "limit"));
    // Unwrapping manager takes two steps, the result and the shared pointer. Unwrapping cursor and
    // limit once leaves an optional, so an absent value reaches the command as such.
    auto page = get_history_entries(**manager, *cursor, *limit);
    if (!page)
        return std::unexpected(error_answer(page.error()));
    // The page is already JSON and must not be quoted again.
    return serialize(*page);
}

Answer toggle_saved_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    SONVERA_TRY(id, required_i64(call, "id"));
    return null_or_error(toggle_history_entry_saved(**manager, *id));
}

Answer get_audio_file_path_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    SONVERA_TRY(file_name, required_string(call, "fileName"));
    auto path = get_audio_file_path(**manager, *file_name);
    if (!path)
        return std::unexpected(error_answer(path.error()));
    // The path is plain text, so it has to be quoted to become a JSON answer.
    return string_answer(*path);
}

Answer delete_entry_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    // Both objects are resolved before the command starts, so a missing jobs service leaves the
    // row in place.
    SONVERA_TRY(jobs, managed<TranscriptionJobsService>(call, "jobs"));
    SONVERA_TRY(id, required_i64(call, "id"));
    return null_or_error(delete_history_entry(**manager, **jobs, *id));
}

// No history manager is fetched: the jobs service adds the entry itself and hands it back.
Answer transcribe_file_handler(const Invocation & call) {
    SONVERA_TRY(jobs, managed<TranscriptionJobsService>(call, "jobs"));
    SONVERA_TRY(path, required_string(call, "path"));
    auto entry = transcribe_file(**jobs, *path);
    if (!entry)
        return std::unexpected(error_answer(entry.error()));
    return history::serialize(*entry);
}

Answer update_history_limit_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(limit, required_usize(call, "limit"));
    // The retention functions refer to the environment without owning it; env holds it until the
    // command has returned.
    return null_or_error(update_history_limit(**manager, settings_retention(**env), *limit));
}

Answer update_retention_period_handler(const Invocation & call) {
    SONVERA_TRY(manager, managed<history::HistoryManager>(call, "historyManager"));
    SONVERA_TRY(env, managed<settings::SettingsEnvironment>(call, "settings"));
    SONVERA_TRY(period, required_string(call, "period"));
    return null_or_error(update_recording_retention_period(**manager, settings_retention(**env), *period));
}

#undef SONVERA_TRY

} // namespace

// Cancelling does nothing but is still a callable function, because calling an empty std::function
// would throw and deleting an entry cancels first.
TranscriptionJobsService unavailable_transcription_jobs() {
    return TranscriptionJobsService{
        [](const std::string &) -> std::expected<history::HistoryEntry, std::string> {
            return std::unexpected(not_available_text("transcribe_file"));
        },
        [](std::int64_t) {}};
}

// The strings are the names that calls arrive under, and they differ from some function names.
// Managed objects are looked up during each call, so they need not exist yet at this point.
void install_history_commands(CommandTable & table) {
    table.set_handler("get_history_entries", get_history_entries_handler);
    table.set_handler("toggle_history_entry_saved", toggle_saved_handler);
    table.set_handler("get_audio_file_path", get_audio_file_path_handler);
    table.set_handler("delete_history_entry", delete_entry_handler);
    table.set_handler("transcribe_file", transcribe_file_handler);
    table.set_handler("update_history_limit", update_history_limit_handler);
    table.set_handler("update_recording_retention_period", update_retention_period_handler);
}

} // namespace sonvera::commands
