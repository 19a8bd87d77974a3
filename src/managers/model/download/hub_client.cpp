/*
 * Fetches one file from a model hub into a cache folder made of blobs, snapshots and refs. Both
 * request methods begin with resolve, which checks the names, sends a HEAD request and turns the
 * answer's headers into a commit, an ETag, a size and a download address. A download then reuses
 * or fetches the blob named by the ETag, links it into the commit's snapshot and writes the
 * revision's ref last. Names from the caller and from the hub both become path parts, so they must
 * pass is_safe_cache_name before a path is built from them.
 */
#include "managers/model/download/hub_client.h"

#include "managers/model/download/free_space.h"
#include "managers/model/download/hub_fetch.h"

#include "http/status_text.h"
#include "http/url.h"

#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sonvera::models {
namespace {

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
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
    // Splits at the first slash. In "a/b/c" the second part is "b/c", which fails because a safe
    // name holds no slash.
    const auto slash = repo_id.find('/');
    return slash != std::string_view::npos && is_safe_cache_name(repo_id.substr(0, slash)) &&
           is_safe_cache_name(repo_id.substr(slash + 1));
}

// A relative path of safe names, so no file lands outside its snapshot folder.
bool valid_relative_path(std::string_view path) {
    if (path.empty())
        return false;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing slash is noticed: "a/" yields an empty
    // last part and is refused, as is "a//b".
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
    // For example, W/"abc" and "abc" in quotes both become abc.
    std::string text = trim(etag);
    if (text.starts_with("W/"))
        text.erase(0, 2);
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

// The whole text must be one decimal number: an empty text, "12x", "-1" and a value beyond 64 bits
// all give nothing, not a partial result.
std::optional<std::uint64_t> read_u64(const std::optional<std::string> & text) {
    if (!text)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return value;
}

std::expected<void, std::string> write_text_atomically(const fs::path & path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The temporary file lies in the target's own folder, so the rename stays on one file system,
    // and the process id keeps two processes from sharing it. Its leading dot keeps it apart from
    // checked names, which cannot start with one.
    const fs::path temporary =
        path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return std::unexpected(fmt::format("couldn't write {}", path.string()));
    }
    // Replaces an existing file in one step, so a reader finds either the old text or the new one.
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected(fmt::format("couldn't write {}: {}", path.string(), ec.message()));
    }
    return {};
}

} // namespace

bool is_safe_cache_name(std::string_view name) {
    // Refusing a leading dot also rules out "." and "..", which would otherwise let a path climb
    // out of its folder.
    if (name.empty() || name.size() > 255 || name.front() == '.')
        return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.'))
            return false;
    return true;
}

std::optional<std::string> read_hub_token(const fs::path & cache_dir) {
    // The token file sits beside the cache folder, not in it. At most its first 4096 bytes are
    // read.
    std::ifstream in(cache_dir.parent_path() / "token", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string token = trim(text);
    // Line breaks at the ends are already trimmed, so one found here lies inside the text, and the
    // file is treated as holding no token.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
        return std::nullopt;
    return token;
}

std::expected<HubClient, std::string> HubClient::build(HubClientConfig config) {
    // resolve puts its own slash after the endpoint, so trailing ones would double it.
    while (config.endpoint.ends_with('/'))
        config.endpoint.pop_back();
    auto origin = http::origin_of(config.endpoint);
    if (!origin)
        return std::unexpected(fmt::format("invalid endpoint {}", http::loggable_url(config.endpoint)));
    if (config.cache_dir.empty())
        return std::unexpected(std::string("no cache directory"));
    // Zero streams is raised to one, while a zero chunk size below is an error.
    if (config.streams == 0)
        config.streams = 1;
    if (config.chunk_size == 0)
        return std::unexpected(std::string("chunk size 0"));
    return HubClient(std::move(config), std::move(*origin));
}

namespace {

// Where the file's bytes are and what the hub says of them, from one HEAD request.
std::expected<hub::Metadata, std::string> resolve(const hub::Fetcher & fetcher, std::string_view repo_id,
                                                  std::string_view revision, std::string_view filename) {
    const HubClientConfig & config = fetcher.config;
    // These checks come before the request, and download relies on them when it builds its paths
    // from the same three names.
    if (!valid_repo_id(repo_id))
        return std::unexpected(fmt::format("invalid repository id {}", repo_id));
    if (!valid_relative_path(revision))
        return std::unexpected(fmt::format("invalid revision {}", revision));
    if (!valid_relative_path(filename))
        return std::unexpected(fmt::format("invalid file name {}", filename));

    const std::string resolve_url = fmt::format("{}/{}/resolve/{}/{}", config.endpoint, repo_id,
                                                encode(revision, false), encode(filename, true));
    // Asks for the unencoded form, so that a content length counts the file's own bytes and not
    // compressed ones.
    auto head = fetcher.open("HEAD", resolve_url, {"Accept-Encoding: identity"}, true);
    if (!head)
        return std::unexpected(hub::failure_text(head.error(), resolve_url));
    const long status = head->head.status;
    // A redirect is a good answer here, since its target is where the bytes are; one without a
    // target is reported as a failed status.
    const bool redirected = status >= 300 && status < 400 && head->head.redirect_url;
    if (!(status >= 200 && status < 300) && !redirected)
        return std::unexpected(
            fmt::format("HTTP status {} for {}", http::status_text(status), http::loggable_url(head->url)));
    hub::Metadata meta;
    // A missing header becomes an empty string, which the name checks below refuse.
    meta.commit = trim(head->head.header("x-repo-commit").value_or(""));
    // The linked headers describe the file itself and go first, because a redirecting answer's own
    // ETag and length may belong to the redirect. The plain headers serve when the linked ones are
    // absent.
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
    // Refused on the announcement alone, before the body is requested; without a configured limit
    // every size passes.
    if (config.size_limit && *size > *config.size_limit)
        return std::unexpected(fmt::format("the hub announces {} bytes for {}, more than the {} it may have",
                                           *size, filename, *config.size_limit));
    meta.size = *size;
    meta.download_url = redirected ? *head->head.redirect_url : head->url;
    return meta;
}

} // namespace

std::expected<std::uint64_t, std::string> HubClient::announced_size(std::string_view repo_id,
                                                                    std::string_view revision,
                                                                    std::string_view filename,
                                                                    const http::StopCheck & abort) const {
    // Shares resolve with download, so a file lacking a usable commit or ETag fails here too, even
    // though only the size is returned.
    const hub::Fetcher fetcher{config_, endpoint_origin_, abort};
    auto meta = resolve(fetcher, repo_id, revision, filename);
    if (!meta)
        return std::unexpected(meta.error());
    return meta->size;
}

std::expected<HubFile, std::string> HubClient::download(std::string_view repo_id, std::string_view revision,
                                                        std::string_view filename, HubProgress & progress,
                                                        const http::StopCheck & abort) const {
    const hub::Fetcher fetcher{config_, endpoint_origin_, abort};
    auto resolved = resolve(fetcher, repo_id, revision, filename);
    if (!resolved)
        return std::unexpected(resolved.error());
    const hub::Metadata & meta = *resolved;
    // Comes before the folders are made, so a refusal leaves the cache untouched.
    if (config_.require_digest && !hub::names_a_digest(meta.etag))
        return std::unexpected(
            fmt::format("the hub gave no digest to check {} against (ETag {})", filename, meta.etag));

    // "org/model" becomes "models--org--model". The slash is sure to be found, because resolve has
    // already refused an id without one.
    const fs::path repo_dir = config_.cache_dir / ("models--" + [&] {
                                  std::string name(repo_id);
                                  return name.replace(name.find('/'), 1, "--");
                              }());
    // Named by ETag, so revisions with the same content share one blob, while each commit gets its
    // own link to it.
    const fs::path blob = repo_dir / "blobs" / meta.etag;
    const fs::path incomplete = fs::path(blob.string() + ".incomplete");
    const fs::path pointer = repo_dir / "snapshots" / meta.commit / fs::path(std::string(filename));
    std::error_code ec;
    fs::create_directories(blob.parent_path(), ec);
    if (ec)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", blob.parent_path().string(), ec.message()));

    // Stays empty when the blob is already in the cache, since only a fetch yields a digest.
    std::optional<std::string> sha256;
    // A blob counts as held when it has the announced size; a missing one or one of another size
    // is fetched.
    const bool have_blob = fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta.size;
    if (have_blob) {
        progress.init(meta.size, filename);
        progress.update(meta.size);
    } else {
        const std::uint64_t held = fs::file_size(incomplete, ec);
        // Only the missing part needs room: with 1000 bytes announced and 400 held, 600 are asked
        // for. An unreadable partial file, or one longer than announced, counts as nothing held.
        // The error must be tested first, because file_size then returns a huge value.
        const std::uint64_t kept = ec || held > meta.size ? 0 : held;
        if (auto room = check_free_space(blob.parent_path(), meta.size - kept); !room)
            return std::unexpected(room.error());
        auto digest = hub::fetch_blob(fetcher, meta, incomplete, blob, filename, progress);
        if (!digest)
            return std::unexpected(digest.error());
        sha256 = std::move(*digest);
    }

    fs::create_directories(pointer.parent_path(), ec);
    if (ec)
        return std::unexpected(
            fmt::format("couldn't create {}: {}", pointer.parent_path().string(), ec.message()));
    // A relative target keeps working when the whole cache is moved. For "dir/model.gguf" it is
    // "../../../blobs/" and the ETag.
    const fs::path link_target = blob.lexically_relative(pointer.parent_path());
    std::error_code link_status;
    // symlink_status does not follow the link, so a dangling one is found as well; it has to go
    // because create_symlink fails on an existing name.
    if (fs::symlink_status(pointer, link_status).type() != fs::file_type::not_found)
        fs::remove(pointer, ec);
    fs::create_symlink(link_target, pointer, ec);
    if (ec)
        return std::unexpected(fmt::format("couldn't link {}: {}", pointer.string(), ec.message()));
    // A revision that is the commit itself needs no ref. Otherwise, for "main", refs/main receives
    // the commit, and only after the snapshot holds the link.
    if (revision != meta.commit)
        if (auto written =
                write_text_atomically(repo_dir / "refs" / fs::path(std::string(revision)), meta.commit);
            !written)
            return std::unexpected(written.error());
    // Reached only on success; the error returns above leave without it.
    progress.finish();
    return HubFile{pointer, sha256};
}

} // namespace sonvera::models
