#pragma once

// The one .nemo archive of a checkpoint folder, opened: its configuration and its weights.

#include "model_convert/config_json.h"
#include "model_convert/families/sources.h"
#include "model_convert/nemo_archive.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct NemoSource {
    std::filesystem::path path;
    NemoArchive archive;
    JsonFile config; // model_config.yaml
    SharedCheckpoint weights;
};

// Refuses a folder with no .nemo file or with more than one.
std::expected<NemoSource, std::string> open_nemo_source(const std::filesystem::path & source_dir);

// NeMo's names for a FastConformer encoder's tensors and ours, appended as (source, target) pattern texts:
// the pre-encode stack and every block leaf, the batch-norm statistics included.
void add_fastconformer_rules(std::vector<std::string> & texts);
// The encoder tensor the rules leave out.
inline constexpr std::string_view fastconformer_ignored =
    "encoder.layers.{i}.conv.batch_norm.num_batches_tracked";

// The archive member a config path names ("nemo:<hash>_tokenizer.model", or a plain path): its file name.
std::string nemo_member_name(std::string_view reference);

} // namespace sonvera::model_convert
