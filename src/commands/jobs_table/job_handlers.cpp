/*
 * Turns the retry and cancel commands into calls on the shared transcription queue, and gives the
 * history commands a narrow service over the same queue. Both handlers pass through with_job,
 * which finds the queue, decodes the id and only then acts. A missing queue or an unreadable id
 * becomes an error answer before any job is touched.
 */
#include "commands/jobs_table/job_handlers.h"

#include "json/decode.h"

namespace sonvera::commands {
namespace {

using transcription_jobs::TranscriptionJobs;

std::expected<std::int64_t, std::string> required_id(const Invocation & call) {
    auto value = required_arg(call, "id");
    if (!value)
        return std::unexpected(value.error());
    auto read = json::read_i64(**value);
    if (!read)
        return std::unexpected(error_answer(invalid_args_text("id", call.command, read.error().message)));
    return *read;
}

// Reaches the queue and the id, then runs `act` on them.
template <class Act> Answer with_job(const Invocation & call, Act act) {
    auto jobs = call.app.state<TranscriptionJobs>();
    if (!jobs)
        return std::unexpected(error_answer(state_not_managed_text("jobs", call.command)));
    auto id = required_id(call);
    if (!id)
        return std::unexpected(id.error());
    // The action returns nothing, so the answer is null even when the queue had nothing to change
    // for that id.
    act(*jobs, *id);
    return "null";
}

} // namespace

void install_job_commands(CommandTable & table) {
    table.set_handler("retry_history_entry_transcription", [](const Invocation & call) {
        return with_job(call, [](TranscriptionJobs & jobs, std::int64_t id) { jobs.enqueue(id, true); });
    });
    table.set_handler("cancel_history_entry_transcription", [](const Invocation & call) {
        return with_job(call, [](TranscriptionJobs & jobs, std::int64_t id) { jobs.cancel_entry(id); });
    });
}

TranscriptionJobsService transcription_jobs_service(std::shared_ptr<TranscriptionJobs> jobs) {
    // The service holds the queue weakly and does not keep it alive. Once the queue is gone,
    // queueing a file reports an error, while a cancel quietly does nothing.
    std::weak_ptr<TranscriptionJobs> weak = jobs;
    return TranscriptionJobsService{
        [weak](const std::string & path) -> std::expected<history::HistoryEntry, std::string> {
            auto alive = weak.lock();
            if (!alive)
                return std::unexpected(std::string("Failed to read the file: no transcription queue"));
            return alive->queue_file(path);
        },
        [weak](std::int64_t id) {
            if (auto alive = weak.lock())
                alive->cancel_entry(id);
        }};
}

} // namespace sonvera::commands
