/*
 * Supplies the history tests with a log capture and with a fixture that has its own temporary data
 * directory, clock and event recorder. The capture swaps the sinks and level of the shared history
 * logger and puts them back when destroyed, so captures have to end in the reverse order of their
 * creation. The SQL helpers open a connection of their own per call and expect the table to exist,
 * so a test first builds a manager or loads a database.
 */
#include "history_test_support.h"

#include <fstream>
#include <random>

namespace sonvera::history::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        // base_sink holds this same mutex while it calls sink_it_, so the copy is consistent even
        // if another thread is logging.
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg & msg) override {
        // The payload is a view into a buffer that lives just for this call, hence the copy into a
        // string.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto & logger = history_log();
    saved_sinks_ = logger.sinks();
    saved_level_ = logger.level();
    logger.sinks() = {sink_};
    // Trace level lets the debug lines through, which many tests look for.
    logger.set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto & logger = history_log();
    logger.sinks() = saved_sinks_;
    logger.set_level(saved_level_);
}

std::vector<LogLine> LogCapture::lines() const {
    return sink_->lines();
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string & text) const {
    for (const auto & line : lines()) {
        if (line.level == level && line.text == text)
            return true;
    }
    return false;
}

bool LogCapture::mentions(const std::string & fragment) const {
    for (const auto & line : lines()) {
        if (line.text.find(fragment) != std::string::npos)
            return true;
    }
    return false;
}

void HistoryTest::SetUp() {
    std::random_device seed;
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    data_dir_ = std::filesystem::temp_directory_path() / ("sonvera-history-" + std::to_string(seed()));
    std::filesystem::create_directories(data_dir_);
}

void HistoryTest::TearDown() {
    std::filesystem::remove_all(data_dir_);
}

HistoryManagerOptions HistoryTest::options() {
    // Emitter and clock refer back to this fixture, so a manager must not outlive it. The clock
    // reads now_ at each call, so a test can move time after the manager is built.
    return HistoryManagerOptions{data_dir_, events_.emitter(), [this] { return now_; }};
}

HistoryManager HistoryTest::make_manager() {
    auto manager = HistoryManager::create(options());
    // ASSERT_* works only in functions returning void, so the failure is recorded this way.
    if (!manager)
        ADD_FAILURE() << manager.error();
    return std::move(manager.value());
}

void HistoryTest::exec(const std::string & sql) {
    auto db = sqlite::Connection::open(db_file());
    ASSERT_TRUE(db) << db.error().message;
    auto done = db->execute_batch(sql.c_str());
    ASSERT_TRUE(done) << done.error().message;
}

std::int64_t HistoryTest::query_int(const std::string & sql) {
    auto db = sqlite::Connection::open(db_file()).value();
    auto statement = db.prepare(sql).value();
    // -1 means the query gave no row, which a COUNT result can't be mistaken for.
    if (!statement.step().value())
        return -1;
    return statement.int64_at(0).value();
}

std::int64_t HistoryTest::insert_row(std::int64_t timestamp, bool saved, const char * source_name,
                                     const std::string & file_name) {
    auto db = sqlite::Connection::open(db_file()).value();
    auto insert =
        db.prepare(
              "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
              "source_name) VALUES (?1, ?2, ?3, 'title', 'text', ?4)")
            .value();
    // Without a name, timestamp 5 gives "tarvo-5.wav", the name tests then pass to
    // touch_recording.
    const std::string name = file_name.empty() ? "tarvo-" + std::to_string(timestamp) + ".wav" : file_name;
    EXPECT_TRUE(insert.bind(1, std::string_view(name)));
    EXPECT_TRUE(insert.bind(2, timestamp));
    EXPECT_TRUE(insert.bind(3, std::int64_t{saved ? 1 : 0}));
    // A null source_name is stored as SQL NULL, which marks the row as a dictation rather than a
    // transcribed file.
    EXPECT_TRUE(insert.bind(4, source_name ? std::optional<std::string>(source_name) : std::nullopt));
    EXPECT_TRUE(insert.run());
    // SQLite keeps the last rowid per connection, so it must be read from the one that inserted.
    return db.last_insert_rowid();
}

void HistoryTest::touch_recording(const std::string & name) {
    // An ofstream doesn't create folders: the recordings folder must exist already, usually
    // through make_manager.
    std::ofstream(recordings() / name) << "RIFF";
}

} // namespace sonvera::history::testing
