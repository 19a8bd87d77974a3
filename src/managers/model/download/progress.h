#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sonvera::models {

inline constexpr std::string_view download_progress_event = "model-download-progress";
inline constexpr std::string_view verification_started_event = "model-verification-started";
inline constexpr std::string_view verification_completed_event = "model-verification-completed";
inline constexpr std::string_view download_complete_event = "model-download-complete";
inline constexpr std::string_view download_failed_event = "model-download-failed";
inline constexpr std::string_view download_cancelled_event = "model-download-cancelled";

// Sends one event with a JSON payload to every window; failures are the emitter's business.
using EmitEvent = std::function<void(std::string_view event, const std::string & payload_json)>;

// The payload of "model-download-progress".
struct DownloadProgress {
    std::string model_id;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0; // 0 when the size is unknown
    double percentage = 0;
    std::optional<double> bytes_per_sec; // none while it cannot be measured
};
std::string to_json(const DownloadProgress & progress);

// How one transfer's counts map onto the progress the front end shows.
struct ProgressTarget {
    std::optional<std::uint64_t> total; // none: the transfer's own size
    std::string id;                     // the id in every event
    std::uint64_t offset = 0;           // bytes counted before this transfer
};

// The transfer's downloaded count, its total (0 when none) and its rate, as the target's progress.
DownloadProgress map_to_target(const ProgressTarget & target, std::uint64_t downloaded, std::uint64_t total,
                               std::optional<double> bytes_per_sec);

// Payloads: the id as a JSON string; the failure object {"error", "model_id"}.
std::string id_payload(std::string_view id);
std::string failure_payload(std::string_view error, std::string_view id);

struct VerificationStarted {};
struct VerificationCompleted {};
using DownloadEvent = std::variant<DownloadProgress, VerificationStarted, VerificationCompleted>;

// Where a resumable download and its verification report: one event per call.
class DownloadEventSink {
public:
    DownloadEventSink(EmitEvent emit, const ProgressTarget & target);
    void operator()(const DownloadEvent & event) const;
    const std::string & id() const { return id_; }

private:
    EmitEvent emit_;
    std::string id_;
    const ProgressTarget & target_;
};

// The transfer rate over a window of a little over five seconds.
class SpeedEstimator {
public:
    using time_point = std::chrono::steady_clock::time_point;
    explicit SpeedEstimator(std::uint64_t start_count) : start_count_(start_count) {}
    // Records the count and gives the rate in bytes per second, or none while it cannot be measured.
    std::optional<double> sample(std::uint64_t count, time_point now);

private:
    std::deque<std::pair<time_point, std::uint64_t>> samples_;
    std::uint64_t start_count_;
};

} // namespace sonvera::models
