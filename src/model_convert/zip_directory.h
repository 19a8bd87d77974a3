#pragma once
// The directory of a zip archive of stored (uncompressed) members, as torch.save writes them: each
// member's name and the byte range of its data in the archive. ZIP64 archives are read too.

#include "model_convert/file_range.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sonvera::model_convert {

struct ZipMember {
    std::string name;
    uint64_t data_offset = 0; // within the archive's range
    uint64_t size = 0;
};

std::expected<std::vector<ZipMember>, std::string> read_zip_directory(const FileRange & archive);

} // namespace sonvera::model_convert
