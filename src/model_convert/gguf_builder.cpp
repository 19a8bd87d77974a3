/*
 * Collects metadata entries and tensor declarations in a private State, then turns them into one
 * GGUF file. The setters and tensor calls only record: names, shapes and block fit are checked at
 * declaration, while a NUL byte in a metadata text is remembered and reported by write. write
 * opens the partial file, header_bytes lets ggml lay out the keys and tensor infos, and write_file
 * then calls the sources in declaration order. That order and the padding after each tensor must
 * agree with the offsets ggml put in the header, because nothing goes back to correct them.
 */
#include "model_convert/gguf_builder.h"

#include "model_convert/gguf_encode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <ggml.h>
#include <gguf.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace sonvera::model_convert {
namespace {

using Value = std::variant<std::uint32_t, std::int32_t, float, bool, std::string, std::vector<std::uint32_t>,
                           std::vector<std::int32_t>, std::vector<float>, std::vector<std::string>>;

struct Entry {
    std::string key;
    Value value;
};

// A declared tensor, its shape outermost dimension first. The source is not called before
// write_file reaches the tensor, so whatever it captures has to live until then.
struct PlannedTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    StoredType stored;
    TensorSource source;
};

// Also the length of the ne array in header_bytes, which relies on tensor_as having refused longer
// shapes.
constexpr std::size_t max_dims = 4;

// These deleters let every early return release its handle. FileClose drops fclose's result, so
// write closes the file itself when the result matters.
struct GgufFree {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct GgmlFree {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
struct FileClose {
    void operator()(std::FILE * file) const { std::fclose(file); }
};

// Picks the ggml setter from the type held in the variant, so that type alone decides the type
// written to the file. The last branch takes whatever the others leave, which is the list of
// texts; a new alternative in Value needs its own branch before it.
void set_value(gguf_context * ctx, const Entry & entry) {
    const char * key = entry.key.c_str();
    std::visit(
        [&](const auto & v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::uint32_t>) {
                gguf_set_val_u32(ctx, key, v);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                gguf_set_val_i32(ctx, key, v);
            } else if constexpr (std::is_same_v<T, float>) {
                gguf_set_val_f32(ctx, key, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                gguf_set_val_bool(ctx, key, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                gguf_set_val_str(ctx, key, v.c_str());
            } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
                gguf_set_arr_data(ctx, key, GGUF_TYPE_UINT32, v.data(), v.size());
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                gguf_set_arr_data(ctx, key, GGUF_TYPE_INT32, v.data(), v.size());
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                gguf_set_arr_data(ctx, key, GGUF_TYPE_FLOAT32, v.data(), v.size());
            } else {
                // Holds only pointers into the entry's strings, which must stay unchanged until
                // the call below returns.
                std::vector<const char *> texts;
                texts.reserve(v.size());
                for (const auto & s : v) {
                    texts.push_back(s.c_str());
                }
                gguf_set_arr_str(ctx, key, texts.data(), texts.size());
            }
        },
        entry.value);
}

// ggml's writer keeps texts as C strings, so a text with a NUL byte would be cut short.
bool has_nul(const Value & value) {
    if (const auto * s = std::get_if<std::string>(&value)) {
        return s->find('\0') != std::string::npos;
    }
    if (const auto * list = std::get_if<std::vector<std::string>>(&value)) {
        for (const auto & s : *list) {
            if (s.find('\0') != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// An empty write succeeds without touching the file, which covers a tensor that needs no padding
// and an empty buffer whose data pointer may be null.
std::expected<void, std::string> write_all(std::FILE * file, const void * data, std::size_t size,
                                           const std::filesystem::path & path) {
    if (size != 0 && std::fwrite(data, 1, size, file) != size) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    }
    return {};
}

} // namespace

// Everything recorded before write. Both lists are vectors searched linearly, because their order
// is the order in the file.
struct GgufBuilder::State {
    FileType file_type;
    std::vector<Entry> entries;
    std::vector<PlannedTensor> tensors;
    // Setters return nothing, so the first bad metadata value is kept here until write can report
    // it. Replacing that value with a good one later does not clear the message.
    std::string first_error;

    // The NUL check has to come before the value is moved into its entry. A repeated key keeps its
    // first position and takes the new value, which may be of another type.
    void set(std::string_view key, Value value) {
        if (has_nul(value) && first_error.empty()) {
            first_error = fmt::format("metadata {} holds a NUL byte", key);
        }
        for (auto & entry : entries) {
            if (entry.key == key) {
                entry.value = std::move(value);
                return;
            }
        }
        entries.push_back({std::string(key), std::move(value)});
    }
};

GgufBuilder::GgufBuilder(FileType file_type) : state_(std::make_unique<State>()) {
    state_->file_type = file_type;
}
// The moves and the destructor are defined here because State is incomplete in the header and
// unique_ptr needs the full type to delete it. A moved-from builder has a null state_, so it may
// only be assigned to or destroyed.
GgufBuilder::GgufBuilder(GgufBuilder &&) noexcept = default;
GgufBuilder & GgufBuilder::operator=(GgufBuilder &&) noexcept = default;
GgufBuilder::~GgufBuilder() = default;

FileType GgufBuilder::file_type() const {
    return state_->file_type;
}

void GgufBuilder::u32(std::string_view key, std::uint32_t value) {
    state_->set(key, value);
}
void GgufBuilder::i32(std::string_view key, std::int32_t value) {
    state_->set(key, value);
}
void GgufBuilder::f32(std::string_view key, float value) {
    state_->set(key, value);
}
void GgufBuilder::string(std::string_view key, std::string_view value) {
    state_->set(key, std::string(value));
}
void GgufBuilder::boolean(std::string_view key, bool value) {
    state_->set(key, value);
}
void GgufBuilder::u32_array(std::string_view key, std::vector<std::uint32_t> values) {
    state_->set(key, std::move(values));
}
void GgufBuilder::i32_array(std::string_view key, std::vector<std::int32_t> values) {
    state_->set(key, std::move(values));
}
void GgufBuilder::f32_array(std::string_view key, std::vector<float> values) {
    state_->set(key, std::move(values));
}
void GgufBuilder::string_array(std::string_view key, std::vector<std::string> values) {
    state_->set(key, std::move(values));
}

// Goes through the ordinary setters, so a second call replaces the earlier lists. A list that is
// not given leaves its key as it was.
void GgufBuilder::tokens(std::vector<std::string> pieces, std::optional<std::vector<std::int32_t>> types,
                         std::optional<std::vector<float>> scores, std::string_view model) {
    string("tokenizer.ggml.model", model);
    string_array("tokenizer.ggml.tokens", std::move(pieces));
    if (types) {
        i32_array("tokenizer.ggml.token_type", std::move(*types));
    }
    if (scores) {
        f32_array("tokenizer.ggml.scores", std::move(*scores));
    }
}

std::expected<void, std::string> GgufBuilder::tensor(std::string_view name, std::vector<std::int64_t> shape,
                                                     TensorKind kind, TensorSource source) {
    // Read before the call below, whose arguments are evaluated in no fixed order and may empty
    // shape first. A matrix of shape {512, 288} in a Q4_K_M file has rows of 288, which split into
    // blocks of 32 but not 256, so it is stored as Q5_0 unless its name is kept at six bits.
    const std::int64_t row = shape.empty() ? 1 : shape.back();
    return tensor_as(name, std::move(shape), storage_type(state_->file_type, kind, name, row),
                     std::move(source));
}

std::expected<void, std::string> GgufBuilder::tensor_as(std::string_view name,
                                                        std::vector<std::int64_t> shape, StoredType stored,
                                                        TensorSource source) {
    // The limit counts the terminating NUL of ggml's fixed name buffer, so a name of exactly
    // GGML_MAX_NAME bytes is already too long.
    if (name.empty() || name.size() >= GGML_MAX_NAME) {
        return std::unexpected(
            fmt::format("tensor name {:?} is empty or longer than {} bytes", name, GGML_MAX_NAME - 1));
    }
    for (const auto & t : state_->tensors) {
        if (t.name == name) {
            return std::unexpected(fmt::format("tensor {} written twice", name));
        }
    }
    if (shape.size() > max_dims) {
        return std::unexpected(
            fmt::format("tensor {} has {} dimensions, more than {}", name, shape.size(), max_dims));
    }
    std::uint64_t count = 1;
    for (std::int64_t dim : shape) {
        // Dividing the limit by the running count keeps the product at or below 2^40 without ever
        // overflowing. The shape {2^20, 2^20} just passes; one more dimension of 2 is refused,
        // since 2 is greater than 2^40 / 2^40 = 1.
        if (dim < 1 || static_cast<std::uint64_t>(dim) > (std::uint64_t{1} << 40) / count) {
            return std::unexpected(fmt::format("tensor {} has an impossible shape", name));
        }
        count *= static_cast<std::uint64_t>(dim);
    }
    const std::int64_t row = shape.empty() ? 1 : shape.back();
    // Matters mostly for callers that name the type themselves, since storage_type already falls
    // back to a type the row splits into. An empty shape counts as a row of one value.
    if (row % block_length(stored) != 0) {
        return std::unexpected(fmt::format("tensor {}: rows of {} values do not split into {} blocks", name,
                                           row, stored_type_name(stored)));
    }
    state_->tensors.push_back({std::string(name), std::move(shape), stored, std::move(source)});
    return {};
}

std::size_t GgufBuilder::tensor_count() const {
    return state_->tensors.size();
}

bool GgufBuilder::has_key(std::string_view key) const {
    for (const auto & entry : state_->entries) {
        if (entry.key == key) {
            return true;
        }
    }
    return false;
}

namespace {

// Builds the complete header in memory. ggml computes each tensor's offset from the types and
// sizes added here, so no tensor data is needed yet.
std::expected<std::vector<std::uint8_t>, std::string>
header_bytes(const std::vector<Entry> & entries, const std::vector<PlannedTensor> & tensors) {
    std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
    for (const auto & entry : entries) {
        set_value(gguf.get(), entry);
    }
    // The last argument is no_alloc: the context holds tensor descriptions only, which is why its
    // size depends on the number of tensors and not on their data.
    ggml_init_params params{ggml_tensor_overhead() * (tensors.size() + 1), nullptr, true};
    std::unique_ptr<ggml_context, GgmlFree> ggml(ggml_init(params));
    if (!ggml) {
        return std::unexpected("cannot set up the tensor table");
    }
    for (const auto & t : tensors) {
        // ggml lists sizes innermost first.
        std::int64_t ne[max_dims] = {1, 1, 1, 1};
        // A shape of {80, 512} becomes ne = {512, 80, 1, 1}; unused dimensions stay 1.
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            ne[i] = t.shape[t.shape.size() - 1 - i];
        }
        // A scalar has an empty shape but is declared as one dimension of length 1.
        const int n_dims = t.shape.empty() ? 1 : static_cast<int>(t.shape.size());
        ggml_tensor * tensor = ggml_new_tensor(ggml.get(), ggml_type_of(t.stored), n_dims, ne);
        ggml_set_name(tensor, t.name.c_str());
        // Offsets are assigned in the order of these calls, the same order in which write_file
        // writes the data.
        gguf_add_tensor(gguf.get(), tensor);
    }
    // The size includes the padding after the tensor infos, so the first tensor's data can follow
    // these bytes directly.
    std::vector<std::uint8_t> bytes(gguf_get_meta_size(gguf.get()));
    gguf_get_meta_data(gguf.get(), bytes.data());
    return bytes;
}

std::expected<void, std::string> write_file(std::FILE * file, const std::filesystem::path & path,
                                            const std::vector<Entry> & entries,
                                            const std::vector<PlannedTensor> & tensors,
                                            const WriteProgress & progress,
                                            const std::function<bool()> & cancelled) {
    auto header = header_bytes(entries, tensors);
    if (!header) {
        return std::unexpected(header.error());
    }
    if (auto ok = write_all(file, header->data(), header->size(), path); !ok) {
        return ok;
    }
    static constexpr std::uint8_t zeros[gguf_alignment] = {};
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // Asked only between tensors, so a source or an encoding already under way runs to its end
        // first.
        if (cancelled && cancelled()) {
            return std::unexpected("cancelled");
        }
        const auto & t = tensors[i];
        auto values = t.source();
        if (!values) {
            return std::unexpected(fmt::format("tensor {}: {}", t.name, values.error()));
        }
        // Cannot overflow, because tensor_as limited the product to 2^40. The comparison has to
        // come before any data is written: a wrong length would shift every later tensor away from
        // its offset.
        std::uint64_t count = 1;
        for (std::int64_t dim : t.shape) {
            count *= static_cast<std::uint64_t>(dim);
        }
        if (values->size() != count) {
            return std::unexpected(
                fmt::format("tensor {}: {} values given for {} elements", t.name, values->size(), count));
        }
        const std::int64_t row = t.shape.empty() ? 1 : t.shape.back();
        // F32 data goes out as it is; other types are encoded into a buffer of their own size.
        std::vector<std::uint8_t> encoded;
        std::span<const std::byte> data = std::as_bytes(std::span(*values));
        if (t.stored != StoredType::F32) {
            encoded = encode(*values, row, t.stored);
            // The floats are released before the write, so only the encoded copy is held during
            // it. data still points at the old values here and must be redirected on the next step
            // before it is used.
            values->clear();
            values->shrink_to_fit();
            data = std::as_bytes(std::span(encoded));
        }
        if (auto ok = write_all(file, data.data(), data.size(), path); !ok) {
            return ok;
        }
        // The outer remainder turns a full block of padding into none. With an alignment of 32,
        // 100 bytes are followed by 28 zeros and 64 bytes by 0. The last tensor is padded too.
        if (auto ok = write_all(file, zeros, (gguf_alignment - data.size() % gguf_alignment) % gguf_alignment,
                                path);
            !ok) {
            return ok;
        }
        if (progress) {
            progress(i + 1, tensors.size());
        }
    }
    // Flushes the stdio buffer and then asks the system to store the data, so that the rename in
    // write does not give the final name to contents still waiting to be written.
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    }
    return {};
}

} // namespace

std::expected<void, std::string> GgufBuilder::write(const std::filesystem::path & output,
                                                    const WriteProgress & progress,
                                                    const std::function<bool()> & cancelled) {
    if (!state_->first_error.empty()) {
        return std::unexpected(state_->first_error);
    }
    // The suffix is appended to the whole name, which keeps the partial file in the output's
    // directory, where a rename can replace the output in one step.
    std::filesystem::path partial = output;
    partial += ".partial";
    std::expected<void, std::string> result;
    {
        std::unique_ptr<std::FILE, FileClose> file(std::fopen(partial.c_str(), "wbe"));
        if (!file) {
            return std::unexpected(
                fmt::format("cannot create {}: {}", partial.string(), std::strerror(errno)));
        }
        result = write_file(file.get(), partial, state_->entries, state_->tensors, progress, cancelled);
        // release comes first so that the deleter does not close the file a second time. On a
        // failed result the deleter closes it at the end of this block, before the file is
        // removed.
        if (result && std::fclose(file.release()) != 0) {
            result =
                std::unexpected(fmt::format("cannot write {}: {}", partial.string(), std::strerror(errno)));
        }
    }
    std::error_code ec;
    if (result) {
        std::filesystem::rename(partial, output, ec);
        if (ec) {
            result = std::unexpected(
                fmt::format("cannot rename {} to {}: {}", partial.string(), output.string(), ec.message()));
        }
    }
    // Covers a failed write, close or rename and a cancellation. The error code from the removal
    // is ignored, so the caller gets the first cause.
    if (!result) {
        std::filesystem::remove(partial, ec);
    }
    return result;
}

// Never answers conv, since a kernel's shape alone does not tell it from a matrix; callers have to
// name that kind themselves. {512} gives vector, {80, 512} and {3, 80, 512} give matrix.
TensorKind default_kind(const std::vector<std::int64_t> & shape) {
    return shape.size() < 2 ? TensorKind::vector : TensorKind::matrix;
}

} // namespace sonvera::model_convert
