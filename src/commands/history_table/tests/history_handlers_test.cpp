// The history commands dispatched through the command table against a real history database and settings
// store in a temporary folder.
#include "commands/history_table/history_handlers.h"

#include "managers/history/history_manager.h"
#include "settings/store.h"
#include "sqlite/connection.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;

// The body is JSON text in both cases, so a refused call carries a quoted string.
struct Answered {
    bool ok = false;
    std::string body;
};

// One application for the whole run: its managed state keeps the first registration of each type.
struct World {
    fs::path dir;
    std::shared_ptr<desktop::App> app;
    std::shared_ptr<history::HistoryManager> history;
    std::shared_ptr<settings::SettingsEnvironment> settings;
    // The environment keeps a plain pointer to this store, so it has to live as long as the world.
    settings::MemorySecretStore secrets;
    commands::CommandTable table = commands::CommandTable::from_descriptions();
};

// Built on first use and never deleted, so each test shares one application, database and settings
// store, and nothing is torn down while the process exits.
World & world() {
    static World * w = [] {
        auto * made = new World;
        // The random suffix keeps runs at the same time out of each other's folders.
        made->dir =
            fs::temp_directory_path() / ("sonvera-history-table-" + std::to_string(std::random_device{}()));
        fs::create_directories(made->dir);
        auto app = desktop::App::create(desktop::Context{});
        EXPECT_TRUE(app) << (app ? "" : app.error());
        made->app = *app;
        // The clock is fixed, so the age of a row does not depend on when the tests run: timestamp
        // 1699999991 is always nine seconds old.
        auto manager =
            history::HistoryManager::create({made->dir, {}, [] { return std::int64_t{1'700'000'000}; }});
        EXPECT_TRUE(manager) << (manager ? "" : manager.error());
        // The manager handed back by manage is kept, so the tests use the same object as the
        // handlers.
        made->history = made->app->manage(std::make_shared<history::HistoryManager>(std::move(*manager)));
        made->app->manage(
            std::make_shared<commands::TranscriptionJobsService>(commands::unavailable_transcription_jobs()));
        auto env = std::make_shared<settings::SettingsEnvironment>();
        env->store_path = settings::settings_store_path(made->dir, std::nullopt);
        env->secrets = &made->secrets;
        env->system_languages = {"en-US"};
        made->settings = made->app->manage(std::move(env));
        commands::install_history_commands(made->table);
        return made;
    }();
    return *w;
}

// Sends one call through the table and waits for its reply, so that tests can treat the command as
// an ordinary function.
Answered call(std::string name, std::string args) {
    // Shared with the reply, which may run on another thread and must not find the promise gone.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        promise->set_value(Answered{ok, std::move(body)});
    });
    EXPECT_TRUE(world().table.invoke(desktop::Call{name, std::move(args), "main", world().app, reply}));
    // EXPECT is used here because ASSERT macros return without a value, which this function cannot
    // do.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    return future.get();
}

// Rows are replaced before each test but stored settings carry over, so a test that depends on a
// setting must store it first.
class HistoryCommandsThroughTheTable : public ::testing::Test {
protected:
    void SetUp() override {
        exec("DELETE FROM transcription_history");
        // Fixed ids let the tests name rows directly; a higher id also has a later timestamp.
        exec("INSERT INTO transcription_history (id, file_name, timestamp, saved, title, transcription_text) "
             "VALUES (1, 'tarvo-1.wav', 1699999991, 0, 'title', 'text'), "
             "(2, 'tarvo-2.wav', 1699999992, 0, 'title', 'text'), "
             "(3, 'tarvo-3.wav', 1699999993, 0, 'title', 'text')");
    }
    static void exec(const std::string & sql) {
        auto db = world().history->get_connection();
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->execute_batch(sql.c_str()));
    }
    static std::int64_t query_int(const std::string & sql) {
        auto db = world().history->get_connection().value();
        auto statement = db.prepare(sql).value();
        // A query with no row fails here; COUNT and SUM without grouping give one even on an empty
        // table.
        EXPECT_TRUE(statement.step().value());
        return statement.int64_at(0).value();
    }
};

TEST_F(HistoryCommandsThroughTheTable, PagesComeBackAsJson) {
    auto page = call("get_history_entries", R"({"cursor":null,"limit":2})");
    ASSERT_TRUE(page.ok) << page.body;
    // Position 0 means the answer begins with entry 3, the newest.
    EXPECT_EQ(page.body.find(R"({"entries":[{"id":3,)"), 0u) << page.body;
    EXPECT_NE(page.body.find(R"("id":2,)"), std::string::npos);
    // Entry 1 is the extra row read to set has_more and must not leak into the page.
    EXPECT_EQ(page.body.find(R"("id":1,)"), std::string::npos);
    EXPECT_NE(page.body.find(R"("has_more":true)"), std::string::npos);

    // Absent keys count as null: every entry.
    auto all = call("get_history_entries", "{}");
    ASSERT_TRUE(all.ok) << all.body;
    EXPECT_NE(all.body.find(R"("id":1,)"), std::string::npos);
    EXPECT_NE(all.body.find(R"("has_more":false)"), std::string::npos);
}

TEST_F(HistoryCommandsThroughTheTable, ToggleFlipsTheStoredFlagAndPassesErrorsUnchanged) {
    auto toggled = call("toggle_history_entry_saved", R"({"id":2})");
    EXPECT_TRUE(toggled.ok) << toggled.body;
    EXPECT_EQ(toggled.body, "null");
    EXPECT_EQ(query_int("SELECT saved FROM transcription_history WHERE id = 2"), 1);

    auto missing = call("toggle_history_entry_saved", R"({"id":99})");
    EXPECT_FALSE(missing.ok);
    // The quotes belong to the body: the message is a JSON string.
    EXPECT_EQ(missing.body, R"("Query returned no rows")");
}

TEST_F(HistoryCommandsThroughTheTable, ArgumentsAreDecodedBeforeTheCommandRuns) {
    // The cases are a missing key, a string where a number belongs, a negative and a fractional
    // limit, and file_name instead of fileName. Names are not converted, so the last one counts as
    // missing.
    struct Case {
        const char * command;
        const char * args;
        const char * rejection;
    } cases[] = {
        {"toggle_history_entry_saved", "{}",
         "\"invalid args `id` for command `toggle_history_entry_saved`: command toggle_history_entry_saved "
         "missing required key id\""},
        {"toggle_history_entry_saved", R"({"id":"2"})",
         "\"invalid args `id` for command `toggle_history_entry_saved`: invalid type: string \\\"2\\\", "
         "expected i64\""},
        {"get_history_entries", R"({"limit":-1})",
         "\"invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected "
         "usize\""},
        {"update_history_limit", R"({"limit":2.5})",
         "\"invalid args `limit` for command `update_history_limit`: invalid type: floating point `2.5`, "
         "expected usize\""},
        {"get_audio_file_path", R"({"file_name":"a.wav"})",
         "\"invalid args `fileName` for command `get_audio_file_path`: command get_audio_file_path missing "
         "required key fileName\""},
    };
    for (const auto & c : cases) {
        auto answer = call(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.command << ' ' << c.args;
        EXPECT_EQ(answer.body, c.rejection) << c.command << ' ' << c.args;
    }
    // A sum of 0 shows that no refused toggle reached the table.
    EXPECT_EQ(query_int("SELECT SUM(saved) FROM transcription_history"), 0);
}

TEST_F(HistoryCommandsThroughTheTable, AudioPathDeleteAndTranscribeFile) {
    auto path = call("get_audio_file_path", R"({"fileName":"tarvo-1.wav"})");
    ASSERT_TRUE(path.ok) << path.body;
    std::string expected_path = "\"";
    expected_path.append((world().history->recordings_dir() / "tarvo-1.wav").string()).push_back('"');
    EXPECT_EQ(path.body, expected_path);

    // The jobs service here has no queue, so its cancel does nothing and the row is still deleted.
    auto deleted = call("delete_history_entry", R"({"id":1})");
    EXPECT_TRUE(deleted.ok) << deleted.body;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 2);

    // The service refuses before looking at the path, so the file need not exist.
    auto queued = call("transcribe_file", R"({"path":"/tmp/speech.wav"})");
    EXPECT_FALSE(queued.ok);
    EXPECT_EQ(queued.body, R"("transcribe_file is not available yet")");
}

TEST_F(HistoryCommandsThroughTheTable, RetentionSettingsAreStoredAndApplied) {
    auto period = call("update_recording_retention_period", R"({"period":"preserve_limit"})");
    EXPECT_TRUE(period.ok) << period.body;
    // The period was set first so that the count decides: of three unsaved rows only id 3, the
    // newest, is left.
    auto limit = call("update_history_limit", R"({"limit":1})");
    EXPECT_TRUE(limit.ok) << limit.body;
    const auto stored = settings::get_settings(*world().settings).value();
    EXPECT_EQ(stored.history_limit, 1u);
    EXPECT_EQ(stored.recording_retention_period, settings::RecordingRetentionPeriod::preserve_limit);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 1);
    EXPECT_EQ(query_int("SELECT id FROM transcription_history"), 3);

    auto wrong = call("update_recording_retention_period", R"({"period":"Never"})");
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.body, R"("Invalid retention period: Never")");
}

} // namespace
