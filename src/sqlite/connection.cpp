#include "sqlite/connection.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace sonvera::sqlite {

Result<Connection> Connection::open(const std::filesystem::path & path, const OpenOptions & options) {
    sqlite3 * db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle exists even on most failures and carries the message; it is closed either way.
    Connection connection(db);
    if (rc != SQLITE_OK) {
        if (!db)
            return std::unexpected(Error{rc, sqlite3_errstr(rc)});
        return std::unexpected(Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    return connection;
}

Connection::Connection(Connection && other) noexcept
    : db_(std::exchange(other.db_, nullptr)), after_commit_(std::move(other.after_commit_)) {}

Connection & Connection::operator=(Connection && other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        after_commit_ = std::move(other.after_commit_);
    }
    return *this;
}

Connection::~Connection() {
    sqlite3_close_v2(db_);
}

Error Connection::error() const {
    return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt * stmt = nullptr;
    const char * tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
        return std::unexpected(error());
    }
    Statement statement(db_, stmt);
    if (!stmt)
        return std::unexpected(Error{SQLITE_MISUSE, "The SQL text holds no statement"});
    // One statement per call: anything after it would be silently ignored.
    for (; tail && tail < sql.data() + sql.size(); ++tail) {
        const char c = *tail;
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') {
            return std::unexpected(Error{SQLITE_MISUSE, "Multiple statements provided"});
        }
    }
    return statement;
}

Result<void> Connection::execute_batch(const char * sql) {
    char * message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        Error failure{sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_)};
        sqlite3_free(message);
        return std::unexpected(std::move(failure));
    }
    return {};
}

Result<int> Connection::user_version() {
    auto statement = prepare("PRAGMA user_version");
    if (!statement)
        return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(Error{SQLITE_ERROR, no_rows_message});
    auto value = statement->int64_at(0);
    if (!value)
        return std::unexpected(value.error());
    return static_cast<int>(*value);
}

Result<void> Connection::set_user_version(int version) {
    // PRAGMA takes no bound parameters; the value is an integer of ours, formatted as such.
    const std::string sql = fmt::format("PRAGMA user_version = {}", version);
    return execute_batch(sql.c_str());
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

void Connection::take_over_checkpoints(std::function<void(int frames)> after_commit) {
    after_commit_ = std::make_unique<std::function<void(int)>>(std::move(after_commit));
    // Replaces SQLite's own hook, the automatic checkpoint.
    sqlite3_wal_hook(
        db_,
        [](void * context, sqlite3 *, const char *, int frames) {
            try {
                (*static_cast<std::function<void(int)> *>(context))(frames);
            } catch (...) {
                // Nothing may cross SQLite; the commit stands, the checkpoint waits for the next one.
            }
            return SQLITE_OK;
        },
        after_commit_.get());
}

Result<void> Connection::checkpoint_passive() {
    // A statement rather than sqlite3_wal_checkpoint_v2, which does nothing on a connection that has not
    // read the database yet and so does not know it has a log.
    return execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
}

} // namespace sonvera::sqlite
