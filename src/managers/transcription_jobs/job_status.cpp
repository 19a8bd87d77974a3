/*
 * Builds the JSON text for a job's state and works out its progress figure. One visitor holds an
 * overload per state, so a new variant alternative does not compile until it has one, and only the
 * failed state carries free text, which has to pass through the JSON quoting first.
 */
#include "managers/transcription_jobs/job_status.h"

#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>

namespace sonvera::transcription_jobs {
namespace {

// Keeps ASCII and valid UTF-8 as it is; anything else becomes U+FFFD.
std::string quoted_text(const std::string & text) {
    if (auto quoted = json::quote(text))
        return *quoted;
    // Replacement goes byte by byte, so a two-byte character yields two U+FFFD.
    std::string clean;
    for (unsigned char c : text)
        clean += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
    return json::quote(clean).value_or("\"\"");
}

struct StatusJson {
    std::string operator()(const JobQueued &) const { return R"({"state":"queued"})"; }
    std::string operator()(const JobRunning & running) const {
        return fmt::format(R"({{"state":"running","percent":{}}})", running.percent);
    }
    std::string operator()(const JobFinished &) const { return R"({"state":"finished"})"; }
    std::string operator()(const JobFailed & failed) const {
        return fmt::format(R"({{"state":"failed","error":{}}})", quoted_text(failed.error));
    }
};

} // namespace

std::string transcription_job_json(std::int64_t entry_id, const TranscriptionJobStatus & status) {
    return fmt::format(R"({{"entry_id":{},"status":{}}})", entry_id, std::visit(StatusJson{}, status));
}

std::uint8_t job_percent(std::size_t done, std::size_t total) {
    if (total == 0)
        return 0;
    // Integer division rounds down: 199 of 200 gives 99, so 100 appears only once done reaches
    // total.
    const auto percent = static_cast<unsigned long long>(done) * 100ULL / total;
    return static_cast<std::uint8_t>(std::min<unsigned long long>(percent, 100));
}

} // namespace sonvera::transcription_jobs
