/*
 * Turns a GGUF file into editable lists of keys and tensors, changes something in them, and writes
 * them out again. Parsing copies each tensor's bytes out of the input, so the lists can be edited
 * freely; serializing recomputes lengths, offsets and padding from the lists, which keeps a mutant
 * readable except where a mutation sets a false count or offset on purpose. Shape and type changes
 * also resize the tensor's bytes, because the writer emits exactly the bytes it holds.
 */
#include "gguf_mutator.h"

#include <ggml.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace gguf_fuzz {
namespace {

constexpr uint32_t type_string = 8;
constexpr uint32_t type_array = 9;
// Used both to find the data section when parsing and to lay it out when writing, so the two sides
// must agree.
constexpr uint64_t alignment = 32;
// Tensor bytes written at most per tensor: a mutated shape may ask for far more than the file holds.
constexpr uint64_t max_tensor_bytes = 16u << 20;

// Returns 0 for strings, arrays and unknown types; callers must test for it before dividing or
// reading.
size_t scalar_size(uint32_t type) {
    switch (type) {
    case 0:
    case 1:
    case 7:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 5:
    case 6:
        return 4;
    case 10:
    case 11:
    case 12:
        return 8;
    default:
        return 0;
    }
}

// A bounds-checked cursor: at and left move together, and a read that does not fit returns false
// without copying. A failed text read may already have consumed its length, so callers abandon the
// whole parse on failure.
struct Reader {
    const uint8_t * at;
    size_t left;

    bool bytes(void * out, size_t n) {
        if (n > left) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        std::memcpy(out, at, n);
        at += n;
        left -= n;
        return true;
    }
    template <class T> bool number(T & out) { return bytes(&out, sizeof out); }
    bool text(std::string & out) {
        uint64_t n = 0;
        // The length is compared as 64 bits before it is narrowed or used, so a huge value cannot
        // wrap into a small one.
        if (!number(n) || n > left) {
            return false;
        }
        out.assign(reinterpret_cast<const char *>(at), static_cast<size_t>(n));
        at += n;
        left -= static_cast<size_t>(n);
        return true;
    }
};

bool read_value(Reader & r, Value & v) {
    if (!r.number(v.type)) {
        return false;
    }
    if (v.type == type_string) {
        return r.text(v.text);
    }
    if (v.type == type_array) {
        if (!r.number(v.element_type) || !r.number(v.count)) {
            return false;
        }
        if (v.element_type == type_string) {
            // Nothing is reserved from count: every string takes at least its 8 length bytes, so
            // an exaggerated count ends in a failed read once the input runs out.
            for (uint64_t i = 0; i < v.count; ++i) {
                std::string s;
                if (!r.text(s)) {
                    return false;
                }
                v.strings.push_back(std::move(s));
            }
            return true;
        }
        const size_t width = scalar_size(v.element_type);
        // Dividing avoids an overflowing product. With 10 bytes left and 4-byte elements, 10 / 4
        // is 2, so a count of 3 is refused before the resize.
        if (width == 0 || v.count > r.left / width) {
            return false;
        }
        v.elements.resize(static_cast<size_t>(v.count) * width);
        return r.bytes(v.elements.data(), v.elements.size());
    }
    const size_t width = scalar_size(v.type);
    if (width == 0) {
        return false;
    }
    v.scalar.resize(width);
    return r.bytes(v.scalar.data(), width);
}

// The bytes a tensor of this type and shape takes; nothing for an unknown type or an overflow.
std::optional<uint64_t> tensor_bytes(uint32_t type, const std::vector<uint64_t> & ne) {
    // The range test must come first, so the ggml lookups are not asked about a value outside the
    // enum.
    if (type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0 || ne.empty()) {
        return std::nullopt;
    }
    const uint64_t block = static_cast<uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
    // Rows must be whole blocks. Q4_0 packs 32 values into 18 bytes, so a first dimension of 64
    // gives 36 bytes and 48 gives nothing.
    if (ne[0] % block != 0) {
        return std::nullopt;
    }
    uint64_t total = ne[0] / block * ggml_type_size(static_cast<ggml_type>(type));
    for (size_t i = 1; i < ne.size(); ++i) {
        // A zero dimension skips the division and makes the total 0, which is a valid size.
        if (ne[i] != 0 && total > std::numeric_limits<uint64_t>::max() / ne[i]) {
            return std::nullopt;
        }
        total *= ne[i];
    }
    return total;
}

// Rounds up to the next multiple of 32: 0 stays 0, 32 stays 32, 33 becomes 64.
uint64_t padded(uint64_t n) {
    return (n + alignment - 1) / alignment * alignment;
}

void put_bytes(std::vector<uint8_t> & out, const void * p, size_t n) {
    if (n == 0) {
        return;
    }
    const auto * b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
}
// The field width in the file is the size of T, so callers name uint64_t or uint32_t where the
// argument's own type could differ.
template <class T> void put(std::vector<uint8_t> & out, T v) {
    put_bytes(out, &v, sizeof v);
}
void put_text(std::vector<uint8_t> & out, const std::string & s) {
    put<uint64_t>(out, s.size());
    put_bytes(out, s.data(), s.size());
}

void put_value(std::vector<uint8_t> & out, const Value & v) {
    put(out, v.type);
    if (v.type == type_string) {
        put_text(out, v.text);
    } else if (v.type == type_array) {
        put(out, v.element_type);
        if (v.element_type == type_string) {
            put<uint64_t>(out, v.strings.size());
            for (const std::string & s : v.strings) {
                put_text(out, s);
            }
        } else {
            const size_t width = std::max<size_t>(1, scalar_size(v.element_type));
            // The count comes from the bytes held, not from v.count, so an array that was grown or
            // cut still matches its header: 12 bytes of 4-byte elements write 3. The minimum width
            // of 1 above keeps this division defined.
            put<uint64_t>(out, v.elements.size() / width);
            put_bytes(out, v.elements.data(), v.elements.size());
        }
    } else {
        put_bytes(out, v.scalar.data(), v.scalar.size());
    }
}

// Values that sit on the edges of what loaders check: zero, one, negatives, powers of two, the limits.
uint64_t interesting(std::mt19937_64 & random, uint64_t old, size_t width) {
    static const uint64_t table[] = {0,
                                     1,
                                     2,
                                     3,
                                     4,
                                     7,
                                     8,
                                     15,
                                     16,
                                     31,
                                     32,
                                     64,
                                     100,
                                     127,
                                     128,
                                     255,
                                     256,
                                     512,
                                     1000,
                                     1024,
                                     4096,
                                     65535,
                                     65536,
                                     1u << 20,
                                     0x7FFFFFFF,
                                     0x80000000,
                                     0xFFFFFFFF,
                                     0x7FFFFFFFFFFFFFFF,
                                     0x8000000000000000,
                                     ~0ull};
    // Arithmetic is unsigned and wraps: 0 minus 1 gives the largest 64-bit value. The result may
    // be wider than the field; the caller keeps only the bytes that fit.
    switch (random() % 6) {
    case 0:
        return old + 1;
    case 1:
        return old - 1;
    case 2:
        return old * 2;
    case 3:
        return old / 2;
    case 4:
        // Width 2 gives the mask 0xFFFF. Width 8 needs its own case because shifting a 64-bit
        // value by 64 is undefined.
        return random() & (width >= 8 ? ~0ull : (1ull << (8 * width)) - 1);
    default:
        return table[random() % std::size(table)];
    }
}

// Overwrites one number in place. Floats ignore the old value and draw from a list, with NaN a
// quarter of the time and infinity in a quarter of the rest; other types derive the new value from
// the old bits.
void mutate_number(std::mt19937_64 & random, uint8_t * bytes, size_t width, uint32_t type) {
    if (type == 6 || type == 12) { // f32, f64
        static const double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, 1e300, -1e300};
        double value = values[random() % std::size(values)];
        if (random() % 4 == 0) {
            value = std::numeric_limits<double>::quiet_NaN();
        } else if (random() % 4 == 0) {
            value = std::numeric_limits<double>::infinity();
        }
        if (type == 6) {
            const float f = static_cast<float>(value);
            std::memcpy(bytes, &f, 4);
        } else {
            std::memcpy(bytes, &value, 8);
        }
        return;
    }
    // Starting from zero leaves the upper bytes clear for narrow fields. A signed byte of -1 is
    // read as 255 on a little-endian host; adding 1 gives 256, whose low byte stores 0, the right
    // signed result.
    uint64_t old = 0;
    std::memcpy(&old, bytes, width);
    const uint64_t next = interesting(random, old, width);
    std::memcpy(bytes, &next, width);
}

void mutate_text(std::mt19937_64 & random, std::string & s) {
    switch (random() % 5) {
    case 0:
        s.clear();
        break;
    case 1:
        s.push_back(static_cast<char>(random()));
        break;
    case 2:
        if (!s.empty()) {
            s[random() % s.size()] = static_cast<char>(random());
        }
        break;
    case 3:
        if (!s.empty()) {
            // The new length is below the old one, so this always shortens and can leave the
            // string empty.
            s.resize(random() % s.size());
        }
        break;
    default:
        s += s;
        break;
    }
}

void mutate_value(std::mt19937_64 & random, Value & v) {
    if (random() % 10 == 0) {
        // Another type of the same payload width, or a plain change of kind.
        static const uint32_t types[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12};
        const uint32_t type = types[random() % std::size(types)];
        // Only scalars change type; strings and arrays go on to their usual mutation. The resize
        // keeps the leading bytes and zero-fills added ones, so the old bits are reinterpreted
        // under the new type and the payload length still fits it.
        if (v.type != type_string && v.type != type_array) {
            v.type = type;
            v.scalar.resize(scalar_size(type));
            return;
        }
    }
    if (v.type == type_string) {
        mutate_text(random, v.text);
        return;
    }
    if (v.type != type_array) {
        mutate_number(random, v.scalar.data(), v.scalar.size(), v.type);
        return;
    }
    if (v.element_type == type_string) {
        // An empty list has no entry to edit, so it must grow. Otherwise a third of the draws
        // change the length and the rest edit one string.
        if (v.strings.empty() || random() % 3 == 0) {
            if (!v.strings.empty() && random() % 2 == 0) {
                v.strings.resize(random() % v.strings.size());
            } else {
                v.strings.push_back(v.strings.empty() ? "x" : v.strings[random() % v.strings.size()]);
            }
        } else {
            mutate_text(random, v.strings[random() % v.strings.size()]);
        }
        return;
    }
    const size_t width = scalar_size(v.element_type);
    const size_t count = width == 0 ? 0 : v.elements.size() / width;
    if (count == 0 || random() % 3 == 0) {
        if (count > 0 && random() % 2 == 0) {
            // Cuts at a whole element, so the byte length stays a multiple of width and the
            // written count stays exact.
            v.elements.resize((random() % count) * width);
        } else {
            const size_t grow = 1 + random() % 4;
            for (size_t i = 0; i < grow; ++i) {
                for (size_t b = 0; b < width; ++b) {
                    // Each byte is drawn separately from the same position in some original
                    // element, so a new number can mix bytes of several. An empty array grows with
                    // zeros.
                    v.elements.push_back(count > 0 ? v.elements[(random() % count) * width + b] : 0);
                }
            }
        }
        return;
    }
    const size_t at = random() % count;
    mutate_number(random, v.elements.data() + at * width, width, v.element_type);
}

// Keeps between one and four dimensions, the range parse accepts, so indexing by a random
// dimension never meets an empty list. Cases that need a second dimension fall through when there
// is only one.
void mutate_shape(std::mt19937_64 & random, TensorInfo & t) {
    switch (random() % 5) {
    case 0:
        if (t.ne.size() > 1) {
            std::swap(t.ne[0], t.ne[1 + random() % (t.ne.size() - 1)]);
            return;
        }
        [[fallthrough]];
    case 1:
        if (t.ne.size() < 4) {
            t.ne.push_back(1 + random() % 3);
        } else {
            t.ne.pop_back();
        }
        return;
    case 2:
        if (t.ne.size() > 1) {
            t.ne.pop_back();
            return;
        }
        [[fallthrough]];
    default: {
        uint64_t & dim = t.ne[random() % t.ne.size()];
        dim = interesting(random, dim, 8);
        if (random() % 2 == 0) {
            dim &= 0xFFFF; // mostly sizes a loader can still allocate
        }
    }
    }
    const auto bytes = tensor_bytes(t.type, t.ne);
    // Bytes follow the new shape: cut, or extended with zeros up to the cap. F32 of 65535 by 1000
    // asks for 262140000 bytes but holds 16777216. A size that cannot be computed leaves no data,
    // while the shape is still written.
    t.data.resize(static_cast<size_t>(std::min(bytes.value_or(0), max_tensor_bytes)), 0);
}

} // namespace

// Returns nothing for any malformed or truncated input; the custom mutator then falls back to
// plain byte mutation.
std::optional<File> parse(const uint8_t * bytes, size_t size) {
    Reader r{bytes, size};
    char magic[4];
    File f;
    uint64_t n_tensors = 0;
    uint64_t n_kv = 0;
    // Each entry takes more than one byte, so a count above the file size is refused before either
    // loop starts.
    if (!r.bytes(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0 || !r.number(f.version) ||
        !r.number(n_tensors) || !r.number(n_kv) || n_kv > size || n_tensors > size) {
        return std::nullopt;
    }
    for (uint64_t i = 0; i < n_kv; ++i) {
        KeyValue kv;
        if (!r.text(kv.key) || !read_value(r, kv.value)) {
            return std::nullopt;
        }
        f.kvs.push_back(std::move(kv));
    }
    std::vector<uint64_t> offsets;
    for (uint64_t i = 0; i < n_tensors; ++i) {
        TensorInfo t;
        uint32_t n_dims = 0;
        if (!r.text(t.name) || !r.number(n_dims) || n_dims == 0 || n_dims > 4) {
            return std::nullopt;
        }
        t.ne.resize(n_dims);
        uint64_t offset = 0;
        if (!r.bytes(t.ne.data(), n_dims * sizeof(uint64_t)) || !r.number(t.type) || !r.number(offset)) {
            return std::nullopt;
        }
        offsets.push_back(offset);
        f.tensors.push_back(std::move(t));
    }
    // What the reader consumed is the header, and tensor data starts at the next boundary: a
    // 100-byte header puts it at 128.
    const size_t header = size - r.left;
    const uint64_t data_start = padded(header);
    for (size_t i = 0; i < f.tensors.size(); ++i) {
        TensorInfo & t = f.tensors[i];
        const auto bytes_needed = tensor_bytes(t.type, t.ne);
        // The order matters: each test proves that the subtraction in the next one cannot wrap
        // below zero.
        if (!bytes_needed || data_start > size || offsets[i] > size - data_start ||
            *bytes_needed > size - data_start - offsets[i]) {
            return std::nullopt;
        }
        const uint8_t * begin = bytes + data_start + offsets[i];
        // The offset is not kept in the tensor. Tensors that shared bytes in the input become
        // separate copies, each given its own place when written.
        t.data.assign(begin, begin + *bytes_needed);
    }
    return f;
}

std::vector<uint8_t> serialize(const File & f) {
    std::vector<uint8_t> out;
    put_bytes(out, "GGUF", 4);
    put(out, f.version);
    // An overriding count changes only the header number; the lists below are still written in
    // full.
    put<uint64_t>(out, f.written_tensor_count.value_or(f.tensors.size()));
    put<uint64_t>(out, f.written_kv_count.value_or(f.kvs.size()));
    for (const KeyValue & kv : f.kvs) {
        put_text(out, kv.key);
        put_value(out, kv.value);
    }
    uint64_t offset = 0;
    for (const TensorInfo & t : f.tensors) {
        put_text(out, t.name);
        put<uint32_t>(out, static_cast<uint32_t>(t.ne.size()));
        put_bytes(out, t.ne.data(), t.ne.size() * sizeof(uint64_t));
        put(out, t.type);
        // Only the recorded offset is replaced. The running offset goes on as usual, so the other
        // tensors still point at their own data.
        put<uint64_t>(out, t.bad_offset.value_or(offset));
        // Advances by the size the shape declares, even if fewer bytes are held: ten F32 values
        // take 40 bytes and move it by 64.
        offset += padded(tensor_bytes(t.type, t.ne).value_or(t.data.size()));
    }
    // Starting the data on a boundary makes padding by file position agree with the offsets, which
    // count from here.
    out.resize(static_cast<size_t>(padded(out.size())), 0);
    for (const TensorInfo & t : f.tensors) {
        put_bytes(out, t.data.data(), t.data.size());
        out.resize(static_cast<size_t>(padded(out.size())), 0);
    }
    return out;
}

// One roll of 100 weights the kinds of change: 45 value, 25 shape, 6 type, 6 tensor entry, 8 key
// entry, 5 offset, 5 header count. When a list is empty its share falls to the next branch that
// can act, so a roll of 10 without keys changes a shape, and an empty file still gets a header
// count.
void mutate(File & f, std::mt19937_64 & random, const std::vector<std::string> & fixed) {
    const auto is_fixed = [&](const KeyValue & kv) {
        return std::find(fixed.begin(), fixed.end(), kv.key) != fixed.end();
    };
    const unsigned choice = static_cast<unsigned>(random() % 100);
    if (choice < 45 && !f.kvs.empty()) {
        KeyValue & kv = f.kvs[random() % f.kvs.size()];
        // Drawing a fixed key spends the call without a change.
        if (!is_fixed(kv)) {
            mutate_value(random, kv.value);
        }
    } else if (choice < 70 && !f.tensors.empty()) {
        mutate_shape(random, f.tensors[random() % f.tensors.size()]);
    } else if (choice < 76 && !f.tensors.empty()) {
        static const uint32_t types[] = {GGML_TYPE_F32,  GGML_TYPE_F16, GGML_TYPE_Q8_0,  GGML_TYPE_Q4_0,
                                         GGML_TYPE_BF16, GGML_TYPE_I32, GGML_TYPE_COUNT, 0xFFFFFFFF};
        TensorInfo & t = f.tensors[random() % f.tensors.size()];
        // The last two types are outside the enum, and block types may not divide the first
        // dimension; either way no size exists and the data becomes empty.
        t.type = types[random() % std::size(types)];
        t.data.resize(static_cast<size_t>(std::min(tensor_bytes(t.type, t.ne).value_or(0), max_tensor_bytes)),
                      0);
    } else if (choice < 82 && !f.tensors.empty()) {
        // Drop a tensor, duplicate one, or give one another's name.
        const size_t at = random() % f.tensors.size();
        switch (random() % 3) {
        case 0:
            f.tensors.erase(f.tensors.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 1:
            // The copy carries its own bytes and gets its own offset, so only the name collides.
            f.tensors.push_back(f.tensors[at]);
            break;
        default:
            f.tensors[at].name = f.tensors[random() % f.tensors.size()].name;
            break;
        }
    } else if (choice < 90 && !f.kvs.empty()) {
        const size_t at = random() % f.kvs.size();
        // A fixed key is neither dropped nor duplicated, so it stays present exactly as parsed.
        if (is_fixed(f.kvs[at])) {
            return;
        }
        if (random() % 2 == 0) {
            f.kvs.erase(f.kvs.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            f.kvs.push_back(f.kvs[at]);
        }
    } else if (choice < 95 && !f.tensors.empty()) {
        // Multiplying by 32 keeps the offset aligned even when it wraps, since 32 divides 2^64; it
        // is wrong in place, not in alignment.
        f.tensors[random() % f.tensors.size()].bad_offset = interesting(random, 0, 8) * alignment;
    } else if (random() % 2 == 0) {
        // Starts from the true count, so near misses are common: 10 tensors may be announced as 9,
        // 11, 5 or 20.
        f.written_tensor_count = interesting(random, f.tensors.size(), 8);
    } else {
        f.written_kv_count = interesting(random, f.kvs.size(), 8);
    }
}

} // namespace gguf_fuzz
