// The job commands and the history's file and delete commands through the command table, with the real
// queue over a real history database in a temporary folder (the queue's thread is not started, so
// jobs stay queued).
#include "commands/history_table/history_handlers.h"
#include "commands/jobs_table/job_handlers.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace sonvera;

struct Answered {
    bool ok = false;
    std::string body;
};

// The queue's emit callback writes to events and the test reads them, both under the mutex.
struct World {
    fs::path dir;
    std::shared_ptr<desktop::App> app;
    std::shared_ptr<history::HistoryManager> history;
    std::shared_ptr<transcription_jobs::TranscriptionJobs> jobs;
    std::mutex mutex;
    std::vector<std::string> events;
    commands::CommandTable table = commands::CommandTable::from_descriptions();
};

// Built on first use and never deleted, so the pointer captured by the emit callback stays valid
// for the whole run. The order matters: the queue needs the history manager, and the service needs
// the queue.
World & world() {
    static World * w = [] {
        auto * made = new World;
        // The random suffix makes it unlikely that two runs share a folder, so the history starts
        // empty and the first entry can be expected to have id 1.
        made->dir =
            fs::temp_directory_path() / ("sonvera-jobs-table-" + std::to_string(std::random_device{}()));
        fs::create_directories(made->dir);
        auto app = desktop::App::create(desktop::Context{});
        EXPECT_TRUE(app) << (app ? "" : app.error());
        made->app = *app;
        auto manager = history::HistoryManager::create({made->dir, {}});
        EXPECT_TRUE(manager) << (manager ? "" : manager.error());
        made->history = made->app->manage(std::make_shared<history::HistoryManager>(std::move(*manager)));
        transcription_jobs::JobParts parts;
        parts.history = made->history;
        // The event name is ignored and just the payload is kept, so the checks below compare JSON
        // text alone.
        parts.emit = [made](std::string_view,
                            const std::string & payload) -> std::expected<void, std::string> {
            std::lock_guard guard(made->mutex);
            made->events.push_back(payload);
            return {};
        };
        made->jobs =
            made->app->manage(std::make_shared<transcription_jobs::TranscriptionJobs>(std::move(parts)));
        made->app->manage(std::make_shared<commands::TranscriptionJobsService>(
            commands::transcription_jobs_service(made->jobs)));
        commands::install_history_commands(made->table);
        commands::install_job_commands(made->table);
        return made;
    }();
    return *w;
}

// The reply callback shares ownership of the promise, so the promise lives as long as the callback
// does. A reply slower than 30 seconds is reported with the command's name.
Answered call(std::string name, std::string args) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    desktop::Reply reply([promise](bool ok, std::string body, bool) {
        promise->set_value(Answered{ok, std::move(body)});
    });
    EXPECT_TRUE(world().table.invoke(desktop::Call{name, std::move(args), "main", world().app, reply}));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
}

// Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
std::vector<std::string> events() {
    std::lock_guard guard(world().mutex);
    return world().events;
}

// The steps form one sequence on a single entry, id 1, and each depends on the state left by the
// one before.
TEST(JobCommandsThroughTheTable, FilesAreQueuedRetriedCancelledAndDeleted) {
    // One second of a 440 Hz sine, generated by ffmpeg, which must therefore be installed where
    // the test runs.
    const auto wav = world().dir / "tone.wav";
    ASSERT_EQ(
        std::system(
            ("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=f=440:d=1 '" + wav.string() + "'").c_str()),
        0);
    auto added = call("transcribe_file", "{\"path\":\"" + wav.string() + "\"}");
    ASSERT_TRUE(added.ok) << added.body;
    EXPECT_NE(added.body.find(R"("source_name":"tone.wav")"), std::string::npos) << added.body;
    EXPECT_EQ(events(), std::vector<std::string>{R"({"entry_id":1,"status":{"state":"queued"}})"});

    // Already queued: a retry changes nothing.
    ASSERT_TRUE(call("retry_history_entry_transcription", R"({"id":1})").ok);
    // The count is still 1, so the ignored retry emitted no second queued event.
    EXPECT_EQ(events().size(), 1u);
    auto cancelled = call("cancel_history_entry_transcription", R"({"id":1})");
    ASSERT_TRUE(cancelled.ok) << cancelled.body;
    EXPECT_EQ(cancelled.body, "null");
    // Cancelling a job that never started still reports it as finished, which is also what the
    // delete below reports.
    EXPECT_EQ(events().back(), R"({"entry_id":1,"status":{"state":"finished"}})");

    // Deleting a queued entry drops its job too.
    ASSERT_TRUE(call("retry_history_entry_transcription", R"({"id":1})").ok);
    // After the cancel the same retry does queue the entry again, so the delete has a live job to
    // drop.
    EXPECT_TRUE(world().jobs->active());
    ASSERT_TRUE(call("delete_history_entry", R"({"id":1})").ok);
    EXPECT_FALSE(world().jobs->active());
    EXPECT_EQ(events().back(), R"({"entry_id":1,"status":{"state":"finished"}})");

    auto missing = call("transcribe_file", "{\"path\":\"" + (world().dir / "none.mp3").string() + "\"}");
    EXPECT_FALSE(missing.ok);
    // A string where an integer is expected fails while the id is decoded, before the queue is
    // called, and the error names the argument.
    auto bad_id = call("cancel_history_entry_transcription", R"({"id":"one"})");
    EXPECT_FALSE(bad_id.ok);
    EXPECT_NE(bad_id.body.find("invalid args `id`"), std::string::npos) << bad_id.body;
}

} // namespace
