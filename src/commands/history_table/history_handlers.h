#pragma once
// Handlers of the seven history commands. They reach the shared history::HistoryManager, the
// TranscriptionJobsService and the settings::SettingsEnvironment through the managed state.

#include "commands/history/history_services.h"
#include "commands/table/command_table.h"

namespace sonvera::commands {

void install_history_commands(CommandTable & table);

// A jobs service with no queue behind it (the application uses the real one): files cannot be queued,
// and there is never a job to cancel.
TranscriptionJobsService unavailable_transcription_jobs();

} // namespace sonvera::commands
