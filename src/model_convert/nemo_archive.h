#pragma once
// A NeMo .nemo archive: a tar, plain or gzip-compressed, holding model_config.yaml, model_weights.ckpt
// (a torch.save checkpoint) and the tokenizer's files. Members are found by name and read as byte ranges
// of the archive; no member name is ever used as a path on disk. A gzip archive is first inflated into an
// unnamed temporary file, so the weights are still read one tensor at a time.

#include "model_convert/file_range.h"
#include "model_convert/torch_checkpoint.h"

#include "json/value.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

struct TarMember {
    std::string name; // as the archive names it, without a leading "./"
    FileRange data;
};

struct NemoArchive {
    std::vector<TarMember> members;

    // The member whose name is `name` or ends with "_<name>" (NeMo prefixes tokenizer files with a hash).
    const TarMember * find(std::string_view name) const;
};

std::expected<std::vector<TarMember>, std::string> read_tar_members(const FileRange & tar);
std::expected<NemoArchive, std::string> open_nemo_archive(const std::filesystem::path & path);

// A member read into memory, at most `limit` bytes.
std::expected<std::string, std::string> read_member_text(const NemoArchive & archive, std::string_view name,
                                                         uint64_t limit = 64u << 20);
// model_config.yaml as a value tree.
std::expected<json::Value, std::string> read_nemo_config(const NemoArchive & archive);
// model_weights.ckpt's tensors.
std::expected<TorchCheckpointReader, std::string> open_nemo_weights(const NemoArchive & archive);

} // namespace sonvera::model_convert
