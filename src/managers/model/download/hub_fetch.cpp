/*
 * Downloads one hub file over HTTP and puts it into the cache under its blob name once its bytes
 * pass the checks. `fetch_blob` cuts the missing part of the file into byte ranges, which the
 * calling thread and its helpers take from a shared counter and write into one file descriptor,
 * each at its own offset. Every range request goes through `Fetcher::open`, which walks redirects
 * and asks `headers_for` for fresh headers on each hop. The first failure stops all streams, and
 * the file is cut back to a gapless prefix that a later call resumes from.
 */
#include "managers/model/download/hub_fetch.h"

#include "http/status_text.h"
#include "http/url.h"
#include "managers/model/download/download_log.h"
#include "managers/model/download/git_blob_sha1.h"
#include "managers/model/download/verification.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models::hub {
namespace {

using steady = std::chrono::steady_clock;
constexpr int max_redirects = 10;
// The hub keeps larger files in its large-file storage, named by their SHA-256.
constexpr std::uint64_t git_blob_size_limit = 64ull << 20;

// Lowercase digits only, so an uppercase digest does not count as hex; empty text does not either.
bool is_hex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Closes the descriptor on every return path of `fetch_blob`. The negative value of a failed open
// is left alone.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// `pwrite` takes its offset as an argument and leaves the file position alone, so several streams
// can share one descriptor. A short write goes on where it stopped: of 8 bytes for offset 100, if
// 5 are written, the remaining 3 go to offset 105.
bool write_all_at(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t wrote = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(wrote));
        offset += static_cast<std::uint64_t>(wrote);
    }
    return true;
}

struct RangeJob {
    std::uint64_t start;
    std::uint64_t end; // exclusive
};

} // namespace

// Tells in advance whether `fetch_blob` will have a digest to compare with: 64 hex digits are
// taken as a SHA-256, 40 as a git blob id.
bool names_a_digest(std::string_view etag) {
    return (etag.size() == 64 || etag.size() == 40) && is_hex(etag);
}

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// `extra` is a copy, so a token added for one hop is not carried into the headers of the next.
std::vector<std::string> Fetcher::headers_for(const std::string & url, std::vector<std::string> extra) const {
    // The token goes to the endpoint's own origin only, never to a host it redirects to.
    if (config.token && http::origin_of(url) == endpoint_origin)
        extra.push_back("Authorization: Bearer " + *config.token);
    return extra;
}

// At most ten requests are made: when the one at hop 9 is answered by yet another redirect, the
// walk ends in an error. The returned exchange still has its body to read.
std::expected<Exchange, http::Failure> Fetcher::open(const std::string & method, std::string url,
                                                     const std::vector<std::string> & extra,
                                                     bool same_origin_only) const {
    for (int hop = 0;; ++hop) {
        http::Request request;
        request.method = method;
        request.url = url;
        request.connect_timeout = config.timings.connect_timeout;
        request.headers = headers_for(url, extra);
        auto transfer = http::Transfer::start(request);
        if (!transfer)
            return std::unexpected(http::Failure{http::Failure::Kind::error, transfer.error()});
        // Each hop gets the full response deadline anew, so a chain of redirects may take several
        // times that long.
        auto head = (*transfer)->wait_head(steady::now() + config.timings.response_deadline, abort);
        if (!head)
            return std::unexpected(head.error());
        // A 3xx answer that names no target is handed back like a final one; judging the status is
        // the caller's part.
        const bool redirect = head->status >= 300 && head->status < 400 && head->redirect_url;
        if (!redirect)
            return Exchange{std::move(*transfer), std::move(*head), url};
        if (same_origin_only && http::origin_of(*head->redirect_url) != http::origin_of(url))
            return Exchange{std::move(*transfer), std::move(*head), url};
        if (hop + 1 >= max_redirects)
            return std::unexpected(
                http::Failure{http::Failure::Kind::error,
                              fmt::format("too many redirects from {}", http::loggable_url(url))});
        url = *head->redirect_url;
    }
}

std::string failure_text(const http::Failure & failure, std::string_view what) {
    switch (failure.kind) {
    case http::Failure::Kind::stopped:
        return "the transfer was interrupted";
    case http::Failure::Kind::timed_out:
        return fmt::format("no answer from the server for {}", what);
    default:
        return failure.text;
    }
}

// Resumes from the length of `incomplete`, so that file must never keep a hole: whatever it holds
// is taken as finished bytes from the start.
std::expected<std::string, std::string> fetch_blob(const Fetcher & fetcher, const Metadata & meta,
                                                   const fs::path & incomplete, const fs::path & blob,
                                                   std::string_view filename, HubProgress & progress) {
    std::error_code ec;
    // A missing file sets `ec` and counts as empty. One longer than the announced size can't be a
    // prefix of this file, so it is emptied below.
    std::uint64_t existing = fs::file_size(incomplete, ec);
    if (ec || existing > meta.size)
        existing = 0;
    Descriptor file(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (file.fd < 0)
        return std::unexpected(fmt::format("couldn't open {}: {}", incomplete.string(), errno_text(errno)));
    if (existing == 0 && ::ftruncate(file.fd, 0) != 0)
        return std::unexpected(errno_text(errno));
    progress.init(meta.size, filename);
    // Bytes from an earlier attempt are credited at once, so that the updates add up to the full
    // size.
    progress.update(existing);

    std::vector<RangeJob> jobs;
    // A single stream gets one range with all that is left. With 4 streams, chunks of 10,000,000
    // and a size of 25,000,000, a resume at 12,000,000 gives the ranges 12,000,000 to 22,000,000
    // and 22,000,000 to 25,000,000. The minimum step of 1 keeps a chunk size of 0 from looping
    // forever.
    const std::uint64_t step = fetcher.config.streams > 1 ? fetcher.config.chunk_size : meta.size;
    for (std::uint64_t start = existing; start < meta.size; start += std::max<std::uint64_t>(step, 1))
        jobs.push_back({start, std::min(meta.size, start + std::max<std::uint64_t>(step, 1))});
    std::vector<std::uint64_t> reached;
    for (const RangeJob & job : jobs)
        reached.push_back(job.start);
    std::atomic<std::size_t> next_job{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::string first_error;
    // Keeps the first error. Streams halted because of it report an interruption of their own,
    // which is dropped here.
    const auto fail = [&](std::string text) {
        std::lock_guard lock(error_mutex);
        if (!failed.exchange(true))
            first_error = std::move(text);
    };
    // Also handed to the transfers, so a stream waiting for data notices when another one fails or
    // the caller aborts.
    const http::StopCheck stop = [&] { return failed.load() || (fetcher.abort && fetcher.abort()); };
    const auto run_stream = [&] {
        // `fetch_add` gives each range to exactly one stream; a fast stream simply takes more of
        // them.
        for (std::size_t index; !failed.load() && (index = next_job.fetch_add(1)) < jobs.size();) {
            const RangeJob job = jobs[index];
            const Fetcher ranged{fetcher.config, fetcher.endpoint_origin, stop};
            auto exchange = ranged.open(
                "GET", meta.download_url,
                {"Accept-Encoding: identity", fmt::format("Range: bytes={}-{}", job.start, job.end - 1)},
                false);
            if (!exchange) {
                fail(failure_text(exchange.error(), meta.download_url));
                return;
            }
            const long code = exchange->head.status;
            // A plain 200 carries the file from byte 0, so it fits only a range that covers the
            // whole file. For another range its bytes would land at the wrong offset.
            const bool whole = code == 200 && job.start == 0 && job.end == meta.size;
            if (code != 206 && !whole) {
                fail(fmt::format("HTTP status {} for {}", http::status_text(code),
                                 http::loggable_url(exchange->url)));
                return;
            }
            std::uint64_t at = job.start;
            for (;;) {
                auto piece =
                    exchange->transfer->next(steady::now() + fetcher.config.timings.stall_limit, stop);
                if (!piece) {
                    fail(failure_text(piece.error(), meta.download_url));
                    return;
                }
                if (piece->end)
                    break;
                // Checked before writing, since surplus bytes would run into the range of another
                // stream.
                if (at + piece->data.size() > job.end) {
                    fail(fmt::format("the file host sent more than the {} bytes asked for",
                                     job.end - job.start));
                    return;
                }
                if (!write_all_at(file.fd, piece->data, at)) {
                    fail(fmt::format("couldn't write {}: {}", incomplete.string(), errno_text(errno)));
                    return;
                }
                // Advanced only after the write succeeded, so `reached` never counts bytes that
                // are not in the file.
                at += piece->data.size();
                {
                    std::lock_guard lock(error_mutex);
                    reached[index] = at;
                }
                progress.update(piece->data.size());
            }
            if (at != job.end) {
                fail(fmt::format("the file host ended the transfer at byte {} of {}", at, job.end));
                return;
            }
        }
    };
    // No more streams than ranges. With nothing left to fetch there are no ranges, and the calling
    // thread's own run returns at once, leaving just the checks below.
    const unsigned streams =
        static_cast<unsigned>(std::min<std::size_t>(fetcher.config.streams, jobs.size()));
    std::vector<std::thread> others;
    for (unsigned i = 1; i < streams; ++i)
        others.emplace_back(run_stream);
    run_stream();
    // All streams must have ended before `first_error` and `reached` are read and the file is cut.
    for (std::thread & t : others)
        t.join();
    if (failed.load()) {
        // Keep only the bytes that follow on from the start without a gap, so the next attempt (or
        // another client) resumes there.
        std::uint64_t prefix = existing;
        // With ranges ending at 10, 20 and 25 and streams that reached 10, 14 and 25, the prefix
        // is 14; the complete third range is given up because of the gap before it.
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            prefix = reached[i];
            if (reached[i] < jobs[i].end)
                break;
        }
        if (::ftruncate(file.fd, static_cast<off_t>(prefix)) != 0)
            download_log().warn("Couldn't truncate {}: {}", incomplete.string(), errno_text(errno));
        return std::unexpected(first_error);
    }
    // Flushed before the rename, so that the blob name does not appear ahead of its data on disk.
    if (::fsync(file.fd) != 0)
        return std::unexpected(fmt::format("couldn't write {}: {}", incomplete.string(), errno_text(errno)));
    if (fs::file_size(incomplete, ec) != meta.size)
        return std::unexpected(fmt::format("download incomplete: expected {} bytes", meta.size));
    // Hashes the file from its start, because resumed bytes were written by an earlier call.
    auto digest = file_sha256(incomplete);
    if (!digest)
        return std::unexpected(digest.error());
    // A large file's ETag is its SHA-256; the bytes must match it before they enter the cache.
    if (meta.etag.size() == 64 && is_hex(meta.etag) && *digest != meta.etag) {
        // A full-size file left here would give the next attempt nothing to fetch and fail the
        // same check again.
        fs::remove(incomplete, ec);
        return std::unexpected(
            fmt::format("the hub's file {} does not match its SHA-256: expected {}, got {}", filename,
                        meta.etag, *digest));
    }
    // A small file kept in git is named by its git blob id instead.
    if (meta.etag.size() == 40 && is_hex(meta.etag)) {
        // Failing to compute the id, for instance because of the size limit, rejects the file just
        // like a mismatch.
        auto blob_id = git_blob_sha1_of_file(incomplete, git_blob_size_limit);
        if (!blob_id || *blob_id != meta.etag) {
            fs::remove(incomplete, ec);
            return std::unexpected(fmt::format("the hub's file {} does not match its git blob id {}: {}",
                                               filename, meta.etag, blob_id ? *blob_id : blob_id.error()));
        }
    }
    fs::rename(incomplete, blob, ec);
    if (ec)
        return std::unexpected(fmt::format("couldn't move {} into place: {}", blob.string(), ec.message()));
    return *digest;
}

} // namespace sonvera::models::hub
