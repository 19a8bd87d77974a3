/*
 * Downloads a file over one HTTP connection into a partial file, picking up where an earlier
 * attempt stopped, and verifies the result. `download_with_resume` first settles what the partial
 * file is worth, then checks the server's answer against the offset and the size limits, and only
 * then opens the file for writing. The read loop wakes for data, heartbeats and the stall
 * deadline, and reports through `ProgressReporter` and the event sink. Cancellation, network
 * errors and slow transfers leave the partial file for the next attempt, while contents that
 * contradict the expected sizes are deleted.
 */
#include "managers/model/download/resumable_download.h"

#include "http/status_text.h"
#include "http/transfer.h"
#include "managers/model/download/download_log.h"
#include "managers/model/download/free_space.h"
#include "managers/model/download/verification.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <memory>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using steady = std::chrono::steady_clock;

// Text of nothing but white space gives an empty string; the early return also avoids `substr`
// with `npos`, which would throw.
std::string download_trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string optional_text(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Ignores the result of closing, which suits the early returns. The success path closes the file
// by hand to see late write errors.
struct FileCloser {
    void operator()(std::FILE * file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

void remove_quietly(const fs::path & path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

// Reports the transfer's own counts. The sink adds the target's offset and works out the
// percentage again, so adding the offset here would count it twice.
class ProgressReporter {
public:
    ProgressReporter(const DownloadEventSink & sink, const ProgressTarget & target)
        : sink_(sink), target_(target) {}
    void report(std::uint64_t downloaded, std::optional<std::uint64_t> total, std::optional<double> rate) {
        const std::uint64_t t = total.value_or(0);
        const double percentage =
            t == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(t) * 100.0;
        sink_(DownloadProgress{target_.id, downloaded, t, percentage, rate});
    }

private:
    const DownloadEventSink & sink_;
    const ProgressTarget & target_;
};

} // namespace

std::string too_slow_text(const RateFloor & floor) {
    return fmt::format("transfer too slow: less than {} bytes/s over {}s", floor.bytes_per_second,
                       floor.window.count() / 1000);
}

std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
    std::string text = download_trim(value);
    if (!text.starts_with("bytes"))
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    const std::string number = download_trim(rest.substr(0, rest.find('-')));
    std::string_view digits = number;
    // `from_chars` does not accept a leading plus sign, so it is taken off first.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t start = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return start;
}

// Cancellation is an outcome and not an error, so callers have to look at the value as well as at
// failure.
std::expected<DownloadOutcome, std::string> download_with_resume(const EmitEvent & emit,
                                                                 const ResumableRequest & request,
                                                                 const CancellationToken & token,
                                                                 const TransferTimings & timings) {
    const ProgressTarget & target = request.target;
    const DownloadEventSink sink(emit, target);
    ProgressReporter reporter(sink, target);
    const fs::path & partial = request.partial_path;
    // The last step of each path that ends with a complete file, including the two that fetch
    // nothing.
    const auto verify = [&]() -> std::expected<DownloadOutcome, std::string> {
        auto verified = run_verification(partial, request.expected_sha256, target.id, sink);
        if (!verified)
            return std::unexpected(verified.error());
        return DownloadOutcome::completed;
    };

    std::error_code ec;
    // A partial file that is missing or can't be measured counts as empty.
    std::uint64_t existing = fs::file_size(partial, ec);
    if (ec)
        existing = 0;
    // More bytes than the file may have means they can't be its beginning, so the download starts
    // over.
    if ((request.expected_size && existing > *request.expected_size) ||
        (request.size_limit && existing > *request.size_limit)) {
        remove_quietly(partial);
        existing = 0;
    }
    // Asking for a range that starts at the very end would bring a 416, so a full-size file goes
    // straight to verification. An expected size of 0 still goes through a request, which creates
    // the file.
    if (request.expected_size && *request.expected_size != 0 && existing == *request.expected_size) {
        download_log().info("Partial download of {} is already full-size; verifying", target.id);
        return verify();
    }
    std::uint64_t offset = existing;
    if (offset == 0)
        download_log().info("Starting fresh download of {} from {}", target.id, request.url);
    else
        download_log().info("Resuming download of {} from byte {}", target.id, offset);

    http::Request http_request;
    http_request.url = request.url;
    http_request.connect_timeout = timings.connect_timeout;
    http_request.follow_redirects = true;
    // An open-ended range: all bytes from the offset to the end.
    if (offset > 0)
        http_request.headers.push_back(fmt::format("Range: bytes={}-", offset));
    auto transfer = http::Transfer::start(http_request);
    if (!transfer)
        return std::unexpected(transfer.error());

    const http::StopCheck cancelled = [&] { return token.is_cancelled(); };
    const auto response_deadline = steady::now() + timings.response_deadline;
    auto head = (*transfer)->wait_head(response_deadline, cancelled);
    if (!head) {
        if (head.error().kind == http::Failure::Kind::stopped)
            return DownloadOutcome::cancelled;
        if (head.error().kind == http::Failure::Kind::timed_out)
            return std::unexpected(fmt::format("no response within {}s from {}",
                                               timings.response_deadline.count() / 1000, request.url));
        return std::unexpected(head.error().text);
    }

    const long status = head->status;
    // A 416 says the range starts at or past the end of the server's file. With no expected size
    // but a known digest, the partial file may already be complete, and verification decides.
    // Otherwise it is discarded.
    if (offset > 0 && status == 416) {
        if (!request.expected_size && request.expected_sha256)
            return verify();
        remove_quietly(partial);
        return std::unexpected(std::string("server object ends before the expected size (HTTP 416)"));
    }
    if (offset > 0 && status == 200) {
        // The server ignored the range: start again with this answer.
        remove_quietly(partial);
        // From here on all is as for a fresh download: the sizes count from 0 and the file is
        // opened for overwriting.
        offset = 0;
    }
    // The partial file is kept on an error status such as 503, so a later attempt can still
    // resume.
    if (status < 200 || status > 299)
        return std::unexpected(fmt::format("server returned HTTP {}", http::status_text(status)));
    if (offset > 0 && status == 206) {
        std::optional<std::uint64_t> start;
        if (auto range = head->header("content-range"); range && visible_ascii(*range))
            start = parse_content_range_start(*range);
        // A missing or unreadable header leaves `start` empty, which also differs from the offset.
        // Appending bytes from another position would corrupt the file.
        if (start != offset) {
            remove_quietly(partial);
            return std::unexpected(fmt::format("server returned Content-Range starting at {}, expected {}",
                                               optional_text(start), offset));
        }
    }

    std::optional<std::uint64_t> total;
    // The content length of a resumed answer covers just the remaining part: at offset 400 a
    // length of 600 stands for a file of 1000 bytes.
    if (request.expected_size && head->content_length) {
        if (offset + *head->content_length != *request.expected_size)
            return std::unexpected(fmt::format("server advertises {} bytes, expected {}",
                                               offset + *head->content_length, *request.expected_size));
    }
    if (request.expected_size)
        total = request.expected_size;
    else if (head->content_length)
        total = offset + *head->content_length;
    // The exact size, when known, takes precedence over the general limit.
    const std::optional<std::uint64_t> limit =
        request.expected_size ? request.expected_size : request.size_limit;
    if (limit && total && *total > *limit) {
        remove_quietly(partial);
        return std::unexpected(
            fmt::format("server advertises {} bytes, more than the {} this file may have", *total, *limit));
    }
    // When the server gives no length, the limit serves as the worst case. Bytes already on disk
    // need no further room, hence the subtraction.
    const std::uint64_t coming = total.value_or(limit.value_or(0));
    if (auto room = check_free_space(partial.parent_path(), coming > offset ? coming - offset : 0); !room)
        return std::unexpected(room.error());

    File file;
    if (offset == 0)
        file.reset(std::fopen(partial.c_str(), "wbe"));
    else if (fs::exists(partial, ec))
        file.reset(std::fopen(partial.c_str(), "abe"));
    else
        errno = ENOENT;
    if (!file)
        return std::unexpected(errno_text(errno));

    std::uint64_t downloaded = offset;
    // Shows the resumed position at once, before new data arrives.
    reporter.report(offset, total, std::nullopt);
    auto last_report = steady::now();
    auto stall_deadline = last_report + timings.stall_limit;
    auto next_tick = last_report + timings.heartbeat;
    // Starting from the offset keeps resumed bytes from being counted as speed.
    SpeedEstimator estimator(offset);
    auto window_start = last_report;
    std::uint64_t window_bytes = downloaded;

    for (;;) {
        // Waits until the nearer of the two deadlines, so a timeout may be a mere heartbeat; the
        // branches below tell which.
        auto piece = (*transfer)->next(std::min(stall_deadline, next_tick), cancelled);
        const auto now = steady::now();
        // Asked on every chunk and heartbeat: whether the window that just closed stayed below the floor.
        const auto too_slow = [&] {
            // Catches a trickle that the stall deadline misses because each chunk renews it. The
            // floor is judged once per window: if enough bytes came in, a new window starts at the
            // current count.
            if (now - window_start <= timings.rate_floor.window)
                return false;
            if (downloaded - window_bytes < timings.rate_floor.bytes_per_window())
                return true;
            window_start = now;
            window_bytes = downloaded;
            return false;
        };
        if (!piece) {
            if (piece.error().kind == http::Failure::Kind::stopped)
                return DownloadOutcome::cancelled;
            if (piece.error().kind == http::Failure::Kind::error)
                return std::unexpected(piece.error().text);
            if (now >= stall_deadline)
                return std::unexpected(
                    fmt::format("transfer stalled: no data for {}s", timings.stall_limit.count() / 1000));
            if (too_slow())
                return std::unexpected(too_slow_text(timings.rate_floor));
            // A heartbeat: a slow transfer still reports once a second.
            next_tick = now + timings.heartbeat;
            // Skipped when a chunk was reported a short while ago.
            if (now - last_report >= timings.heartbeat) {
                reporter.report(downloaded, total, estimator.sample(downloaded, now));
                last_report = now;
            }
            continue;
        }
        if (piece->end)
            break;
        const std::uint64_t n = piece->data.size();
        stall_deadline = now + timings.stall_limit;
        // Tested before writing, so the file never grows past the total. The limit is tested
        // separately because the total may be unknown. In both cases the file is closed before it
        // is removed.
        if (total && downloaded + n > *total) {
            file.reset();
            remove_quietly(partial);
            return std::unexpected(fmt::format("server sent more than the expected {} bytes", *total));
        }
        if (limit && downloaded + n > *limit) {
            file.reset();
            remove_quietly(partial);
            return std::unexpected(
                fmt::format("server sent more than the {} bytes this file may have", *limit));
        }
        // Writes are buffered, so a full disk may show up at a later chunk or in the final flush.
        if (std::fwrite(piece->data.data(), 1, n, file.get()) != n)
            return std::unexpected(errno_text(errno));
        downloaded += n;
        if (too_slow())
            return std::unexpected(too_slow_text(timings.rate_floor));
        // Chunks can arrive far more often than the front end needs them, so reports are spaced by
        // an interval.
        if (now - last_report >= timings.report_interval) {
            reporter.report(downloaded, total, estimator.sample(downloaded, now));
            last_report = now;
        }
    }
    // Data still buffered is written now; a full disk shows here at the latest.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return std::unexpected(errno_text(errno));
    // `release` gives up ownership first, as the deleter would otherwise close the file a second
    // time.
    if (std::fclose(file.release()) != 0)
        return std::unexpected(errno_text(errno));
    // Reports the final count, which the interval may have held back.
    reporter.report(downloaded, total, estimator.sample(downloaded, steady::now()));
    // A connection can end early without an error. The size on disk is compared after closing,
    // when all buffered data has been handed over.
    if (total) {
        const std::uint64_t on_disk = fs::file_size(partial, ec);
        if (ec)
            return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
        if (on_disk != *total) {
            remove_quietly(partial);
            return std::unexpected(
                fmt::format("download incomplete: expected {} bytes, got {}", *total, on_disk));
        }
    }
    return verify();
}

} // namespace sonvera::models
