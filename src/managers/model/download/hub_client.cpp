#include "managers/model/download/hub_client.h"

#include "http/status_text.h"
#include "http/url.h"
#include "managers/model/download/download_log.h"
#include "managers/model/download/verification.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

using steady = std::chrono::steady_clock;
constexpr int max_redirects = 10;

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

bool is_hex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Percent-encodes everything but unreserved characters, and keeps "/" when asked.
std::string encode(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~' || (keep_slash && c == '/'))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// "org/name", each part a safe name.
bool valid_repo_id(std::string_view repo_id) {
    const auto slash = repo_id.find('/');
    return slash != std::string_view::npos && is_safe_cache_name(repo_id.substr(0, slash)) &&
           is_safe_cache_name(repo_id.substr(slash + 1));
}

// A relative path of safe names, so no file lands outside its snapshot folder.
bool valid_relative_path(std::string_view path) {
    if (path.empty())
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!is_safe_cache_name(part))
            return false;
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return true;
}

// A weak or quoted ETag as the hub's cache names its blobs.
std::string normalise_etag(std::string_view etag) {
    std::string text = trim(etag);
    if (text.starts_with("W/"))
        text.erase(0, 2);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

std::optional<std::uint64_t> read_u64(const std::optional<std::string> & text) {
    if (!text)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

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

std::expected<void, std::string> write_text_atomically(const fs::path & path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path temporary =
        path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return std::unexpected(fmt::format("couldn't write {}", path.string()));
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected(fmt::format("couldn't write {}: {}", path.string(), ec.message()));
    }
    return {};
}

struct Exchange {
    std::unique_ptr<http::Transfer> transfer;
    http::Head head;
    std::string url; // of the last hop
};

struct Fetcher {
    const HubClientConfig & config;
    const std::string & endpoint_origin;
    const http::StopCheck & abort;

    std::vector<std::string> headers_for(const std::string & url, std::vector<std::string> extra) const {
        // The token goes to the endpoint's own origin only, never to a host it redirects to.
        if (config.token && http::origin_of(url) == endpoint_origin)
            extra.push_back("Authorization: Bearer " + *config.token);
        return extra;
    }

    // Follows redirects hop by hop; with `same_origin_only`, a redirect to another origin ends the walk
    // and its answer is returned.
    std::expected<Exchange, http::Failure> open(const std::string & method, std::string url,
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
            auto head = (*transfer)->wait_head(steady::now() + config.timings.response_deadline, abort);
            if (!head)
                return std::unexpected(head.error());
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
};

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

struct Metadata {
    std::string commit;
    std::string etag;
    std::uint64_t size = 0;
    std::string download_url;
};

struct RangeJob {
    std::uint64_t start;
    std::uint64_t end; // exclusive
};

} // namespace

bool is_safe_cache_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

std::optional<std::string> read_hub_token(const fs::path & cache_dir) {
    std::ifstream in(cache_dir.parent_path() / "token", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string token = trim(text);
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return token;
}

std::expected<HubClient, std::string> HubClient::build(HubClientConfig config) {
    while (config.endpoint.ends_with('/'))
        config.endpoint.pop_back();
    auto origin = http::origin_of(config.endpoint);
    if (!origin)
        return std::unexpected(fmt::format("invalid endpoint {}", http::loggable_url(config.endpoint)));
    if (config.cache_dir.empty())
        return std::unexpected(std::string("no cache directory"));
    if (config.streams == 0)
        config.streams = 1;
    if (config.chunk_size == 0)
        return std::unexpected(std::string("chunk size 0"));
    return HubClient(std::move(config), std::move(*origin));
}

std::expected<HubFile, std::string> HubClient::download(std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename, HubProgress & progress,
                                                        const http::StopCheck & abort) const {
    if (!valid_repo_id(repo_id))
        return std::unexpected(fmt::format("invalid repository id {}", repo_id));
    if (!valid_relative_path(revision))
        return std::unexpected(fmt::format("invalid revision {}", revision));
    if (!valid_relative_path(filename))
        return std::unexpected(fmt::format("invalid file name {}", filename));

    const Fetcher fetcher{config_, endpoint_origin_, abort};
    const std::string resolve_url = fmt::format("{}/{}/resolve/{}/{}", config_.endpoint, repo_id,
                                                encode(revision, false), encode(filename, true));
    auto head = fetcher.open("HEAD", resolve_url, {"Accept-Encoding: identity"}, true);
    if (!head)
        return std::unexpected(failure_text(head.error(), resolve_url));
    const long status = head->head.status;
    const bool redirected = status >= 300 && status < 400 && head->head.redirect_url;
    if (!(status >= 200 && status < 300) && !redirected)
        return std::unexpected(
            fmt::format("HTTP status {} for {}", http::status_text(status), http::loggable_url(head->url)));
    Metadata meta;
    meta.commit = trim(head->head.header("x-repo-commit").value_or(""));
    meta.etag =
        normalise_etag(head->head.header("x-linked-etag").value_or(head->head.header("etag").value_or("")));
    auto size = read_u64(head->head.header("x-linked-size"));
    if (!size)
        size = read_u64(head->head.header("content-length"));
    if (!is_safe_cache_name(meta.commit))
        return std::unexpected(fmt::format("the hub gave no usable commit for {}", filename));
    if (!is_safe_cache_name(meta.etag))
        return std::unexpected(fmt::format("the hub gave no usable ETag for {}", filename));
    if (!size)
        return std::unexpected(fmt::format("the hub gave no size for {}", filename));
    meta.size = *size;
    meta.download_url = redirected ? *head->head.redirect_url : head->url;
    head->transfer.reset();

    const fs::path repo_dir = config_.cache_dir / ("models--" + [&] {
                                  std::string name(repo_id);
                                  return name.replace(name.find('/'), 1, "--");
                              }());
    const fs::path blob = repo_dir / "blobs" / meta.etag;
    const fs::path incomplete = fs::path(blob.string() + ".incomplete");
    const fs::path pointer = repo_dir / "snapshots" / meta.commit / fs::path(std::string(filename));
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    if (ec)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", blob.parent_path().string(), ec.message()));

    std::optional<std::string> sha256;
    const bool have_blob = fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta.size;
    if (have_blob) {
        progress.init(meta.size, filename);
        progress.update(meta.size);
    } else {
        std::uint64_t existing = fs::file_size(incomplete, ec);
        if (ec || existing > meta.size)
            existing = 0;
        Descriptor file(::open(incomplete.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (file.fd < 0)
            return std::unexpected(
                fmt::format("couldn't open {}: {}", incomplete.string(), errno_text(errno)));
        if (existing == 0 && ::ftruncate(file.fd, 0) != 0)
            return std::unexpected(errno_text(errno));
        progress.init(meta.size, filename);
        progress.update(existing);

        std::vector<RangeJob> jobs;
        const std::uint64_t step = config_.streams > 1 ? config_.chunk_size : meta.size;
        for (std::uint64_t start = existing; start < meta.size; start += std::max<std::uint64_t>(step, 1))
            jobs.push_back({start, std::min(meta.size, start + std::max<std::uint64_t>(step, 1))});
        std::vector<std::uint64_t> reached;
        for (const RangeJob & job : jobs)
            reached.push_back(job.start);
        std::atomic<std::size_t> next_job{0};
        std::atomic<bool> failed{false};
        std::mutex error_mutex;
        std::string first_error;
        const auto fail = [&](std::string text) {
            std::lock_guard lock(error_mutex);
            if (!failed.exchange(true))
                first_error = std::move(text);
        };
        const http::StopCheck stop = [&] { return failed.load() || (abort && abort()); };
        const auto run_stream = [&] {
            for (std::size_t index; !failed.load() && (index = next_job.fetch_add(1)) < jobs.size();) {
                const RangeJob job = jobs[index];
                const Fetcher ranged{config_, endpoint_origin_, stop};
                auto exchange = ranged.open(
                    "GET", meta.download_url,
                    {"Accept-Encoding: identity", fmt::format("Range: bytes={}-{}", job.start, job.end - 1)},
                    false);
                if (!exchange) {
                    fail(failure_text(exchange.error(), meta.download_url));
                    return;
                }
                const long code = exchange->head.status;
                const bool whole = code == 200 && job.start == 0 && job.end == meta.size;
                if (code != 206 && !whole) {
                    fail(fmt::format("HTTP status {} for {}", http::status_text(code),
                                     http::loggable_url(exchange->url)));
                    return;
                }
                std::uint64_t at = job.start;
                for (;;) {
                    auto piece = exchange->transfer->next(steady::now() + config_.timings.stall_limit, stop);
                    if (!piece) {
                        fail(failure_text(piece.error(), meta.download_url));
                        return;
                    }
                    if (piece->end)
                        break;
                    if (at + piece->data.size() > job.end) {
                        fail(fmt::format("the file host sent more than the {} bytes asked for",
                                         job.end - job.start));
                        return;
                    }
                    if (!write_all_at(file.fd, piece->data, at)) {
                        fail(fmt::format("couldn't write {}: {}", incomplete.string(), errno_text(errno)));
                        return;
                    }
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
        const unsigned streams = static_cast<unsigned>(std::min<std::size_t>(config_.streams, jobs.size()));
        std::vector<std::thread> others;
        for (unsigned i = 1; i < streams; ++i)
            others.emplace_back(run_stream);
        run_stream();
        for (std::thread & t : others)
            t.join();
        if (failed.load()) {
            // Keep only the bytes that follow on from the start without a gap, so the next attempt (or
            // another client) resumes there.
            std::uint64_t prefix = existing;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                prefix = reached[i];
                if (reached[i] < jobs[i].end)
                    break;
            }
            if (::ftruncate(file.fd, static_cast<off_t>(prefix)) != 0)
                download_log().warn("Couldn't truncate {}: {}", incomplete.string(), errno_text(errno));
            return std::unexpected(first_error);
        }
        if (::fsync(file.fd) != 0)
            return std::unexpected(
                fmt::format("couldn't write {}: {}", incomplete.string(), errno_text(errno)));
        if (fs::file_size(incomplete, ec) != meta.size)
            return std::unexpected(fmt::format("download incomplete: expected {} bytes", meta.size));
        auto digest = file_sha256(incomplete);
        if (!digest)
            return std::unexpected(digest.error());
        // A large file's ETag is its SHA-256; the bytes must match it before they enter the cache.
        if (meta.etag.size() == 64 && is_hex(meta.etag) && *digest != meta.etag) {
            fs::remove(incomplete, ec);
            return std::unexpected(
                fmt::format("the hub's file {} does not match its SHA-256: expected {}, got {}", filename,
                            meta.etag, *digest));
        }
        sha256 = *digest;
        fs::rename(incomplete, blob, ec);
        if (ec)
            return std::unexpected(
                fmt::format("couldn't move {} into place: {}", blob.string(), ec.message()));
    }

    fs::create_directories(pointer.parent_path(), ec);
    if (ec)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", pointer.parent_path().string(), ec.message()));
    const fs::path link_target = blob.lexically_relative(pointer.parent_path());
    std::error_code link_status;
    if (fs::symlink_status(pointer, link_status).type() != fs::file_type::not_found)
        fs::remove(pointer, ec);
    fs::create_symlink(link_target, pointer, ec);
    if (ec)
        return std::unexpected(fmt::format("couldn't link {}: {}", pointer.string(), ec.message()));
    if (revision != meta.commit)
        if (auto written =
                write_text_atomically(repo_dir / "refs" / fs::path(std::string(revision)), meta.commit);
            !written)
            return std::unexpected(written.error());
    progress.finish();
    return HubFile{pointer, sha256};
}

} // namespace sonvera::models
