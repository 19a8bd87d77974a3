/*
 * Opens a tar archive, inflating it first if it is gzip-compressed, and gives its regular files as
 * named byte ranges. Opening checks for the gzip magic, writes the inflated tar to a temporary
 * file within a size limit, then walks the tar headers one by one to build the member list. The
 * later readers look a member up by name in that list and either load it as text under a limit or
 * hand its range to the checkpoint reader. Sizes and names come from the archive itself, so they
 * are checked before they are used.
 */
#include "model_convert/nemo_archive.h"

#include "model_convert/yaml_subset.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

// Tar headers take one block of this size, and member data is padded to a multiple of it.
constexpr uint64_t block = 512;
// Keeps an archive of very many tiny members from growing the list without bound.
constexpr size_t max_members = 100'000;
constexpr uint64_t max_header_text = 1u << 20; // a long name or pax record

// Reads a tar number field: octal digits with optional leading spaces and trailing spaces or NULs.
// "00000001750" followed by a NUL gives 1000, and a blank field gives 0. Other characters among
// the digits are an error.
std::expected<uint64_t, std::string> octal_field(const std::byte * field, size_t width) {
    auto * p = reinterpret_cast<const unsigned char *>(field);
    if (p[0] & 0x80) { // base-256, as GNU tar writes sizes of 8 GiB and more
        uint64_t value = p[0] & 0x7f;
        for (size_t i = 1; i < width; ++i) {
            // With bits already in the top byte, the next shift by eight would push them out of
            // the 64-bit value.
            if (value >> 56)
                return std::unexpected("tar size field overflows");
            value = (value << 8) | p[i];
        }
        return value;
    }
    size_t start = 0, end = width;
    while (start < width && p[start] == ' ')
        ++start;
    while (end > start && (p[end - 1] == 0 || p[end - 1] == ' '))
        --end;
    uint64_t value = 0;
    if (start == end)
        return value;
    auto [ptr, ec] = std::from_chars(reinterpret_cast<const char *>(p + start),
                                     reinterpret_cast<const char *>(p + end), value, 8);
    if (ec != std::errc{} || ptr != reinterpret_cast<const char *>(p + end))
        return std::unexpected("bad tar number field");
    return value;
}

// A name that fills its whole field has no closing NUL, so the length is bounded by the field's
// width.
std::string text_field(const std::byte * field, size_t width) {
    auto * p = reinterpret_cast<const char *>(field);
    return std::string(p, strnlen(p, width));
}

// "<length> key=value\n" records of a pax header; only the path and size are used.
// `size` is UINT64_MAX until a record sets it.
void apply_pax(std::string_view records, std::string & path, uint64_t & size) {
    while (!records.empty()) {
        size_t space = records.find(' ');
        uint64_t length = 0;
        if (space == std::string_view::npos ||
            std::from_chars(records.data(), records.data() + space, length).ec != std::errc{} ||
            length <= space || length > records.size())
            return;
        // The length counts its own digits, the space and the newline. In "12 path=a/b" plus
        // newline the space is at 2, so the record is the 12 - 2 - 2 = 8 characters "path=a/b".
        std::string_view record = records.substr(space + 1, length - space - 2);
        records.remove_prefix(length);
        size_t eq = record.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path")
            path = value;
        else if (key == "size") {
            uint64_t n = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc{})
                size = n;
        }
    }
}

// Strips leading "./" and refuses absolute names and ".." components. A name that was only "./"
// comes back empty, and the caller passes over it.
std::expected<std::string, std::string> clean_name(std::string name) {
    while (name.starts_with("./"))
        name.erase(0, 2);
    if (name.starts_with('/'))
        return std::unexpected(fmt::format("tar member '{}' has an absolute name", name));
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        // The whole component must be "..", so "a/../b" is refused while "a..b" is kept.
        if (name.compare(start, end - start, "..") == 0)
            return std::unexpected(fmt::format("tar member '{}' climbs out of the archive", name));
        start = end + 1;
    }
    return name;
}

bool is_gzip(const FileRange & file) {
    std::byte magic[2];
    return file.size() >= 2 && file.read(0, magic) && magic[0] == std::byte{0x1f} &&
           magic[1] == std::byte{0x8b};
}

// How far a gzip archive may inflate. Weights hardly compress, so a real archive inflates to little more
// than its own size; the floor serves archives of small test models, which compress well.
constexpr uint64_t max_inflation_ratio = 4;
constexpr uint64_t min_inflation_allowance = 64ull << 20;
// Free space the inflation leaves in the temporary folder for everything else.
constexpr uint64_t free_space_reserve = 256ull << 20;

// The limit together with what set it, so that the error can tell a full disk from an archive that
// inflates too far.
struct InflationLimit {
    uint64_t bytes = 0;
    bool by_free_space = false; // else by the archive's size
};

// The most bytes `gz` may inflate to in `folder`.
std::expected<InflationLimit, std::string> inflation_limit(const FileRange & gz,
                                                           const std::filesystem::path & folder) {
    // A 10 MiB archive would get 40 MiB by the ratio and so gets the 64 MiB floor; a 1 GiB archive
    // gets 4 GiB.
    const uint64_t by_size = std::max(min_inflation_allowance, gz.size() * max_inflation_ratio);
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0)
        return std::unexpected(
            fmt::format("cannot find the free space in {}: {}", folder.string(), std::strerror(errno)));
    // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`.
    const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // Compared before subtracting, since the unsigned difference would wrap to a huge allowance on
    // a nearly full disk.
    const uint64_t by_space = free_bytes > free_space_reserve ? free_bytes - free_space_reserve : 0;
    return by_space < by_size ? InflationLimit{by_space, true} : InflationLimit{by_size, false};
}

// The inflated tar in a temporary file that has no name from the moment it is made: only its descriptor
// holds it, so nothing is left behind however the process ends.
std::expected<FileRange, std::string> inflate_to_temporary(const FileRange & gz) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    auto limit = inflation_limit(gz, folder);
    if (!limit)
        return std::unexpected(fmt::format("{}: {}", gz.label(), limit.error()));
    // Closes the descriptor on every early return, until it is handed over at the end.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0)
                ::close(fd);
        }
    } temporary{::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)};
    if (temporary.fd < 0) { // a file system without unnamed files: named for as long as it takes to unlink
        std::string name = (folder / "sonvera-nemo-XXXXXX").string();
        temporary.fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (temporary.fd < 0)
            return std::unexpected(fmt::format("cannot create a temporary file: {}", std::strerror(errno)));
        ::unlink(name.c_str());
    }
    const int fd = temporary.fd;
    uint64_t written = 0;

    z_stream z{};
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by itself.
    if (inflateInit2(&z, 15 + 32) != Z_OK)
        return std::unexpected("zlib initialisation failed");
    std::vector<std::byte> in(1 << 20), buffer(1 << 20);
    uint64_t read_at = 0;
    int status = Z_OK;
    std::string error;
    while (status != Z_STREAM_END && error.empty()) {
        // Input is refilled only once zlib has used up the last chunk. Having nothing more to read
        // before the stream's end means the archive was cut short.
        if (z.avail_in == 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), gz.size() - read_at));
            if (n == 0) {
                error = "gzip stream ends early";
                break;
            }
            if (auto ok = gz.read(read_at, std::span(in.data(), n)); !ok) {
                error = ok.error();
                break;
            }
            read_at += n;
            z.next_in = reinterpret_cast<Bytef *>(in.data());
            z.avail_in = static_cast<uInt>(n);
        }
        // The output buffer starts empty in each round, so what `avail_out` no longer covers is
        // exactly what this round produced.
        z.next_out = reinterpret_cast<Bytef *>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            error = fmt::format("damaged gzip data ({})", z.msg ? z.msg : "zlib error");
            break;
        }
        size_t produced = buffer.size() - z.avail_out;
        written += produced;
        // Checked before the write, so the temporary file never grows past the limit.
        if (written > limit->bytes) {
            error = limit->by_free_space
                        ? fmt::format("inflates to more than the free space in {} allows", folder.string())
                        : fmt::format("inflates to more than {} times its size (or {} MiB)",
                                      max_inflation_ratio, min_inflation_allowance >> 20);
            break;
        }
        // `write` may take only part of the buffer or be interrupted by a signal, so it is
        // repeated from where it stopped. A failure sets `error`, which also ends the outer loop.
        for (size_t done = 0; done < produced;) {
            ssize_t w = ::write(fd, buffer.data() + done, produced - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                error = fmt::format("cannot write the temporary file: {}", std::strerror(errno));
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    // Failures inside the loop break out instead of returning, so that zlib's state is released
    // here on every path.
    inflateEnd(&z);
    if (!error.empty())
        return std::unexpected(fmt::format("{}: {}", gz.label(), error));
    // The descriptor now belongs to the returned range; leaving -1 behind keeps the destructor
    // from closing it.
    return FileRange::adopt(std::exchange(temporary.fd, -1), gz.label());
}

} // namespace

// Compares only the part after the last slash, and the first match in archive order wins. For
// "tokenizer.model", "dir/ab12_tokenizer.model" matches but "mytokenizer.model" does not, as the
// character before the suffix must be an underscore. The size comparison comes first so that the
// index of that character cannot go below zero.
const TarMember * NemoArchive::find(std::string_view name) const {
    for (const auto & m : members) {
        std::string_view base = m.name;
        if (auto slash = base.rfind('/'); slash != std::string_view::npos)
            base.remove_prefix(slash + 1);
        if (base == name ||
            (base.size() > name.size() && base.ends_with(name) && base[base.size() - name.size() - 1] == '_'))
            return &m;
    }
    return nullptr;
}

// Walks the archive header by header, recording where each regular file's data lies without
// reading it. Long-name and pax entries come before the member they describe, so their values wait
// in `next_name` and `next_size` until that member is reached.
std::expected<std::vector<TarMember>, std::string> read_tar_members(const FileRange & tar) {
    std::vector<TarMember> members;
    std::string next_name;
    uint64_t next_size = UINT64_MAX; // from a pax header, for the next member only
    uint64_t at = 0;
    while (true) {
        // `at` never passes the archive's end, which the check at the loop's foot ensures, so this
        // subtraction cannot wrap.
        if (tar.size() - at < block)
            return std::unexpected(fmt::format("{}: tar ends without its end marker", tar.label()));
        std::byte header[block];
        if (auto ok = tar.read(at, header); !ok)
            return std::unexpected(ok.error());
        // The first block of all zeros is taken as the end marker; what follows it is not read.
        if (std::all_of(std::begin(header), std::end(header), [](std::byte b) { return b == std::byte{0}; }))
            return members;
        // The checksum adds up the header's bytes with its own eight-byte field counted as spaces,
        // since the sum was not yet known when it was taken.
        unsigned sum = 0;
        for (size_t i = 0; i < block; ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned>(header[i]);
        auto stored_sum = octal_field(header + 148, 8);
        if (!stored_sum || *stored_sum != sum)
            return std::unexpected(fmt::format("{}: damaged tar header at byte {}", tar.label(), at));
        auto header_size = octal_field(header + 124, 12);
        if (!header_size)
            return std::unexpected(fmt::format("{}: {} at byte {}", tar.label(), header_size.error(), at));
        // A size from a pax header takes precedence over the header's own field.
        const uint64_t size = next_size != UINT64_MAX ? next_size : *header_size;
        char type = static_cast<char>(header[156]);
        uint64_t data_at = at + block;
        auto data = tar.sub(data_at, size);
        if (!data)
            return std::unexpected(
                fmt::format("{}: tar member at byte {} reaches past the archive's end", tar.label(), at));
        // Data is padded to whole blocks: 700 bytes take 1024, 512 take 512 and 0 take none. The
        // range check above comes first, so `size` is no larger than the archive and the rounding
        // cannot overflow.
        uint64_t padded = (size + block - 1) / block * block;
        if (type == 'L' || type == 'x') { // the next member's long name or pax attributes
            auto text = data->read_all(max_header_text);
            if (!text)
                return std::unexpected(text.error());
            std::string s(reinterpret_cast<const char *>(text->data()), text->size());
            // The long name is stored with a closing NUL, which must not become part of the name.
            if (type == 'L')
                next_name = s.substr(0, strnlen(s.c_str(), s.size()));
            else
                apply_pax(s, next_name, next_size);
        } else if (type == 'g') {
            // global pax attributes: nothing we use
        } else {
            std::string name = next_name;
            // The header's short name counts only when no long name is waiting. A ustar header may
            // split a path in two: prefix "a/b" and name "c" give "a/b/c".
            if (name.empty()) {
                name = text_field(header, 100);
                std::string prefix = text_field(header + 345, 155);
                if (!prefix.empty() && std::memcmp(header + 257, "ustar", 5) == 0)
                    name = prefix + "/" + name;
            }
            auto clean = clean_name(std::move(name));
            if (!clean)
                return std::unexpected(fmt::format("{}: {}", tar.label(), clean.error()));
            // '0' and NUL both mark a regular file. Directories, links and other types are left
            // out of the list, though their names are still checked above.
            if ((type == '0' || type == '\0') && !clean->empty()) {
                if (members.size() >= max_members)
                    return std::unexpected(fmt::format("{}: more than {} members", tar.label(), max_members));
                members.push_back({std::move(*clean), *data});
            }
            // Cleared for skipped members too, or a directory's long name would pass to the file
            // after it.
            next_name.clear();
            next_size = UINT64_MAX;
        }
        // The data itself was found to fit, but its padding may still reach past the end.
        if (padded > tar.size() - data_at)
            return std::unexpected(fmt::format("{}: tar ends inside a member", tar.label()));
        at = data_at + padded;
    }
}

std::expected<NemoArchive, std::string> open_nemo_archive(const std::filesystem::path & path) {
    auto file = FileRange::open(path);
    if (!file)
        return std::unexpected(file.error());
    // From here on a gzip archive is treated like a plain one, as `file` now stands for the
    // inflated tar.
    if (is_gzip(*file)) {
        file = inflate_to_temporary(*file);
        if (!file)
            return std::unexpected(file.error());
    }
    auto members = read_tar_members(*file);
    if (!members)
        return std::unexpected(members.error());
    return NemoArchive{std::move(*members)};
}

// Finds the member by the same suffix rule as `find` and copies it whole into a string, so the
// limit bounds the memory it may take.
std::expected<std::string, std::string> read_member_text(const NemoArchive & archive, std::string_view name,
                                                         uint64_t limit) {
    const TarMember * member = archive.find(name);
    if (!member)
        return std::unexpected(fmt::format("the archive has no {}", name));
    auto bytes = member->data.read_all(limit);
    if (!bytes)
        return std::unexpected(bytes.error());
    return std::string(reinterpret_cast<const char *>(bytes->data()), bytes->size());
}

std::expected<json::Value, std::string> read_nemo_config(const NemoArchive & archive) {
    auto text = read_member_text(archive, "model_config.yaml");
    if (!text)
        return std::unexpected(text.error());
    return read_yaml_subset(*text);
}

// The weights are passed on as a range rather than read whole, so the text limit does not apply to
// them.
std::expected<TorchCheckpointReader, std::string> open_nemo_weights(const NemoArchive & archive) {
    const TarMember * member = archive.find("model_weights.ckpt");
    if (!member)
        return std::unexpected("the archive has no model_weights.ckpt");
    return TorchCheckpointReader::open(member->data);
}

} // namespace sonvera::model_convert
