#pragma once
// Handlers of the two job commands; they reach the shared transcription_jobs::TranscriptionJobs through
// the managed state.

#include "commands/history/history_services.h"
#include "commands/table/command_table.h"
#include "managers/transcription_jobs/transcription_jobs.h"

#include <memory>

namespace sonvera::commands {

void install_job_commands(CommandTable & table);

// The history commands' view of the queue: files queued, entries cancelled.
TranscriptionJobsService
transcription_jobs_service(std::shared_ptr<transcription_jobs::TranscriptionJobs> jobs);

} // namespace sonvera::commands
