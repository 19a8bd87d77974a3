/*
 * Lists the members of a zip archive together with the position of their bytes, so that they can
 * be read in place. read_zip_directory gets the location of the central directory from
 * find_directory, loads it whole, and walks its entries in order. apply_zip64_extra widens the
 * fields of large members, and the local header of each member then gives the start of its data.
 * Only stored, unencrypted members are accepted, and one bad entry fails the whole call.
 */
#include "model_convert/zip_directory.h"

#include "model_convert/little_endian.h"

#include <algorithm>

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Signatures are compared after a little-endian load, so 0x06054b50 is 50 4b 05 06 in the file.
constexpr uint32_t end_signature = 0x06054b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint32_t zip64_end_signature = 0x06064b50;
constexpr uint32_t central_signature = 0x02014b50;
constexpr uint32_t local_signature = 0x04034b50;
// Both limits are checked before memory is reserved for the directory, so a damaged count cannot
// cause a huge allocation.
constexpr uint64_t zip_max_members = 1'000'000;
constexpr uint64_t max_directory_bytes = 256ull << 20;

// Values as the archive states them; read_zip_directory checks them before use.
struct Directory {
    uint64_t entries = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};

std::expected<Directory, std::string> find_directory(const FileRange & archive) {
    constexpr uint64_t end_size = 22;
    if (archive.size() < end_size)
        return std::unexpected(fmt::format("{}: too short for a zip archive", archive.label()));
    // The end record is followed by a comment whose length is a 16-bit field, so the record starts
    // within the last 22 + 65535 = 65557 bytes.
    uint64_t tail_size = std::min<uint64_t>(archive.size(), end_size + 65535);
    std::vector<std::byte> tail(tail_size);
    if (auto ok = archive.read(archive.size() - tail_size, tail); !ok)
        return std::unexpected(ok.error());
    // Scans backwards, so the match nearest the end wins. The decrement inside the condition lets
    // the unsigned index reach 0: with a 22-byte tail it starts at 1 and the body runs once, with
    // 0.
    for (uint64_t at = tail_size - end_size + 1; at-- > 0;) {
        const std::byte * p = tail.data() + at;
        if (load_le<uint32_t>(p) != end_signature)
            continue;
        Directory dir{load_le<uint16_t>(p + 10), load_le<uint32_t>(p + 12), load_le<uint32_t>(p + 16)};
        // A field at its maximum means that the real value did not fit and is kept in the ZIP64
        // end record.
        bool zip64 = dir.entries == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
        if (!zip64)
            return dir;
        // Converts the index in the tail to a position in the archive. The 20-byte locator sits
        // directly before the end record.
        uint64_t end_at = archive.size() - tail_size + at;
        if (end_at < 20)
            return std::unexpected(fmt::format("{}: ZIP64 archive without its locator", archive.label()));
        std::byte locator[20];
        if (auto ok = archive.read(end_at - 20, locator); !ok)
            return std::unexpected(ok.error());
        if (load_le<uint32_t>(locator) != zip64_locator_signature)
            return std::unexpected(fmt::format("{}: ZIP64 archive without its locator", archive.label()));
        std::byte record[56];
        // The locator holds the position of the ZIP64 end record at byte 8.
        if (auto ok = archive.read(load_le<uint64_t>(locator + 8), record); !ok)
            return std::unexpected(ok.error());
        if (load_le<uint32_t>(record) != zip64_end_signature)
            return std::unexpected(fmt::format("{}: damaged ZIP64 end record", archive.label()));
        return Directory{load_le<uint64_t>(record + 32), load_le<uint64_t>(record + 40),
                         load_le<uint64_t>(record + 48)};
    }
    return std::unexpected(
        fmt::format("{}: not a zip archive (no end of central directory)", archive.label()));
}

// The ZIP64 extra field replaces the 32-bit fields that hold 0xFFFFFFFF, in this order.
bool apply_zip64_extra(std::span<const std::byte> extra, uint64_t & size, uint64_t & compressed,
                       uint64_t & local_offset) {
    // The extra data is a chain of blocks, each with a 2-byte id, a 2-byte length and that many
    // bytes; blocks with other ids are skipped.
    size_t at = 0;
    while (at + 4 <= extra.size()) {
        uint16_t id = load_le<uint16_t>(extra.data() + at);
        uint16_t length = load_le<uint16_t>(extra.data() + at + 2);
        at += 4;
        if (length > extra.size() - at)
            return false;
        if (id == 0x0001) {
            size_t field = at, end = at + length;
            for (uint64_t * value : {&size, &compressed, &local_offset}) {
                // A field that fitted into 32 bits has no entry in the block, so `field` must not
                // advance for it. If only size and compressed are saturated, the block supplies 16
                // bytes and local_offset is left alone.
                if (*value != 0xFFFFFFFF)
                    continue;
                if (field + 8 > end)
                    return false;
                *value = load_le<uint64_t>(extra.data() + field);
                field += 8;
            }
            return true;
        }
        at += length;
    }
    // Without a ZIP64 block, a field that is still saturated has no real value, so the entry is
    // refused.
    return size != 0xFFFFFFFF && compressed != 0xFFFFFFFF && local_offset != 0xFFFFFFFF;
}

} // namespace

// Members come back in directory order, and repeated names are kept as separate entries.
std::expected<std::vector<ZipMember>, std::string> read_zip_directory(const FileRange & archive) {
    auto dir = find_directory(archive);
    if (!dir)
        return std::unexpected(dir.error());
    if (dir->entries > zip_max_members || dir->size > max_directory_bytes)
        return std::unexpected(fmt::format("{}: zip directory of {} members in {} bytes is beyond the limits",
                                           archive.label(), dir->entries, dir->size));
    auto range = archive.sub(dir->offset, dir->size);
    if (!range)
        return std::unexpected(fmt::format("{}: zip directory lies outside the archive", archive.label()));
    auto bytes = range->read_all(max_directory_bytes);
    if (!bytes)
        return std::unexpected(bytes.error());

    std::vector<ZipMember> members;
    members.reserve(static_cast<size_t>(dir->entries));
    size_t at = 0;
    for (uint64_t i = 0; i < dir->entries; ++i) {
        const std::byte * p = bytes->data() + at;
        // The subtraction cannot wrap, because `at` advances only by lengths already checked
        // against the buffer. A count larger than the real number of entries ends here too.
        if (bytes->size() - at < 46 || load_le<uint32_t>(p) != central_signature)
            return std::unexpected(fmt::format("{}: damaged zip directory entry {}", archive.label(), i));
        uint16_t flags = load_le<uint16_t>(p + 8);
        uint16_t method = load_le<uint16_t>(p + 10);
        uint64_t compressed = load_le<uint32_t>(p + 20);
        uint64_t size = load_le<uint32_t>(p + 24);
        size_t name_length = load_le<uint16_t>(p + 28);
        size_t extra_length = load_le<uint16_t>(p + 30);
        size_t comment_length = load_le<uint16_t>(p + 32);
        uint64_t local_offset = load_le<uint32_t>(p + 42);
        // The three lengths are 16-bit values held in size_t, so their sum cannot overflow.
        if (bytes->size() - at - 46 < name_length + extra_length + comment_length)
            return std::unexpected(fmt::format("{}: damaged zip directory entry {}", archive.label(), i));
        std::string name(reinterpret_cast<const char *>(p + 46), name_length);
        if (!apply_zip64_extra({p + 46 + name_length, extra_length}, size, compressed, local_offset))
            return std::unexpected(fmt::format("{}: damaged ZIP64 field of {}", archive.label(), name));
        at += 46 + name_length + extra_length + comment_length;
        if (flags & 1)
            return std::unexpected(fmt::format("{}: member {} is encrypted", archive.label(), name));
        // Method 0 means stored. The sizes are compared after the ZIP64 step, when both hold their
        // real values.
        if (method != 0 || compressed != size)
            return std::unexpected(fmt::format("{}: member {} is compressed (method {}); only stored members "
                                               "are read",
                                               archive.label(), name, method));
        std::byte local[30];
        if (auto ok = archive.read(local_offset, local); !ok || load_le<uint32_t>(local) != local_signature)
            return std::unexpected(fmt::format("{}: member {} has no local header", archive.label(), name));
        // The local header has its own name and extra lengths, and its extra field may differ from
        // the directory's, so they are read again here. With the header at 100, an 8-byte name and
        // 20 extra bytes, the data starts at 100 + 30 + 8 + 20 = 158.
        uint64_t data_offset =
            local_offset + 30 + load_le<uint16_t>(local + 26) + load_le<uint16_t>(local + 28);
        // The first test keeps the subtraction from wrapping, and comparing this way avoids a sum
        // of offset and size that could overflow.
        if (data_offset > archive.size() || size > archive.size() - data_offset)
            return std::unexpected(
                fmt::format("{}: member {} reaches past the archive's end", archive.label(), name));
        members.push_back({std::move(name), data_offset, size});
    }
    return members;
}

} // namespace sonvera::model_convert
