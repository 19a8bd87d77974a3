/*
 * Presents one safetensors file or a sharded set as a single list of tensors whose bytes are read
 * on request. add_file parses a file's header, has read_entry check each description against
 * itself, checks the results against the file, then records them. The reads later look up the
 * recorded file and offset. The open functions hand out a reader only when all steps succeeded.
 * For a sharded set, the index and the shards' headers must agree on which tensors exist and
 * where.
 */
#include "model_convert/safetensors.h"

#include "model_convert/file_reader.h"
#include "model_convert/json_budget.h"
#include "json/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace sonvera::model_convert {
namespace {

constexpr std::uint64_t max_index_bytes = 64ull << 20;
// An index's tree: a tensor's entry takes about a hundred bytes, and real indexes name a few thousand.
constexpr std::uint64_t max_index_tree = 64ull << 20;
constexpr std::size_t max_shards = 4096;

struct Stored {
    std::size_t file; // which shard
    // Counted from the start of the file: add_file has already added the length field and the
    // header to the offset the header gives.
    std::uint64_t offset;
};

class SafetensorsReader final : public CheckpointReader {
public:
    const std::vector<TensorInfo> & tensors() const override { return tensors_; }

    std::expected<std::vector<std::byte>, std::string> read_raw(std::size_t index) const override {
        if (index >= tensors_.size()) {
            return std::unexpected(fmt::format("no tensor number {}", index));
        }
        std::vector<std::byte> bytes(tensors_[index].byte_length());
        if (auto ok = read_raw_into(index, bytes); !ok) {
            return std::unexpected(ok.error());
        }
        return bytes;
    }

    std::expected<void, std::string> read_raw_into(std::size_t index,
                                                   std::span<std::byte> out) const override {
        // The buffer has to match the tensor's size exactly; a larger one is refused rather than
        // partly filled. The order of the two tests matters, since the size is looked up only for
        // an index in range.
        if (index >= tensors_.size() || out.size() != tensors_[index].byte_length()) {
            return std::unexpected(fmt::format("no tensor number {} of {} bytes", index, out.size()));
        }
        return files_[stored_[index].file].read_at(stored_[index].offset, out);
    }

    // Adds every tensor of one file; `wanted` (when given) filters and checks names against an index.
    std::expected<void, std::string> add_file(FileReader file);

    bool holds(const std::string & name) const { return index_.contains(name); }

private:
    // stored_[i] locates the bytes of tensors_[i], so the two must grow together and keep the same
    // order; stored_[i].file is a position in files_, so files may only be appended.
    std::vector<FileReader> files_;
    std::vector<TensorInfo> tensors_;
    std::vector<Stored> stored_;
    std::unordered_map<std::string, std::size_t> index_; // tensor name to its place in tensors_
};

std::optional<ElementType> dtype_of(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, ElementType>, 9> names{{
        {"F32", ElementType::F32},
        {"F16", ElementType::F16},
        {"BF16", ElementType::BF16},
        {"F64", ElementType::F64},
        {"I64", ElementType::I64},
        {"I32", ElementType::I32},
        {"I8", ElementType::I8},
        {"U8", ElementType::U8},
        {"BOOL", ElementType::BOOL},
    }};
    for (const auto & [text, type] : names) {
        if (text == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> unsigned_member(const json::Value & v, std::string_view what) {
    if (v.kind() != json::Kind::unsigned_integer) {
        return std::unexpected(fmt::format("{} is not a whole number", what));
    }
    return v.as_unsigned();
}

struct SafetensorsEntry {
    TensorInfo info;
    // Both count from the first byte after the header, with end exclusive.
    std::uint64_t begin = 0, end = 0;
};

// Checks one tensor's description against itself; whether its bytes lie inside the file or collide
// with another tensor's is left to add_file, which knows both.
std::expected<SafetensorsEntry, std::string> read_entry(const std::string & name, const json::Value & v) {
    const std::string where = fmt::format("tensor {}", name);
    if (!v.is_object()) {
        return std::unexpected(where + " is not described by an object");
    }
    const auto & o = v.as_object();
    const json::Value * dtype = o.find("dtype");
    const json::Value * shape = o.find("shape");
    const json::Value * offsets = o.find("data_offsets");
    // The null tests come before the dereferences, and the size test guarantees the two elements
    // read further down.
    if (dtype == nullptr || shape == nullptr || offsets == nullptr || !dtype->is_string() ||
        !shape->is_array() || !offsets->is_array() || offsets->as_array().size() != 2) {
        return std::unexpected(where + " lacks its dtype, shape or data offsets");
    }
    SafetensorsEntry e;
    e.info.name = name;
    const auto type = dtype_of(dtype->as_string());
    if (!type) {
        return std::unexpected(
            fmt::format("{} has the element type {}, which no converter reads", where, dtype->as_string()));
    }
    e.info.type = *type;
    if (shape->as_array().size() > 8) {
        return std::unexpected(where + " has more than 8 dimensions");
    }
    std::uint64_t count = 1;
    for (const auto & d : shape->as_array()) {
        auto dim = unsigned_member(d, where + "'s shape");
        if (!dim) {
            return std::unexpected(dim.error());
        }
        // Keeps the element count times 8 bytes within 64 bits. For [2^60, 2] the first dimension
        // passes, but the second allows a count of at most 2^60 - 1 and is refused. A zero
        // dimension skips the division and makes the count 0.
        if (*dim > static_cast<std::uint64_t>(INT64_MAX) || (*dim != 0 && count > UINT64_MAX / 8 / *dim)) {
            return std::unexpected(where + " has a shape too large to hold");
        }
        count *= *dim;
        e.info.shape.push_back(static_cast<std::int64_t>(*dim));
    }
    auto begin = unsigned_member(offsets->as_array()[0], where + "'s data offsets");
    auto end = unsigned_member(offsets->as_array()[1], where + "'s data offsets");
    if (!begin || !end) {
        return std::unexpected(begin ? end.error() : begin.error());
    }
    // The order test comes first because the subtraction would wrap for a reversed pair. An F32
    // tensor of shape [2, 3] needs 24 bytes, so offsets 8 and 32 pass, while 8 and 31 do not.
    if (*end < *begin || *end - *begin != e.info.byte_length()) {
        return std::unexpected(fmt::format("{}: its offsets span {} bytes, its {} shape needs {}", where,
                                           *end >= *begin ? *end - *begin : 0, element_type_name(e.info.type),
                                           e.info.byte_length()));
    }
    e.begin = *begin;
    e.end = *end;
    return e;
}

// The reader changes only after the whole header has passed. A duplicate name found in the last
// loop leaves tensors recorded without their file, so a reader whose add_file failed must be
// dropped, as both open functions do.
std::expected<void, std::string> SafetensorsReader::add_file(FileReader file) {
    const std::string path = file.path().string();
    std::array<std::byte, 8> length_bytes{};
    if (file.size() < 8) {
        return std::unexpected(fmt::format("{} is too short to be a safetensors file", path));
    }
    if (auto ok = file.read_at(0, length_bytes); !ok) {
        return std::unexpected(ok.error());
    }
    std::uint64_t header_length = 0;
    // The length is little-endian: hex bytes 10 01 followed by six zero bytes give 16 + 1 * 256 =
    // 272.
    for (std::size_t i = 0; i < 8; ++i) {
        header_length |= static_cast<std::uint64_t>(length_bytes[i]) << (8 * i);
    }
    // Tested before the header's buffer is allocated from this number. The size test above keeps
    // the subtraction from wrapping.
    if (header_length > max_safetensors_header || header_length > file.size() - 8) {
        return std::unexpected(fmt::format("{}: its header claims {} bytes of a {}-byte file", path,
                                           header_length, file.size()));
    }
    std::string header(header_length, '\0');
    if (auto ok = file.read_at(8, std::as_writable_bytes(std::span(header))); !ok) {
        return std::unexpected(ok.error());
    }
    // Runs on the raw text, because once json::parse has built the tree its memory is already
    // spent.
    if (auto ok = check_json_budget(header, max_safetensors_header_tree, fmt::format("{}: its header", path));
        !ok) {
        return std::unexpected(ok.error());
    }
    auto parsed = json::parse(header);
    if (!parsed) {
        return std::unexpected(
            fmt::format("{}: its header is not valid JSON: {}", path, parsed.error().to_string()));
    }
    if (!parsed->is_object()) {
        return std::unexpected(fmt::format("{}: its header is not a JSON object", path));
    }
    // With a 272-byte header the data starts at byte 280, and a tensor whose begin is 24 lies at
    // byte 304.
    const std::uint64_t data_start = 8 + header_length;
    const std::uint64_t data_size = file.size() - data_start;
    std::vector<SafetensorsEntry> entries;
    for (const auto & member : parsed->as_object()) {
        if (member.name == "__metadata__") {
            continue;
        }
        auto entry = read_entry(member.name, member.value);
        if (!entry) {
            return std::unexpected(fmt::format("{}: {}", path, entry.error()));
        }
        // read_entry has made sure begin is not past end, so this one test bounds both.
        if (entry->end > data_size) {
            return std::unexpected(fmt::format("{}: tensor {} ends at byte {} of {} data bytes", path,
                                               member.name, entry->end, data_size));
        }
        entries.push_back(std::move(*entry));
    }
    // Tensors may not share bytes: a header that overlaps them is damaged.
    std::vector<const SafetensorsEntry *> by_offset;
    // Pointers are sorted rather than entries, so the tensors keep the header's order. entries
    // must not grow from here on, or the pointers would dangle.
    for (const auto & e : entries) {
        by_offset.push_back(&e);
    }
    std::ranges::sort(by_offset, [](const SafetensorsEntry * a, const SafetensorsEntry * b) { return a->begin < b->begin; });
    // Comparing neighbours is enough: with begins ascending and no end before its begin, a clash
    // between distant tensors also shows up in some adjacent pair. Spans 0 to 24 and 24 to 32
    // touch without overlapping, and gaps are accepted.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        if (by_offset[i]->begin < by_offset[i - 1]->end) {
            return std::unexpected(fmt::format("{}: tensors {} and {} overlap", path,
                                               by_offset[i - 1]->info.name, by_offset[i]->info.name));
        }
    }
    const std::size_t file_index = files_.size();
    for (auto & e : entries) {
        // index_ covers the files added earlier too, so a name repeated in another shard is
        // refused as well. The name is copied here, before the move below takes e.info away.
        if (!index_.emplace(e.info.name, tensors_.size()).second) {
            return std::unexpected(fmt::format("{}: tensor {} appears twice", path, e.info.name));
        }
        tensors_.push_back(std::move(e.info));
        stored_.push_back({file_index, data_start + e.begin});
    }
    files_.push_back(std::move(file));
    return {};
}

// Joining a folder with an absolute name discards the folder, and `..` climbs out of it; refusing
// slashes and the dot names rules out both. A zero byte would cut the name short in a system call.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

} // namespace

std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors(const std::filesystem::path & file) {
    auto opened = FileReader::open(file);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto reader = std::make_unique<SafetensorsReader>();
    if (auto ok = reader->add_file(std::move(*opened)); !ok) {
        return std::unexpected(ok.error());
    }
    return reader;
}

std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors_index(const std::filesystem::path & index) {
    auto text = read_text_file(index, max_index_bytes);
    if (!text) {
        return std::unexpected(text.error());
    }
    if (auto ok = check_json_budget(*text, max_index_tree, index.string()); !ok) {
        return std::unexpected(ok.error());
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
        return std::unexpected(
            fmt::format("{} is not valid JSON: {}", index.string(), parsed.error().to_string()));
    }
    const json::Value * map = parsed->is_object() ? parsed->as_object().find("weight_map") : nullptr;
    if (map == nullptr || !map->is_object()) {
        return std::unexpected(fmt::format("{} has no weight_map", index.string()));
    }
    // Shards in the order the map first names them, and which shard each tensor should be in.
    std::vector<std::string> shards;
    std::unordered_set<std::string> named;
    // Ordered, so that when several tensors are missing, the one reported is the first by name.
    std::map<std::string, std::string, std::less<>> expected;
    for (const auto & member : map->as_object()) {
        if (!member.value.is_string() || !plain_file_name(member.value.as_string())) {
            return std::unexpected(
                fmt::format("{}: tensor {} is mapped to something other than a file beside the index",
                            index.string(), member.name));
        }
        const std::string & shard = member.value.as_string();
        if (named.insert(shard).second) {
            shards.push_back(shard);
            if (shards.size() > max_shards) {
                return std::unexpected(
                    fmt::format("{} names more than {} shards", index.string(), max_shards));
            }
        }
        if (!expected.emplace(member.name, shard).second) {
            return std::unexpected(fmt::format("{}: tensor {} is mapped twice", index.string(), member.name));
        }
    }
    auto reader = std::make_unique<SafetensorsReader>();
    for (const auto & shard : shards) {
        // Tensors from this position on belong to the shard about to be added; earlier ones have
        // already been compared with the index.
        const std::size_t before = reader->tensors().size();
        auto file = FileReader::open(index.parent_path() / shard);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (auto ok = reader->add_file(std::move(*file)); !ok) {
            return std::unexpected(ok.error());
        }
        for (std::size_t i = before; i < reader->tensors().size(); ++i) {
            const auto & name = reader->tensors()[i].name;
            const auto it = expected.find(name);
            // A tensor the index does not list is an error, not something to skip, and so is one
            // listed under another shard.
            if (it == expected.end() || it->second != shard) {
                return std::unexpected(
                    fmt::format("{}: shard {} holds tensor {}, which the index puts elsewhere or nowhere",
                                index.string(), shard, name));
            }
        }
    }
    // The reverse check. Only presence matters here, since a tensor found in the wrong shard has
    // already failed above.
    for (const auto & [name, shard] : expected) {
        if (!reader->holds(name)) {
            return std::unexpected(
                fmt::format("{}: tensor {} is missing from shard {}", index.string(), name, shard));
        }
    }
    return reader;
}

std::expected<std::unique_ptr<CheckpointReader>, std::string>
open_safetensors_in(const std::filesystem::path & dir, std::string_view stem) {
    const auto single = dir / fmt::format("{}.safetensors", stem);
    std::error_code ec;
    // The single file wins when both exist. Passing ec makes exists answer false on an error
    // instead of throwing, so a failed lookup counts as an absent file.
    if (std::filesystem::exists(single, ec)) {
        return open_safetensors(single);
    }
    const auto index = dir / fmt::format("{}.safetensors.index.json", stem);
    if (std::filesystem::exists(index, ec)) {
        return open_safetensors_index(index);
    }
    return std::unexpected(fmt::format("{} holds neither {}.safetensors nor {}.safetensors.index.json",
                                       dir.string(), stem, stem));
}

} // namespace sonvera::model_convert
