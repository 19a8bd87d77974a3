#pragma once
// Handlers of the seven history commands. They reach the shared history::HistoryManager, the
// TranscriptionJobsService and the settings::SettingsEnvironment through the managed state.

#include "commands/history/history_services.h"
#include "commands/table/command_table.h"

namespace sonvera::commands {

void install_history_commands(CommandTable & table);

// The jobs service until the transcription-jobs queue exists: files cannot be queued yet, and there is
// never a job to cancel.
TranscriptionJobsService unavailable_transcription_jobs();

} // namespace sonvera::commands
