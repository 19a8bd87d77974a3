/*
 * Reads the key/value section at the head of a GGUF file and picks out the entries that describe a
 * speech model. probe_gguf_metadata loads a prefix of the file and passes it to
 * parse_gguf_metadata, which walks the pairs with a Cursor, keeping wanted values and skipping the
 * rest. Bad input ends the walk as Failed, while running out of bytes ends it as Shortage with the
 * size it needed. On a Shortage the probe loads a longer prefix and parses again from the start.
 */
#include "managers/model/gguf_probe.h"

#include "managers/model/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace sonvera::models {
namespace {

constexpr std::uint64_t max_key_values = 1'000'000;
constexpr std::uint64_t max_string_bytes = 64ull * 1024 * 1024;
constexpr std::uint64_t max_array_elements = 16ull * 1024 * 1024;
// Much lower than the limit for skipped arrays, because the strings of a stored array are copied
// into memory.
constexpr std::uint64_t max_stored_array_elements = 4096;
// The count comes from the file before its elements are seen, so a claim of 4096 strings reserves
// room for only 1024 and the vector grows as strings are really read.
constexpr std::size_t initial_array_reserve = 1024;

// These are the type tags as written in the file, so the order must not change: string is 8, array
// is 9 and f64, the highest valid tag, is 12.
enum GgufType : std::uint32_t {
    u8_type = 0,
    i8_type,
    u16_type,
    i16_type,
    u32_type,
    i32_type,
    f32_type,
    bool_type,
    string_type,
    array_type,
    u64_type,
    i64_type,
    f64_type,
};

// build() picks values by position in this list, so a new or moved key needs the same change there
// and in the size of the Stored arrays.
constexpr std::array<std::string_view, 7> stored_keys = {
    "general.name",
    "general.architecture",
    "stt.variant",
    "general.languages",
    "stt.capability.streaming",
    "stt.capability.translate",
    "stt.capability.lang_detect",
};

constexpr std::array<std::string_view, 22> known_architectures = {
    "whisper",
    "parakeet",
    "canary",
    "canary_qwen",
    "cohere",
    "cohere_asr",
    "qwen3_asr",
    "voxtral",
    "voxtral_realtime",
    "moonshine",
    "moonshine_streaming",
    "sensevoice",
    "gigaam",
    "granite",
    "granite_speech",
    "granite_nar",
    "granite_speech_nar",
    "granite5_ctc",
    "funasr_nano",
    "medasr",
    "moss",
    "sortformer",
};

// Zero stands for types without a fixed size. Callers deal with strings, arrays and unknown tags
// first, so a zero never reaches take() as an element size.
std::uint64_t fixed_size(std::uint32_t type) {
    switch (type) {
    case u8_type:
    case i8_type:
    case bool_type:
        return 1;
    case u16_type:
    case i16_type:
        return 2;
    case u32_type:
    case i32_type:
    case f32_type:
        return 4;
    case u64_type:
    case i64_type:
    case f64_type:
        return 8;
    default:
        return 0;
    }
}

// A stored value as the file typed it.
struct Stored {
    // Tells a key that is missing from one whose value is zero or empty.
    bool present = false;
    std::uint32_t type = 0;
    std::string text;
    std::int64_t integer = 0;
    std::vector<std::string> strings;
    bool string_array = false;
};

// `needed` counts from the start of the buffer and not from the current position, so the probe can
// use it directly as the next read size.
struct Stop {
    GgufParse::Outcome outcome;
    std::size_t needed = 0;
};

// Bounds-checked little-endian reads; every failure ends the walk through `stop`.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool take(std::uint64_t count, const std::uint8_t *& out) {
        // pos_ never passes the end, so this subtraction cannot wrap, whereas pos_ + count could.
        // With 64 bytes, pos_ at 24 and a count of 100, only 40 are left and `needed` becomes 124.
        if (count > bytes_.size() - pos_) {
            const std::uint64_t needed = count > SIZE_MAX - pos_ ? SIZE_MAX : pos_ + count;
            stop = {GgufParse::Outcome::Shortage, static_cast<std::size_t>(needed)};
            return false;
        }
        out = bytes_.data() + pos_;
        pos_ += static_cast<std::size_t>(count);
        return true;
    }
    template <typename T> bool read(T & value) {
        const std::uint8_t * p = nullptr;
        if (!take(sizeof(T), p))
            return false;
        std::memcpy(&value, p, sizeof(T)); // GGUF is little-endian, as is every machine we build for
        return true;
    }
    // For input that more bytes cannot repair. It returns false so that callers can write `return
    // fail()`.
    bool fail() {
        stop = {GgufParse::Outcome::Failed};
        return false;
    }
    bool string_length(std::uint64_t & length) {
        if (!read(length))
            return false;
        // Checked before the bytes are taken, so an absurd length is a failure and not a Shortage
        // asking for a huge read.
        return length <= max_string_bytes || fail();
    }
    bool read_string(std::string & out) {
        std::uint64_t length = 0;
        const std::uint8_t * p = nullptr;
        if (!string_length(length) || !take(length, p))
            return false;
        out =
            utf8_lossy(std::string_view(reinterpret_cast<const char *>(p), static_cast<std::size_t>(length)));
        return true;
    }
    bool skip_string() {
        std::uint64_t length = 0;
        const std::uint8_t * p = nullptr;
        return string_length(length) && take(length, p);
    }
    bool array_header(std::uint32_t & element_type, std::uint64_t & count) {
        if (!read(element_type) || !read(count))
            return false;
        // Arrays of arrays are refused, so skipping a value never has to recurse.
        if (element_type > f64_type || element_type == array_type || count > max_array_elements)
            return fail();
        return true;
    }
    bool skip_value(std::uint32_t type) {
        if (type > f64_type)
            return fail();
        if (type == string_type)
            return skip_string();
        if (type != array_type) {
            const std::uint8_t * p = nullptr;
            return take(fixed_size(type), p);
        }
        std::uint32_t element_type = 0;
        std::uint64_t count = 0;
        if (!array_header(element_type, count))
            return false;
        // Each string carries its own length, so they have to be walked one by one, while
        // fixed-size elements are passed in a single step.
        if (element_type == string_type) {
            for (std::uint64_t i = 0; i < count; ++i)
                if (!skip_string())
                    return false;
            return true;
        }
        const std::uint8_t * p = nullptr;
        return take(count * fixed_size(element_type), p); // count <= 2^24, element <= 8 bytes
    }
    bool read_value(std::uint32_t type, Stored & out) {
        // Starting from a blank value means a repeated key replaces the earlier one completely and
        // does not add its strings to the old list.
        out = Stored{};
        out.present = true;
        out.type = type;
        switch (type) {
        case string_type:
            return read_string(out.text);
        case bool_type:
        case u8_type: {
            std::uint8_t v = 0;
            if (!read(v))
                return false;
            out.integer = v;
            return true;
        }
        case i8_type: {
            std::int8_t v = 0;
            if (!read(v))
                return false;
            out.integer = v;
            return true;
        }
        case u32_type: {
            std::uint32_t v = 0;
            if (!read(v))
                return false;
            out.integer = v;
            return true;
        }
        case i32_type: {
            std::int32_t v = 0;
            if (!read(v))
                return false;
            out.integer = v;
            return true;
        }
        case array_type: {
            std::uint32_t element_type = 0;
            std::uint64_t count = 0;
            if (!array_header(element_type, count))
                return false;
            // Numeric arrays are stepped over with string_array left false, which makes build()
            // ignore them.
            if (element_type != string_type) {
                const std::uint8_t * p = nullptr;
                return take(count * fixed_size(element_type), p);
            }
            if (count > max_stored_array_elements)
                return fail();
            out.string_array = true;
            out.strings.reserve(
                std::min<std::size_t>(static_cast<std::size_t>(count), initial_array_reserve));
            for (std::uint64_t i = 0; i < count; ++i) {
                std::string s;
                if (!read_string(s))
                    return false;
                out.strings.push_back(std::move(s));
            }
            return true;
        }
        default:
            // The remaining valid types, such as u16, u64 and the floats, leave only their tag
            // behind, and flag_of gives no answer for them. An unknown tag fails here.
            return skip_value(type);
        }
    }

    // Has meaning only after a method returned false; a successful read does not reset it.
    Stop stop{GgufParse::Outcome::Failed};

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::optional<std::string> text_of(const Stored & v) {
    if (v.present && v.type == string_type)
        return v.text;
    return std::nullopt;
}

// Writers may store a flag as a bool or as a small integer, so any nonzero value is true. A
// missing key or another type gives nullopt, which is not the same as false.
std::optional<bool> flag_of(const Stored & v) {
    if (!v.present)
        return std::nullopt;
    switch (v.type) {
    case bool_type:
    case u8_type:
    case i8_type:
    case u32_type:
    case i32_type:
        return v.integer != 0;
    default:
        return std::nullopt;
    }
}

GgufMetadata build(const std::array<Stored, 7> & stored) {
    GgufMetadata m;
    m.name = text_of(stored[0]);
    m.architecture = text_of(stored[1]);
    m.variant = text_of(stored[2]);
    if (stored[3].present && stored[3].type == array_type && stored[3].string_array)
        m.languages = stored[3].strings;
    m.streaming = flag_of(stored[4]);
    m.translate = flag_of(stored[5]);
    m.lang_detect = flag_of(stored[6]);
    // A file that parses but names no architecture is Unknown too.
    m.architecture_status = m.architecture && is_known_architecture(*m.architecture)
                                ? ArchitectureStatus::Known
                                : ArchitectureStatus::Unknown;
    return m;
}

// Closes the descriptor it owns.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor & operator=(const FileDescriptor &) = delete;
};

// Fills the buffer from the start of the file; false on a read error. `at_end` tells whether the file
// ended before the buffer was full.
bool read_prefix(const std::filesystem::path & path, std::vector<std::uint8_t> & buffer, bool & at_end) {
    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the regular-file
    // check below then turns it away.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0)
        return false;
    struct stat info {};
    // Checks the opened descriptor and not the path, so the file examined is the one that gets
    // read.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::size_t filled = 0;
    at_end = false;
    // One read may return less than was asked for, so it goes on until the buffer is full or the
    // file ends. A file of exactly the buffer's size leaves at_end false, because no read has
    // returned 0 yet.
    while (filled < buffer.size()) {
        const ssize_t n = ::read(file.fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            at_end = true;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    // Cuts off the unused zero bytes, which the parser would otherwise take for file content.
    buffer.resize(filled);
    return true;
}

} // namespace

bool is_known_architecture(std::string_view architecture) {
    return std::find(known_architectures.begin(), known_architectures.end(), architecture) !=
           known_architectures.end();
}

// "sortformer" is also in known_architectures, so a known architecture is not necessarily a speech
// model.
bool is_non_speech_architecture(std::string_view architecture) {
    return architecture == "silero_vad" || architecture == "ecapa_tdnn" || architecture == "sortformer";
}

// `bytes` must begin at the start of the file. The pass keeps no state for the next one, so a
// retry simply hands in a longer prefix.
GgufParse parse_gguf_metadata(std::span<const std::uint8_t> bytes) {
    Cursor cursor(bytes);
    auto stopped = [&] { return GgufParse{cursor.stop.outcome, cursor.stop.needed, {}}; };

    const std::uint8_t * magic = nullptr;
    if (!cursor.take(4, magic))
        return stopped();
    if (std::memcmp(magic, "GGUF", 4) != 0)
        return {};
    std::uint32_t version = 0;
    if (!cursor.read(version))
        return stopped();
    if (version != 2 && version != 3)
        return {};
    std::uint64_t tensor_count = 0, kv_count = 0;
    if (!cursor.read(tensor_count) || !cursor.read(kv_count))
        return stopped();
    if (kv_count > max_key_values)
        return {};

    std::array<Stored, 7> stored;
    std::size_t stored_count = 0;
    // Stops as soon as all seven keys are found, so the rest of the section need not be in the
    // buffer at all. Repeats after that point are not seen.
    for (std::uint64_t pair = 0; pair < kv_count && stored_count < stored.size(); ++pair) {
        std::string key;
        std::uint32_t type = 0;
        if (!cursor.read_string(key) || !cursor.read(type))
            return stopped();
        const auto slot = std::find(stored_keys.begin(), stored_keys.end(), key);
        if (slot == stored_keys.end()) {
            if (!cursor.skip_value(type))
                return stopped();
            continue;
        }
        Stored & target = stored[static_cast<std::size_t>(slot - stored_keys.begin())];
        // Must be noted before read_value, which sets `present`. A repeated key overwrites its
        // value but counts once, so the loop cannot end before seven different keys were seen.
        const bool first_time = !target.present;
        if (!cursor.read_value(type, target))
            return stopped();
        stored_count += first_time;
    }
    return {GgufParse::Outcome::Done, 0, build(stored)};
}

GgufMetadata probe_gguf_metadata(const std::filesystem::path & path) {
    std::size_t capacity = initial_probe_bytes;
    for (;;) {
        std::vector<std::uint8_t> buffer(capacity);
        bool at_end = false;
        if (!read_prefix(path, buffer, at_end))
            return {};
        GgufParse parse = parse_gguf_metadata(buffer);
        if (parse.outcome == GgufParse::Outcome::Done)
            return std::move(parse.metadata);
        // With at_end set the buffer already held the whole file, so a Shortage means the file is
        // cut off and reading again would not help.
        if (parse.outcome == GgufParse::Outcome::Failed || at_end)
            return {};
        // The section runs on past what was read: read again with more, within the limit.
        const std::size_t grown = std::min(std::max(capacity * 2, parse.needed), max_probe_bytes);
        // Doubling keeps the number of passes small when `needed` is just above the capacity, and
        // a larger `needed` is met in one step. It gives up when the limit leaves no room to grow
        // or the value cannot fit within it, so each pass reads more than the last and the loop
        // ends.
        if (grown <= capacity || parse.needed > max_probe_bytes)
            return {};
        capacity = grown;
    }
}

} // namespace sonvera::models
