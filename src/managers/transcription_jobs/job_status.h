#pragma once

// The payload of "transcription-job": one history entry's background transcription and where it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace sonvera::transcription_jobs {

inline constexpr std::string_view transcription_job_event = "transcription-job";

struct JobQueued {};
struct JobRunning {
    std::uint8_t percent = 0;
};
struct JobFinished {};
struct JobFailed {
    std::string error;
};
using TranscriptionJobStatus = std::variant<JobQueued, JobRunning, JobFinished, JobFailed>;

// {"entry_id": id, "status": {"state": ..., ...}}; invalid UTF-8 in an error text is replaced.
std::string transcription_job_json(std::int64_t entry_id, const TranscriptionJobStatus & status);

// done * 100 / total, capped at 100; 0 when there is no audio.
std::uint8_t job_percent(std::size_t done, std::size_t total);

} // namespace sonvera::transcription_jobs
