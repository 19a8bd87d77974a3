#pragma once

#include "http/transfer.h"
#include "managers/model/download/resumable_download.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sonvera::models {

// What the model-hub client tells about the bytes of the file it fetches. Calls may come from several
// streams at once.
class HubProgress {
public:
    virtual ~HubProgress() = default;
    virtual void init(std::uint64_t size, std::string_view filename) = 0;
    virtual void update(std::uint64_t bytes) = 0;
    virtual void finish() = 0;
};

struct HubClientConfig {
    std::filesystem::path cache_dir;  // the "hub" folder
    std::optional<std::string> token; // sent only to the endpoint's own origin
    std::string endpoint;             // "https://huggingface.co" or HF_ENDPOINT
    std::uint64_t chunk_size = 10'000'000;
    unsigned streams = 1;
    TransferTimings timings;
    // The most bytes the file may have; a hub announcing more is refused before any byte is fetched.
    std::optional<std::uint64_t> size_limit;
    // Refuse bytes the hub names by neither their SHA-256 nor their git blob id.
    bool require_digest = false;
};

struct HubFile {
    std::filesystem::path path;        // in the snapshot folder
    std::optional<std::string> sha256; // computed when this call fetched the bytes
};

// Our client of the model hub. It writes the hub's cache layout: the bytes in "blobs/<etag>" (while
// incomplete "blobs/<etag>.incomplete", resumable), the file in "snapshots/<commit>/" as a relative
// link to its blob, and "refs/<revision>" holding the commit.
class HubClient {
public:
    static std::expected<HubClient, std::string> build(HubClientConfig config);

    // Fetches one file of a repository at a revision into the cache. `abort` is asked between steps
    // and ends the transfer when it answers true.
    std::expected<HubFile, std::string> download(std::string_view repo_id, std::string_view revision,
                                                 std::string_view filename, HubProgress & progress,
                                                 const http::StopCheck & abort) const;

    // The size the hub announces for the file, from one HEAD request; no bytes are fetched.
    std::expected<std::uint64_t, std::string> announced_size(std::string_view repo_id,
                                                             std::string_view revision,
                                                             std::string_view filename,
                                                             const http::StopCheck & abort) const;

    const HubClientConfig & config() const { return config_; }

private:
    explicit HubClient(HubClientConfig config, std::string origin)
        : config_(std::move(config)), endpoint_origin_(std::move(origin)) {}
    HubClientConfig config_;
    std::string endpoint_origin_;
};

// The hub's access token: "token" beside the cache folder, trimmed; none when unreadable or empty.
std::optional<std::string> read_hub_token(const std::filesystem::path & cache_dir);

// Names the cache may hold as folder or file names: letters, digits, "-", "_" and ".", not leading
// with a dot.
bool is_safe_cache_name(std::string_view name);

} // namespace sonvera::models
