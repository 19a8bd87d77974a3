#pragma once
// The queued and running jobs kept in a file beside the history, so that jobs cut off when the process
// ended run again at the next start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvera::transcription_jobs {

struct PendingJob {
    std::int64_t entry_id = 0;
    bool retry = false;
    // How many starts have already queued this job again; a job that keeps ending the process stops
    // being resumed.
    int restarts = 0;
    friend bool operator==(const PendingJob &, const PendingJob &) = default;
};

// Starts after which an interrupted job is given up.
inline constexpr int max_job_restarts = 2;

// The jobs in the file, in queue order. A missing file is no jobs; an unreadable one is an error.
std::expected<std::vector<PendingJob>, std::string> read_pending_jobs(const std::filesystem::path & path);
// Replaces the file atomically; no jobs removes it.
std::expected<void, std::string> write_pending_jobs(const std::filesystem::path & path,
                                                    const std::vector<PendingJob> & jobs);

} // namespace sonvera::transcription_jobs
