#pragma once

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/history/history_log.h"
#include "managers/history/history_manager.h"

namespace sonvera::history::testing {

// Records the events a manager sends; can be told to fail.
struct EventRecorder {
    struct Sent {
        std::string event;
        std::string payload;
    };
    std::vector<Sent> sent;
    std::string failure; // non-empty: every emit fails with this text
    std::mutex mutex;    // managers emit from any thread

    EventEmitter emitter() {
        return EventEmitter{
            [this](std::string_view event, const std::string & payload) -> std::expected<void, std::string> {
                std::lock_guard lock(mutex);
                if (!failure.empty())
                    return std::unexpected(failure);
                sent.push_back({std::string(event), payload});
                return {};
            }};
    }
};

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// While alive, the history's log lines go here (and nowhere else), at every level.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    bool contains(spdlog::level::level_enum level, const std::string & text) const;
    // Any line, at any level, whose text contains `fragment`.
    bool mentions(const std::string & fragment) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::vector<spdlog::sink_ptr> saved_sinks_;
    spdlog::level::level_enum saved_level_;
};

// A fresh application data directory per test, with a settable clock.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    HistoryManagerOptions options();
    HistoryManager make_manager();
    std::filesystem::path recordings() const { return data_dir_ / "recordings"; }
    std::filesystem::path db_file() const { return data_dir_ / "history.db"; }

    // Raw SQL against the test database, for arranging rows and reading them back.
    void exec(const std::string & sql);
    std::int64_t query_int(const std::string & sql);
    // Inserts a row directly and answers its id.
    std::int64_t insert_row(std::int64_t timestamp, bool saved = false, const char * source_name = nullptr,
                            const std::string & file_name = "");
    void touch_recording(const std::string & name);
    bool recording_exists(const std::string & name) const {
        return std::filesystem::exists(recordings() / name);
    }

    std::filesystem::path data_dir_;
    std::int64_t now_ = 1'700'000'000;
    EventRecorder events_;
};

} // namespace sonvera::history::testing
