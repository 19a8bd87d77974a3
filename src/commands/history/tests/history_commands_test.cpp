/*
 * Runs the history commands straight against a test database, with the settings store and the job
 * queue replaced by small recorders. Each test builds a manager, calls a command, and then checks
 * effects such as the table, the recordings, the events or the log. The recorders also keep the
 * order of effects visible, such as whether a row still existed when its job was cancelled.
 */
#include "commands/history/history_commands.h"
#include "history_test_support.h"
#include "managers/history/history_json.h"

#include <stdexcept>

namespace sonvera::commands {
namespace {

using history::RetentionPeriod;
using history::RetentionPolicy;
using history::testing::HistoryTest;
using history::testing::LogCapture;

// Stored retention settings, as the settings store would keep them.
struct FakeSettings {
    // Starts from the default policy, whose period is preserve_limit; the limit tests below depend
    // on that.
    RetentionPolicy stored;
    int saves = 0;
    // When not empty, each update fails with this text before the change runs, leaving stored and
    // saves as they were.
    std::string save_failure;

    // The functions hold a pointer to this object, so it must outlive the settings handed out.
    RetentionSettings access() {
        return RetentionSettings{[this] { return stored; },
                                 [this](const std::function<void(RetentionPolicy &)> & change)
                                     -> std::expected<void, std::string> {
                                     if (!save_failure.empty())
                                         return std::unexpected(save_failure);
                                     change(stored);
                                     ++saves;
                                     return {};
                                 }};
    }
};

class CommandsTest : public HistoryTest {
protected:
    // Each call builds a new service whose functions write into this fixture, so records from
    // several commands add up. queue_result_ must be set before a file is queued, as calling an
    // empty std::function throws.
    TranscriptionJobsService jobs() {
        return TranscriptionJobsService{
            [this](const std::string & path) -> std::expected<history::HistoryEntry, std::string> {
                queued_paths_.push_back(path);
                return queue_result_(path);
            },
            [this](std::int64_t id) {
                // Record whether the row was still there when the job was cancelled.
                cancelled_.push_back({id, query_int("SELECT COUNT(*) FROM transcription_history WHERE id = " +
                                                    std::to_string(id)) == 1});
            }};
    }

    std::vector<std::pair<std::int64_t, bool>> cancelled_;
    std::vector<std::string> queued_paths_;
    std::function<std::expected<history::HistoryEntry, std::string>(const std::string &)> queue_result_;
};

TEST_F(CommandsTest, TogglingTwiceRestoresTheFlagAndSendsTwoEvents) {
    auto manager = make_manager();
    const auto id = insert_row(1);
    LogCapture logs;
    ASSERT_TRUE(toggle_history_entry_saved(manager, id));
    EXPECT_EQ(query_int("SELECT saved FROM transcription_history"), 1);
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Toggled saved status for entry 1: true"));
    ASSERT_TRUE(toggle_history_entry_saved(manager, id));
    EXPECT_EQ(query_int("SELECT saved FROM transcription_history"), 0);
    EXPECT_TRUE(logs.contains(spdlog::level::debug, "Toggled saved status for entry 1: false"));
    ASSERT_EQ(events_.sent.size(), 2u);
    EXPECT_EQ(events_.sent[1].payload, R"({"action":"toggled","id":1})");

    // Any non-zero flag counts as saved.
    exec("UPDATE transcription_history SET saved = 2");
    // The flag goes from 2 to 0, which a toggle written as 1 - saved would turn into -1.
    ASSERT_TRUE(toggle_history_entry_saved(manager, id));
    EXPECT_EQ(query_int("SELECT saved FROM transcription_history"), 0);
}

TEST_F(CommandsTest, TogglingAMissingEntryFailsAndSendsNothing) {
    auto manager = make_manager();
    insert_row(1);
    // The missing row is noticed before any event goes out, and the row that does exist keeps its
    // flag.
    auto result = toggle_history_entry_saved(manager, 42);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Query returned no rows");
    EXPECT_TRUE(events_.sent.empty());
    EXPECT_EQ(query_int("SELECT saved FROM transcription_history"), 0);
}

TEST_F(CommandsTest, DeleteCancelsTheJobFirstThenRemovesRowAndRecording) {
    auto manager = make_manager();
    const auto id = insert_row(1, false, nullptr, "tarvo-1.wav");
    const auto other = insert_row(2, false, nullptr, "tarvo-2.wav");
    touch_recording("tarvo-1.wav");
    touch_recording("tarvo-2.wav");
    ASSERT_TRUE(delete_history_entry(manager, jobs(), id));
    // The true shows that the cancel ran while the row existed, so it came before the deletion.
    EXPECT_EQ(cancelled_, (std::vector<std::pair<std::int64_t, bool>>{{id, true}}));
    EXPECT_EQ(query_int("SELECT id FROM transcription_history"), other);
    EXPECT_FALSE(recording_exists("tarvo-1.wav"));
    EXPECT_TRUE(recording_exists("tarvo-2.wav"));
    ASSERT_EQ(events_.sent.size(), 1u);
    EXPECT_EQ(events_.sent[0].payload, R"({"action":"deleted","id":1})");
}

TEST_F(CommandsTest, DeletingAMissingIdStillAnswersAndAnnounces) {
    auto manager = make_manager();
    insert_row(1);
    ASSERT_TRUE(delete_history_entry(manager, jobs(), 77));
    // The cancel is not conditional on a row: id 77 is cancelled and announced although the table
    // has only id 1.
    EXPECT_EQ(cancelled_.size(), 1u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);
    ASSERT_EQ(events_.sent.size(), 1u);
    EXPECT_EQ(events_.sent[0].payload, R"({"action":"deleted","id":77})");
}

TEST_F(CommandsTest, DeleteLeavesFilesOutsideTheRecordingsFolderAndLogsOnlyRealFailures) {
    auto manager = make_manager();
    // A name that climbs out of the recordings folder must not reach this file, although its row
    // is still deleted.
    std::ofstream(data_dir_ / "precious.txt") << "keep";
    const auto escaping = insert_row(1, false, nullptr, "../precious.txt");
    // No file is created for this row: a recording already gone is not a failure and leaves no log
    // line.
    const auto removed_by_hand = insert_row(2, false, nullptr, "gone.wav");
    const auto stuck = insert_row(3, false, nullptr, "stuck.wav");
    // A folder with something in it cannot be removed as a file, which gives a real failure
    // whatever the user's permissions.
    std::filesystem::create_directory(recordings() / "stuck.wav");
    std::ofstream(recordings() / "stuck.wav" / "inner") << "x";

    LogCapture logs;
    for (auto id : {escaping, removed_by_hand, stuck})
        ASSERT_TRUE(delete_history_entry(manager, jobs(), id));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_TRUE(std::filesystem::exists(data_dir_ / "precious.txt"));
    EXPECT_FALSE(logs.mentions("gone.wav"));
    EXPECT_TRUE(logs.mentions("Failed to delete audio file stuck.wav: "));
    EXPECT_EQ(events_.sent.size(), 3u);
}

TEST_F(CommandsTest, AudioPathsAreOnlyGivenForBareNames) {
    auto manager = make_manager();
    EXPECT_EQ(get_audio_file_path(manager, "tarvo-1.wav").value(), (recordings() / "tarvo-1.wav").string());
    // The path is built from the name alone, so the file need not exist.
    EXPECT_EQ(get_audio_file_path(manager, "no-such-file.wav").value(),
              (recordings() / "no-such-file.wav").string());
    // Parent steps, an absolute path, an empty name, the two dot names, a subfolder and a byte
    // that is not UTF-8 all get the same answer.
    for (std::string_view name : {"../history.db", "/etc/passwd", "", ".", "..", "a/b.wav", "\xff.wav"}) {
        auto path = get_audio_file_path(manager, name);
        ASSERT_FALSE(path) << name;
        EXPECT_EQ(path.error(), "Invalid file path");
    }
}

TEST_F(CommandsTest, TranscribeFileAnswersTheQueuedEntryOrTheFailure) {
    history::HistoryEntry entry;
    entry.id = 9;
    entry.source_name = "talk.mp3";
    queue_result_ = [&](const std::string &) -> std::expected<history::HistoryEntry, std::string> {
        return entry;
    };
    EXPECT_EQ(transcribe_file(jobs(), "/home/me/talk.mp3").value(), entry);
    EXPECT_EQ(queued_paths_, std::vector<std::string>{"/home/me/talk.mp3"});

    queue_result_ = [](const std::string &) -> std::expected<history::HistoryEntry, std::string> {
        return std::unexpected(std::string("The file has no audio"));
    };
    EXPECT_EQ(transcribe_file(jobs(), "silent.wav").error(), "The file has no audio");

    // An exception is caught and becomes an error with a prefix, so it does not escape the
    // command.
    queue_result_ = [](const std::string &) -> std::expected<history::HistoryEntry, std::string> {
        throw std::runtime_error("decoder crashed");
    };
    EXPECT_EQ(transcribe_file(jobs(), "broken.wav").error(), "Failed to read the file: decoder crashed");
}

TEST_F(CommandsTest, ALimitOfZeroPrunesEveryUnsavedDictationSilently) {
    auto manager = make_manager();
    FakeSettings settings;
    for (int t = 1; t <= 3; ++t) {
        insert_row(t);
        touch_recording("tarvo-" + std::to_string(t) + ".wav");
    }
    // The oldest timestamp and a limit of 0 would both condemn this row; only its saved flag keeps
    // it.
    insert_row(0, true, nullptr, "saved.wav");
    ASSERT_TRUE(update_history_limit(manager, settings.access(), 0));
    EXPECT_EQ(settings.stored.history_limit, 0u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);
    EXPECT_FALSE(recording_exists("tarvo-1.wav"));
    // Pruning sends no events, unlike deleting a single entry.
    EXPECT_TRUE(events_.sent.empty());
}

TEST_F(CommandsTest, RetentionPeriodNamesAreExactAndBadOnesChangeNothing) {
    auto manager = make_manager();
    FakeSettings settings;
    for (std::string_view bad : {"Never", "days_3"}) {
        auto result = update_recording_retention_period(manager, settings.access(), bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Invalid retention period: " + std::string(bad));
    }
    EXPECT_EQ(settings.saves, 0);

    // Three days are 259200 seconds. The row one second older is pruned, and the one exactly at
    // the edge stays.
    insert_row(now_ - 259201);
    insert_row(now_ - 259200);
    ASSERT_TRUE(update_recording_retention_period(manager, settings.access(), "days3"));
    EXPECT_EQ(settings.stored.period, RetentionPeriod::days3);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);
}

TEST_F(CommandsTest, AFailedRetentionKeepsTheNewSettingAndAFailedSaveSkipsRetention) {
    auto manager = make_manager();
    FakeSettings settings;
    // Dropping the table makes retention fail after the save, so the new limit of 3 stays stored.
    exec("DROP TABLE transcription_history");
    auto failed = update_history_limit(manager, settings.access(), 3);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no such table: transcription_history");
    EXPECT_EQ(settings.stored.history_limit, 3u);

    // The table is still missing here, so getting disk full instead of its error shows that
    // retention was not attempted.
    settings.save_failure = "disk full";
    auto unsaved = update_recording_retention_period(manager, settings.access(), "never");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(unsaved.error(), "disk full");
    EXPECT_EQ(settings.stored.period, RetentionPeriod::preserve_limit);
}

} // namespace
} // namespace sonvera::commands
