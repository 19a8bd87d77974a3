/*
 * Walks the header of a version 3 GGUF file and either reports its architecture or replays its
 * keys and tensors into a GgufBuilder. Both entry points share walk, which runs the same checks
 * with a null builder and then copies nothing. A Cursor moves through counts, keys and tensor
 * infos in file order, so each field must be consumed even when its value is not wanted. Tensor
 * data is not read here: each tensor gets a source that reads its own range when called. Keys
 * reach the builder as they are read, so a failure can leave it partly filled.
 */
#include "model_convert/gguf_copy.h"

#include "model_convert/file_range.h"
#include "model_convert/gguf_encode.h"
#include "model_convert/little_endian.h"

#include <fmt/format.h>

namespace sonvera::model_convert {
namespace {

using CopyError = std::unexpected<std::string>;

// The order is the format's own numbering, compared directly with numbers from the file: u8 is 0,
// text is 8, f64 is 12. Inserting or moving a name would misread every later type.
enum ValueType : uint32_t { u8, i8, u16, i16, u32, i32, f32, boolean, text, array, u64, i64, f64 };

// Upper limit for declared counts, checked before they drive a loop or a reservation.
constexpr uint64_t max_count = 1ull << 28;

// Reads a model file's header field by field, each read checked against the file's end.
class Cursor {
public:
    explicit Cursor(FileRange file) : file_(std::move(file)) {}

    uint64_t at() const { return at_; }
    // Reads one little-endian value at the cursor. The position moves only after a successful
    // read.
    template <typename T> std::expected<T, std::string> scalar() {
        std::byte raw[sizeof(T)];
        if (auto ok = file_.read(at_, raw); !ok)
            return CopyError(ok.error());
        at_ += sizeof(T);
        return load_le<T>(raw);
    }
    std::expected<std::string, std::string> string() {
        auto n = scalar<uint64_t>();
        if (!n)
            return CopyError(n.error());
        // Compares with the bytes left instead of adding to the position, which could wrap. At
        // position 100 of a 150-byte file, a length of 2^64 - 1 would add up to 99 and seem to
        // fit; against the 50 bytes left it is refused before the string is allocated.
        if (*n > file_.size() - at_)
            return CopyError(fmt::format("{}: a text reaches past the end", file_.label()));
        std::string s(static_cast<size_t>(*n), '\0');
        if (auto ok = file_.read(at_, std::as_writable_bytes(std::span(s))); !ok)
            return CopyError(ok.error());
        at_ += *n;
        return s;
    }
    const FileRange & file() const { return file_; }

private:
    FileRange file_;
    uint64_t at_ = 0;
};

// Reserves room for all n values at once, so the caller has to limit n first, as copy_value does.
template <typename T, typename Out>
std::expected<std::vector<Out>, std::string> read_array(Cursor & c, uint64_t n) {
    std::vector<Out> out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto v = c.scalar<T>();
        if (!v)
            return CopyError(v.error());
        out.push_back(static_cast<Out>(*v));
    }
    return out;
}

// One key's value, set on the builder; the architecture is only remembered.
std::expected<void, std::string> copy_value(Cursor & c, const std::string & key, uint32_t type,
                                            GgufBuilder * w, std::string * architecture) {
    // Used for scalar types and array elements alike. An unknown type has to end the walk, because
    // its length is unknown here and the next key could not be found.
    auto refuse = [&] {
        return CopyError(
            fmt::format("{}: key {} has a type ({}) our files do not use", c.file().label(), key, type));
    };
    switch (type) {
    case u32: {
        auto v = c.scalar<uint32_t>();
        if (!v)
            return CopyError(v.error());
        if (w)
            w->u32(key, *v);
        return {};
    }
    case i32: {
        auto v = c.scalar<int32_t>();
        if (!v)
            return CopyError(v.error());
        if (w)
            w->i32(key, *v);
        return {};
    }
    case f32: {
        auto v = c.scalar<float>();
        if (!v)
            return CopyError(v.error());
        if (w)
            w->f32(key, *v);
        return {};
    }
    case boolean: {
        // Stored as one byte; any value but 0 counts as true.
        auto v = c.scalar<uint8_t>();
        if (!v)
            return CopyError(v.error());
        if (w)
            w->boolean(key, *v != 0);
        return {};
    }
    case text: {
        auto v = c.string();
        if (!v)
            return CopyError(v.error());
        // Kept away from the builder, so the copy does not overwrite the architecture its caller
        // chose. Only a text value is caught here; under another type the key is handled like any
        // other and walk then finds no architecture.
        if (key == "general.architecture")
            *architecture = *v;
        else if (w)
            w->string(key, *v);
        return {};
    }
    case array: {
        auto element = c.scalar<uint32_t>();
        // Passes a failed element read on as n's error, so the single check below covers both
        // reads. The same pattern recurs in walk.
        auto n =
            element ? c.scalar<uint64_t>() : std::expected<uint64_t, std::string>(CopyError(element.error()));
        if (!n)
            return CopyError(n.error());
        // Each element takes at least one byte, so a count above the file's size cannot be true. A
        // 1000-byte file that declares 5000 values is refused before anything is reserved.
        if (*n > max_count || *n > c.file().size())
            return CopyError(fmt::format("{}: key {} declares {} values", c.file().label(), key, *n));
        if (*element == text) {
            std::vector<std::string> values;
            for (uint64_t i = 0; i < *n; ++i) {
                auto v = c.string();
                if (!v)
                    return CopyError(v.error());
                values.push_back(std::move(*v));
            }
            if (w)
                w->string_array(key, std::move(values));
            return {};
        }
        if (*element == i32) {
            auto values = read_array<int32_t, int32_t>(c, *n);
            if (!values)
                return CopyError(values.error());
            if (w)
                w->i32_array(key, std::move(*values));
            return {};
        }
        if (*element == u32) {
            auto values = read_array<uint32_t, uint32_t>(c, *n);
            if (!values)
                return CopyError(values.error());
            if (w)
                w->u32_array(key, std::move(*values));
            return {};
        }
        if (*element == f32) {
            auto values = read_array<float, float>(c, *n);
            if (!values)
                return CopyError(values.error());
            if (w)
                w->f32_array(key, std::move(*values));
            return {};
        }
        return refuse();
    }
    default:
        return refuse();
    }
}

// Finds the type by converting each candidate with ggml_type_of, so ggml's numbers are not
// repeated here. walk adds the file and tensor name to the error.
std::expected<StoredType, std::string> stored_type_of(uint32_t ggml_type) {
    for (StoredType t : {StoredType::F32, StoredType::F16, StoredType::BF16, StoredType::Q8_0,
                         StoredType::Q6_K, StoredType::Q5_K, StoredType::Q4_K})
        if (static_cast<uint32_t>(ggml_type_of(t)) == ggml_type)
            return t;
    return CopyError(fmt::format("tensor type {} is not one our files store", ggml_type));
}

// Reads the header; with a builder, copies keys and tensors into it.
std::expected<std::string, std::string> walk(const std::filesystem::path & path, GgufBuilder * w) {
    auto file = FileRange::open(path);
    if (!file)
        return CopyError(file.error());
    Cursor c(*file);
    auto magic = c.scalar<uint32_t>();
    auto version = magic ? c.scalar<uint32_t>() : std::expected<uint32_t, std::string>(CopyError(magic.error()));
    // version is tested first: it also carries a failed magic read, so magic is not dereferenced
    // without a value.
    if (!version || *magic != 0x46554747 || *version != 3)
        return CopyError(fmt::format("{}: not a version 3 model file", path.string()));
    auto n_tensors = c.scalar<uint64_t>();
    auto n_kv = n_tensors ? c.scalar<uint64_t>() : n_tensors;
    if (!n_kv)
        return CopyError(n_kv.error());
    if (*n_tensors > max_count || *n_kv > max_count)
        return CopyError(fmt::format("{}: impossible counts", path.string()));
    std::string architecture;
    // Applies when the file has no alignment key.
    uint64_t alignment = gguf_alignment;
    for (uint64_t i = 0; i < *n_kv; ++i) {
        auto key = c.string();
        auto type = key ? c.scalar<uint32_t>() : std::expected<uint32_t, std::string>(CopyError(key.error()));
        if (!type)
            return CopyError(type.error());
        if (*key == "general.alignment" && *type == u32) {
            auto v = c.scalar<uint32_t>();
            // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47
            // is 32 and is refused. Zero would pass that test and then divide by zero below, so it
            // is checked on its own.
            if (!v || *v == 0 || (*v & (*v - 1)))
                return CopyError(fmt::format("{}: bad alignment", path.string()));
            alignment = *v;
            if (w)
                w->u32(*key, *v);
            continue;
        }
        if (auto ok = copy_value(c, *key, *type, w, &architecture); !ok)
            return CopyError(ok.error());
    }
    if (architecture.empty())
        return CopyError(fmt::format("{}: no general.architecture", path.string()));
    // Tensor infos are gathered first because the data section starts after the last of them, and
    // no offset can be checked before that point is known.
    struct Info {
        std::string name;
        std::vector<int64_t> shape;
        StoredType stored;
        uint64_t offset, bytes;
    };
    std::vector<Info> infos;
    for (uint64_t i = 0; i < *n_tensors; ++i) {
        auto name = c.string();
        auto dims = name ? c.scalar<uint32_t>() : std::expected<uint32_t, std::string>(CopyError(name.error()));
        if (!dims)
            return CopyError(dims.error());
        if (*dims < 1 || *dims > 4)
            return CopyError(fmt::format("{}: tensor {} has {} dimensions", path.string(), *name, *dims));
        std::vector<int64_t> ne;
        for (uint32_t d = 0; d < *dims; ++d) {
            auto n = c.scalar<int64_t>();
            if (!n)
                return CopyError(n.error());
            if (*n < 1 || *n > (int64_t{1} << 40))
                return CopyError(fmt::format("{}: tensor {} has an impossible size", path.string(), *name));
            ne.push_back(*n);
        }
        auto type = c.scalar<uint32_t>();
        auto offset = type ? c.scalar<uint64_t>() : std::expected<uint64_t, std::string>(CopyError(type.error()));
        if (!offset)
            return CopyError(offset.error());
        auto stored = stored_type_of(*type);
        if (!stored)
            return CopyError(fmt::format("{}: tensor {}: {}", path.string(), *name, stored.error()));
        // Every dimension but the innermost counts rows. For F16 with ne = {512, 80}, a row takes
        // 1024 bytes and the tensor 81920.
        uint64_t rows = 1;
        for (size_t d = 1; d < ne.size(); ++d)
            rows *= static_cast<uint64_t>(ne[d]);
        const uint64_t bytes = ggml_row_size(ggml_type_of(*stored), ne[0]) * rows;
        // The file lists sizes innermost first and the builder takes them outermost first, so
        // {512, 80} becomes {80, 512}.
        infos.push_back(
            {std::move(*name), std::vector<int64_t>(ne.rbegin(), ne.rend()), *stored, *offset, bytes});
    }
    // Rounds the end of the infos up to the alignment, and tensor offsets count from there. With
    // an alignment of 32, position 1000 gives 1031 / 32 * 32 = 1024.
    const uint64_t data = (c.at() + alignment - 1) / alignment * alignment;
    for (auto & t : infos) {
        // Each test keeps the next subtraction from going below zero, so the order matters. In a
        // 5000-byte file with data at 1024, offset 3900 leaves 76 bytes, and a tensor of 100 is
        // refused. This runs without a builder too.
        if (data > file->size() || t.offset > file->size() - data || t.bytes > file->size() - data - t.offset)
            return CopyError(fmt::format("{}: tensor {} reaches past the file's end", path.string(), t.name));
        if (!w)
            continue;
        auto range = file->sub(data + t.offset, t.bytes);
        if (!range)
            return CopyError(range.error());
        // Captures its own copy of the range, since the locals of walk are gone when the builder
        // calls it.
        auto source = [range = *range]() -> std::expected<std::vector<uint8_t>, std::string> {
            std::vector<uint8_t> out(static_cast<size_t>(range.size()));
            if (auto ok = range.read(0, std::as_writable_bytes(std::span(out))); !ok)
                return CopyError(ok.error());
            return out;
        };
        if (auto ok = w->tensor_raw(t.name, t.shape, t.stored, std::move(source)); !ok)
            return CopyError(ok.error());
    }
    return architecture;
}

} // namespace

// Checks the whole header before answering, so a file with a damaged tensor table gives an error
// even if its architecture key was readable.
std::expected<std::string, std::string> gguf_architecture(const std::filesystem::path & path) {
    return walk(path, nullptr);
}

// The architecture that walk returns is dropped, so setting that key on the builder is left to the
// caller. After an error the builder may hold some of the file's keys and tensors and should not
// be written.
std::expected<void, std::string> copy_gguf_into(const std::filesystem::path & path, GgufBuilder & builder) {
    auto ok = walk(path, &builder);
    if (!ok)
        return CopyError(ok.error());
    return {};
}

} // namespace sonvera::model_convert
