#pragma once
// The transfers behind the model-hub client: requests that follow redirects hop by hop with the token
// kept to the endpoint's origin, and the blob fetched in byte ranges over parallel streams.

#include "http/transfer.h"
#include "managers/model/download/hub_client.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models::hub {

struct Exchange {
    std::unique_ptr<http::Transfer> transfer;
    http::Head head;
    std::string url; // of the last hop
};

struct Fetcher {
    const HubClientConfig & config;
    const std::string & endpoint_origin;
    const http::StopCheck & abort;

    // The token goes to the endpoint's own origin only, never to a host it redirects to.
    std::vector<std::string> headers_for(const std::string & url, std::vector<std::string> extra) const;
    // Follows redirects hop by hop (at most ten); with `same_origin_only`, a redirect to another origin
    // ends the walk and its answer is returned.
    std::expected<Exchange, http::Failure> open(const std::string & method, std::string url,
                                                const std::vector<std::string> & extra,
                                                bool same_origin_only) const;
};

std::string failure_text(const http::Failure & failure, std::string_view what);

struct Metadata {
    std::string commit;
    std::string etag;
    std::uint64_t size = 0;
    std::string download_url;
};

// Fetches the file's bytes into `incomplete` (resuming what it holds), checks them against the ETag when
// that is a SHA-256 and moves them to `blob`. Gives the digest of the bytes.
std::expected<std::string, std::string> fetch_blob(const Fetcher & fetcher, const Metadata & meta,
                                                   const std::filesystem::path & incomplete,
                                                   const std::filesystem::path & blob,
                                                   std::string_view filename, HubProgress & progress);

// An ETag that is the file's SHA-256 (large-file storage) or its git blob id, so its bytes can be checked.
bool names_a_digest(std::string_view etag);

std::string errno_text(int error);

} // namespace sonvera::models::hub
