/*
 * Decides from two entries beside the executable, the marker and the data folder, whether the
 * program runs in portable mode. A marker that starts with the magic text is enough, and the data
 * folder is created if absent. Any other entry under the marker's name counts as a legacy marker,
 * but only if the data folder already exists; an attempt is then made to rewrite it. Marker text
 * is checked as UTF-8 before white space is skipped and the magic text compared.
 */
#include "data_location/portable_marker.h"

#include "data_location/data_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace fs = std::filesystem;

namespace sonvera::data_location {
namespace {

// A marker is a few bytes; anything larger is not one.
constexpr off_t marker_size_limit = 1 << 20;

// RAII for one descriptor.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor & operator=(const Descriptor &) = delete;
};

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The number of bytes that follow the lead byte; 4 stands for a byte that cannot start a
        // character.
        const std::size_t extra = lead < 0x80             ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        // Refuses a sequence cut off by the end of the text: a lone 0xC3 has i = 0 and extra = 1,
        // and 1 >= 1 fails. For a single byte the bound is one higher, so it never triggers.
        if (extra == 4 || i + extra >= text.size() + (extra == 0 ? 1 : 0))
            return false;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // following bytes. For C2 A0 that gives 2, and the loop makes it (2 << 6) | 0x20 = 0xA0.
        std::uint32_t point = extra == 0 ? lead : lead & (0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Smallest code point allowed for each length, which refuses overlong forms: C0 80 decodes
        // to 0, below 0x80. Surrogates and values above 0x10FFFF are refused as well.
        constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (point < smallest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Length of the Unicode white space that starts `text` (valid UTF-8), or 0.
std::size_t leading_space(std::string_view text) {
    static constexpr std::string_view spaces[] = {
        " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    // Each entry is one whole character, so none is a prefix of another and their order does not
    // matter. The size is in bytes, 2 for U+00A0.
    for (std::string_view space : spaces)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

// The whole marker as text, or nothing when it is missing, not a regular file, too large or not UTF-8.
// Opened without blocking, so a pipe or device placed there cannot stall the start.
std::optional<std::string> read_marker(const fs::path & path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > marker_size_limit)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // A read may return less than asked for, so it repeats until the size seen by fstat is
    // reached. If the file has shrunk meanwhile, the loop stops at its end and the resize drops
    // the unfilled zeros.
    while (filled < text.size()) {
        const ssize_t got = ::read(file.fd, text.data() + filled, text.size() - filled);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    if (!valid_utf8(text))
        return std::nullopt;
    return text;
}

// Rewrites the marker only when it is a regular file reached without following a link; a link or
// anything else planted under that name is left untouched.
void upgrade_marker(const fs::path & path) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK makes it fail at once on a pipe
    // without a reader. Nothing is truncated until fstat has confirmed a regular file.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    if (::ftruncate(file.fd, 0) != 0)
        return;
    (void)!::write(file.fd, portable_magic.data(), portable_magic.size());
}

// Looks at the entry itself without following it, so a dangling link still exists here. An error
// other than absence counts as no entry.
bool entry_exists(const fs::path & path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

} // namespace

bool marker_text_is_valid(std::string_view text) {
    // Stops at the first character that is not white space or at the end of the text. What follows
    // the magic text is not looked at, so trailing white space needs no removal.
    while (const std::size_t n = leading_space(text))
        text.remove_prefix(n);
    return text.starts_with(portable_magic);
}

std::optional<fs::path> decide_portable_mode(const fs::path & executable_dir,
                                             const std::function<void(std::string_view)> & print_line) {
    const fs::path marker = executable_dir / portable_marker_name;
    const fs::path data = executable_dir / portable_data_name;

    const std::optional<std::string> text = read_marker(marker);
    // An entry that read_marker could not use, such as a pipe, takes this branch together with
    // foreign text. The upgrade reports nothing back, and the answer is the data folder whether or
    // not the marker could be rewritten.
    if (!text || !marker_text_is_valid(*text)) {
        std::error_code ec;
        if (!entry_exists(marker) || !fs::exists(data, ec))
            return std::nullopt;
        print_line("[portable] upgrading legacy empty marker to magic string");
        upgrade_marker(marker);
    }

    std::error_code ec;
    if (!fs::exists(data, ec) || ec) {
        std::error_code created;
        fs::create_directories(data, created);
        // Without a data folder the process is not portable, even with a valid marker.
        if (created)
            return std::nullopt;
    }
    return data;
}

} // namespace sonvera::data_location
