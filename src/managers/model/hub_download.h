#pragma once

#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/progress.h"
#include "managers/model/download/resumable_download.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::models {

class ModelManager;

// The same file on the model download host.
struct MirrorSource {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

struct HubFileRequest {
    ProgressTarget target;
    std::vector<MirrorSource> mirrors;
    std::string label; // names the download in log lines
    std::string repository;
    std::string revision;
    std::string filename;
    // The catalog's digest of the file, checked after a hub download as well as the hub's own.
    std::optional<std::string> expected_sha256;
    // The most bytes the file may have, from the catalog or the model's record.
    std::optional<std::uint64_t> size_limit;
    // A speech model: it must load through the download configuration's load check before it is kept.
    bool speech_model = false;
    // Refuse bytes the hub names by neither their SHA-256 nor their git blob id: nothing else checks them.
    bool require_hub_digest = false;
};

inline constexpr int hub_max_attempts = 4;
inline constexpr std::array<unsigned, hub_max_attempts> hub_attempt_streams = {4, 1, 1, 1};

// The mirror of one hub file: the download base URL, then "/" and repository, revision and file name.
std::vector<MirrorSource> model_mirrors(std::string_view base_url, std::string_view repository,
                                        std::string_view revision, std::string_view filename,
                                        std::string_view sha256, std::uint64_t size);

// A digest that the catalog really names: all zeros stands for one not published yet.
std::optional<std::string> published_digest(std::string_view sha256);

// One hub file into the hub cache: up to four attempts under a stall watchdog, pauses between them, and
// the mirrors (resumable, verified) when the hub fails. Completed: in the hub cache, or after a mirror
// in the models folder.
// The size the hub announces for the request's file, from one HEAD request.
std::expected<std::uint64_t, std::string>
hub_file_size(ModelManager & manager, const HubFileRequest & request, const CancellationToken & token);

std::expected<DownloadOutcome, std::string>
download_file(ModelManager & manager, const HubFileRequest & request, const CancellationToken & token);

} // namespace sonvera::models
