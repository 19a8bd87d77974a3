#pragma once

// Background transcription of history entries, one at a time on the thread "transcription-jobs":
// retries of existing entries first, then files added to the history. Jobs yield to dictations and can
// be cancelled while they wait or while they run.

#include "audio_toolkit/vad/build_vad.h"
#include "managers/history/history_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/job_status.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonvera::transcription_jobs {

inline constexpr std::string_view jobs_target = "tarvo_app_lib::managers::transcription_jobs";
inline constexpr std::string_view job_target = "tarvo_app_lib::managers::transcription::job";

// What the post-processing step made of a transcript.
struct PostProcessed {
    std::optional<std::string> text;
    std::optional<std::string> prompt;
};

// What the jobs need of the rest of the application.
struct JobParts {
    std::shared_ptr<const history::HistoryManager> history;
    // The transcription manager of this run; none while the application has not made one.
    std::function<std::shared_ptr<transcription::TranscriptionManager>()> transcription;
    // Sends an event with a JSON payload to every window.
    std::function<std::expected<void, std::string>(std::string_view event, const std::string & payload)> emit;
    // Whether the tray shows a dictation in progress (recording or transcribing); none when there is no tray.
    std::function<std::optional<bool>()> dictation_in_progress;
    std::function<void()> refresh_tray;
    // Runs the post-processing step on a transcript when `requested`; nothing when there is none.
    std::function<PostProcessed(const std::string & text, bool requested)> post_process;
    // The long-form chunker's voice-activity detector for the chosen backend.
    std::function<audio_toolkit::VadBackendResult(settings::VadBackend)> vad_factory;
    // Wall-clock milliseconds since the Unix epoch (names the recordings of files).
    std::function<std::uint64_t()> now_ms = transcription::system_now_ms;
    // How often a job waiting for a dictation to end looks again.
    std::chrono::milliseconds dictation_poll = std::chrono::milliseconds(200);
    // Where the queued and running jobs are kept across a restart; empty keeps them only in memory.
    std::filesystem::path pending_jobs_file;
};

class TranscriptionJobs {
public:
    explicit TranscriptionJobs(JobParts parts);
    // Stops the job thread at its next check and waits for it.
    ~TranscriptionJobs();
    TranscriptionJobs(const TranscriptionJobs &) = delete;
    TranscriptionJobs & operator=(const TranscriptionJobs &) = delete;

    // Queues again the jobs the previous process left queued or running, then starts the thread
    // "transcription-jobs" once.
    void start();

    // Queues the entry unless it is already queued or running; `retry` selects the queue served first.
    void enqueue(std::int64_t entry_id, bool retry);
    // Drops the entry's queued jobs and sets the running one's cancel flag.
    void cancel_entry(std::int64_t entry_id);
    // Decodes the file into a recording of its own, adds its entry and queues it. Blocking.
    std::expected<history::HistoryEntry, std::string> queue_file(const std::filesystem::path & path);

    // Whether a job runs or waits.
    bool active() const;
    // The names of the parts' hooks that were left empty.
    std::vector<std::string> unconnected_hooks() const;

private:
    struct Current {
        std::int64_t entry_id = 0;
        bool retry = false;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    void run_loop();
    std::expected<void, std::string> run_job(std::int64_t entry_id, const std::atomic<bool> & cancelled);
    // True once no dictation is in progress; false as soon as the job is cancelled.
    bool wait_while_dictation_active(const std::atomic<bool> & cancelled);
    void emit(std::int64_t entry_id, const TranscriptionJobStatus & status) const;
    bool dictation_in_progress() const;
    void refresh_tray() const;
    // Mirrors the job state into the transcription manager; call with `lock_` held.
    void mirror_active_locked();
    // Writes the running and queued jobs to the pending-jobs file; call with `lock_` held.
    void save_pending_locked();
    // The previous process's jobs, each queued again unless it has already been resumed too often.
    void resume_pending_jobs();
    void unload_if_idle();

    JobParts parts_;
    mutable std::mutex lock_;
    std::condition_variable wakeup_;
    std::deque<std::int64_t> retry_queue_;
    std::deque<std::int64_t> file_queue_;
    std::optional<Current> current_;
    // Restarts of the jobs resumed at start, kept while they stay pending.
    std::map<std::int64_t, int> restarts_;
    bool stopping_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Removes the file; a missing file is fine and any other failure is only logged.
void remove_file_logged(const std::filesystem::path & path);

} // namespace sonvera::transcription_jobs
