#pragma once
// A catalog model made on this machine: its maker's checkpoint fetched into the hub cache, as the
// hub's own client keeps it, and converted into the model's file in the models folder.

#include "catalog/catalog_records.h"
#include "managers/model/download/cancellation_token.h"
#include "managers/model/download/resumable_download.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace sonvera::models {

class ModelManager;

struct MakerBuild {
    std::string model_id; // the id that progress and events carry
    catalog::MakerSource source;
    std::string quantisation;                    // catalog key, e.g. "Q8_0"
    std::string filename;                        // the file written into the models folder
    std::map<std::string, std::string> metadata; // written into the file, e.g. general.license
    // A transcription model: it must load through the download configuration's load check before it
    // takes its name. The worker cannot load the language detector or a diarizer that way.
    bool speech_model = true;
};

// The snapshot folder that holds every file of the source, in the first cache root that has them all at
// the source's revision (a branch name through its ref); none when any file is missing.
std::optional<std::filesystem::path> cached_maker_snapshot(std::span<const std::filesystem::path> roots,
                                                           const catalog::MakerSource & source);

// Fetches what the hub cache lacks (each file checked against the hub's digest, resumed where an earlier
// attempt stopped) and converts. One progress stream: the bytes first, then the tensors. Completed: the
// file is in place (and loads, for a speech model); on an error or a cancel no file of it is left in the
// models folder, and the cache keeps what was fetched.
std::expected<DownloadOutcome, std::string> build_from_maker(ModelManager & manager, const MakerBuild & build,
                                                             const CancellationToken & token);

} // namespace sonvera::models
