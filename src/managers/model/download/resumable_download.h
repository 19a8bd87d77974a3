#pragma once

#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/progress.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::models {

enum class DownloadOutcome { completed, cancelled };

// The slowest a transfer may be: fewer bytes than `bytes_per_second` over a whole `window` ends it, so
// that a server dripping a byte now and then (never silent long enough to stall) cannot hold a download
// for ever.
struct RateFloor {
    std::uint64_t bytes_per_second = 1000;
    std::chrono::milliseconds window{60000};
    // The floor's bytes for one window.
    std::uint64_t bytes_per_window() const {
        return bytes_per_second * static_cast<std::uint64_t>(window.count()) / 1000;
    }
};

// "transfer too slow: less than 1000 bytes/s over 60s".
std::string too_slow_text(const RateFloor & floor);

// The time bounds of one transfer; tests shorten them.
struct TransferTimings {
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds response_deadline{60000};
    std::chrono::milliseconds stall_limit{60000};
    std::chrono::milliseconds heartbeat{1000};
    std::chrono::milliseconds report_interval{100};
    RateFloor rate_floor;
};

struct ResumableRequest {
    ProgressTarget target;
    std::string url;
    std::filesystem::path partial_path;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256;
    // Without an exact size: the most bytes the file may have; more ends the download with an error.
    std::optional<std::uint64_t> size_limit;
};

// Fetches the URL into the partial file, resuming by byte range when it already holds data, and verifies
// the finished file. Never renames the partial file: on `completed` the caller does.
std::expected<DownloadOutcome, std::string> download_with_resume(const EmitEvent & emit,
                                                                 const ResumableRequest & request,
                                                                 const CancellationToken & token,
                                                                 const TransferTimings & timings = {});

// The start of a Content-Range value ("bytes 1000-1999/2000" gives 1000), or none.
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

} // namespace sonvera::models
