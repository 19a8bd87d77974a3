#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "sqlite/error.h"
#include "sqlite/statement.h"

struct sqlite3;

namespace sonvera::sqlite {

struct OpenOptions {
    int busy_timeout_ms = 5000;
};

// One open database connection, closed when the object goes. Opened read-write, created when
// missing, with extended result codes.
class Connection {
public:
    static Result<Connection> open(const std::filesystem::path & path, const OpenOptions & options = {});

    Connection(Connection && other) noexcept;
    Connection & operator=(Connection && other) noexcept;
    Connection(const Connection &) = delete;
    Connection & operator=(const Connection &) = delete;
    ~Connection();

    Result<Statement> prepare(std::string_view sql);
    // Runs fixed SQL text that may hold several statements. Never for text built from outside input:
    // values go through prepare() and bound parameters.
    Result<void> execute_batch(const char * sql);

    Result<int> user_version();
    Result<void> set_user_version(int version);

    std::int64_t last_insert_rowid() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;

    // Write-ahead log: commits on this connection no longer copy the log into the database themselves,
    // and each calls `after_commit` with the number of frames the log then holds, so the caller can
    // have the log checkpointed elsewhere.
    void take_over_checkpoints(std::function<void(int frames)> after_commit);
    // Copies what it can of the write-ahead log into the database, without waiting for readers or writers.
    Result<void> checkpoint_passive();

    sqlite3 * handle() const noexcept { return db_; }

private:
    explicit Connection(sqlite3 * db) noexcept : db_(db) {}
    Error error() const;

    sqlite3 * db_ = nullptr;
    // Heap-held, so SQLite's pointer to it survives a move of the connection.
    std::unique_ptr<std::function<void(int)>> after_commit_;
};

} // namespace sonvera::sqlite
