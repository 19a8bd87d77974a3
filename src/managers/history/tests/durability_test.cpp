// The history's file keeps a write-ahead log whose commits do not wait for the disk; a writer killed in
// the middle of a commit leaves a sound file that holds every row it had committed.
#include "history_test_support.h"
#include "history_writer_text.h"
#include "managers/history/history_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

extern char ** environ;

namespace sonvera::history::testing {
namespace {

std::string query_text(sqlite::Connection & db, const char * sql) {
    auto statement = db.prepare(sql);
    if (!statement || !statement->step().value_or(false))
        return "";
    return statement->text_at(0).value_or("");
}

// The store writer on the data directory, its output read line by line; killed when it goes.
class Writer {
public:
    explicit Writer(const std::filesystem::path & data_dir) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = SONVERA_HISTORY_STORE_WRITER, dir = data_dir.string();
        char * argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(dir.c_str()), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
    }
    Writer(const Writer &) = delete;
    Writer & operator=(const Writer &) = delete;
    ~Writer() {
        kill_now();
        close(output_);
    }

    bool started() const { return pid_ > 0; }

    // The next whole line; none once the writer has ended and its output is read.
    std::optional<std::string> line() {
        for (;;) {
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string text = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return text;
            }
            char buffer[4096];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // SIGKILL, then the exit status.
    int kill_now() {
        if (pid_ <= 0)
            return 0;
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

class HistoryDurability : public HistoryTest {};

TEST_F(HistoryDurability, TheFileKeepsAWriteAheadLogAndConnectionsCommitWithoutSyncing) {
    auto manager = make_manager();
    auto db = manager.get_connection();
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
    auto synchronous = db->prepare("PRAGMA synchronous");
    ASSERT_TRUE(synchronous && synchronous->step().value_or(false));
    EXPECT_EQ(synchronous->int64_at(0).value_or(-1), 1); // NORMAL

    // The mode belongs to the file: a plain connection of another program sees it too.
    auto plain = sqlite::Connection::open(db_file());
    ASSERT_TRUE(plain);
    EXPECT_EQ(query_text(*plain, "PRAGMA journal_mode"), "wal");
}

TEST_F(HistoryDurability, AWriterKilledMidCommitLeavesASoundFileWithEveryCommittedRow) {
    std::map<std::int64_t, long> committed; // id -> n, as the writers reported them
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        Writer writer(data_dir_);
        ASSERT_TRUE(writer.started());
        // Enough commits that the log passes its checkpoint size: a kill may also land in a checkpoint.
        for (int seen = 0; seen < checkpoint_frames / 2;) {
            auto line = writer.line();
            ASSERT_TRUE(line) << "the writer ended before it was killed";
            std::istringstream fields(*line);
            std::int64_t id = 0;
            long n = 0;
            ASSERT_TRUE(fields >> id >> n) << *line;
            committed[id] = n;
            ++seen;
        }
        const int status = writer.kill_now();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        // Lines it wrote before the signal name committed rows too.
        while (auto line = writer.line()) {
            std::istringstream fields(*line);
            std::int64_t id = 0;
            long n = 0;
            if (fields >> id >> n)
                committed[id] = n;
        }
    }

    {
        auto db = sqlite::Connection::open(db_file());
        ASSERT_TRUE(db);
        EXPECT_EQ(query_text(*db, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(query_text(*db, "PRAGMA journal_mode"), "wal");
        auto select = db->prepare("SELECT id, transcription_text FROM transcription_history ORDER BY id");
        ASSERT_TRUE(select);
        std::map<std::int64_t, std::string> stored;
        while (select->step().value_or(false))
            stored[select->int64_at(0).value()] = select->text_at(1).value();
        for (const auto & [id, n] : committed) {
            auto found = stored.find(id);
            ASSERT_NE(found, stored.end()) << "committed row " << id << " is gone";
            EXPECT_EQ(found->second, history_writer_text(n)) << "row " << id;
        }
        // Each killed writer may have committed one row it could not report any more.
        EXPECT_LE(stored.size(), committed.size() + rounds);
    }

    // The next start opens the file as it is and goes on storing.
    auto manager = make_manager();
    HistoryEntry entry;
    entry.file_name = "tarvo-after.wav";
    entry.timestamp = now_;
    entry.transcription_text = "after the crash";
    auto stored = manager.add_entry(entry);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_GT(stored->id, committed.rbegin()->first);
}

TEST_F(HistoryDurability, ALongLogIsCopiedIntoTheDatabaseWithoutAnyCallerAskingForIt) {
    auto manager = make_manager();
    const auto small = std::filesystem::file_size(db_file());
    // Several pages a row: the log passes its checkpoint size long before the last row.
    for (long n = 0; n < checkpoint_frames / 2; ++n) {
        HistoryEntry entry;
        entry.file_name = "tarvo-" + std::to_string(n) + ".wav";
        entry.timestamp = now_;
        entry.transcription_text = history_writer_text(n);
        ASSERT_TRUE(manager.add_entry(entry));
    }
    // The checkpoint runs on a thread of its own; wait for it as long as a busy machine needs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::filesystem::file_size(db_file()) < small + 1'000'000 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::filesystem::file_size(db_file()), small + 1'000'000);
}

} // namespace
} // namespace sonvera::history::testing
