// The older single-file Silero format: a fixed header and geometry, then named tensor records. The file
// is untrusted: every field is checked against the file's size before anything is read or allocated.

#include "arch/silero_vad/model.h"

#include "core/log.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace murmex::silero_vad {

namespace {

// One expected tensor. dims are in the file's order, with zeros in the places beyond n_dims, and
// gguf_name is the name under which the tensor is later bound.
struct Entry {
    const char * file_name;
    int n_dims;
    std::array<int64_t, 3> dims;
    const char * gguf_name;
};

// The index in this table also indexes the located records in load_bin, so both walk it in the
// same order.
constexpr std::array<Entry, 15> tensor_table = {{
    {"_model.encoder.0.reparam_conv.weight", 3, {3, 129, 128}, "enc.0.conv.weight"},
    {"_model.encoder.0.reparam_conv.bias", 1, {128, 0, 0}, "enc.0.conv.bias"},
    {"_model.encoder.1.reparam_conv.weight", 3, {3, 128, 64}, "enc.1.conv.weight"},
    {"_model.encoder.1.reparam_conv.bias", 1, {64, 0, 0}, "enc.1.conv.bias"},
    {"_model.encoder.2.reparam_conv.weight", 3, {3, 64, 64}, "enc.2.conv.weight"},
    {"_model.encoder.2.reparam_conv.bias", 1, {64, 0, 0}, "enc.2.conv.bias"},
    {"_model.encoder.3.reparam_conv.weight", 3, {3, 64, 128}, "enc.3.conv.weight"},
    {"_model.encoder.3.reparam_conv.bias", 1, {128, 0, 0}, "enc.3.conv.bias"},
    {"_model.decoder.rnn.weight_ih", 2, {128, 512, 0}, "lstm.weight_ih"},
    {"_model.decoder.rnn.weight_hh", 2, {128, 512, 0}, "lstm.weight_hh"},
    {"_model.decoder.rnn.bias_ih", 1, {512, 0, 0}, "lstm.bias_ih"},
    {"_model.decoder.rnn.bias_hh", 1, {512, 0, 0}, "lstm.bias_hh"},
    {"_model.decoder.decoder.2.weight", 1, {128, 0, 0}, "head.weight"},
    {"_model.decoder.decoder.2.bias", 0, {0, 0, 0}, "head.bias"},
    {"_model.stft.forward_basis_buffer", 3, {256, 1, 258}, "frontend.stft_basis"},
}};

// These values are only compared with the file and never used as sizes; the geometry the model
// runs with is set in fixed_geometry.
constexpr std::array<uint32_t, 19> expected_geometry = {512, 64, 4,  129, 128, 3,   128, 64,  3, 64,
                                                        64,  3,  64, 128, 3,   128, 128, 128, 1};
constexpr uint32_t header_magic = 0x67676d6c;
// 4 bytes of magic, 4 of name length, 10 of name, 12 of version and 19 * 4 of geometry make 106.
constexpr size_t header_size = 106;

struct FileCloser {
    void operator()(std::FILE * f) const { std::fclose(f); }
};

// Reads inside [0, size) only; any read past the end or failing fails the whole file.
struct Reader {
    // pos never exceeds size, so size - pos cannot wrap. Every method keeps this by moving pos
    // only after its checks and the file operation succeed.
    std::FILE * file = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;

    bool bytes(void * out, uint64_t n) {
        // Compares n with what is left instead of testing pos + n, which could overflow for a huge
        // n.
        if (n > size - pos || std::fread(out, 1, n, file) != n) {
            return false;
        }
        pos += n;
        return true;
    }
    bool u32(uint32_t & out) {
        uint8_t b[4];
        if (!bytes(b, 4)) {
            return false;
        }
        // Puts the value together from little-endian bytes, whatever the host's order: 00 02 00 00
        // reads as 512.
        out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
              (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }
    bool skip(uint64_t n) {
        // The cast to long loses nothing: the target is at most size, which came from ftell as a
        // long.
        if (n > size - pos || std::fseek(file, static_cast<long>(pos + n), SEEK_SET) != 0) {
            return false;
        }
        pos += n;
        return true;
    }
    bool seek(uint64_t at) {
        if (at > size || std::fseek(file, static_cast<long>(at), SEEK_SET) != 0) {
            return false;
        }
        pos = at;
        return true;
    }
};

// Where a tensor's data starts and how it is stored: type 0 is 32-bit float, type 1 is half
// precision.
struct Located {
    bool seen = false;
    uint64_t offset = 0;
    uint32_t type = 0;
};

// Reads the fields in file order and stops at the first mismatch. On success the reader stands at
// the first tensor record and major tells the two accepted formats apart.
bool read_header(Reader & r, uint32_t & major) {
    uint32_t magic = 0;
    uint32_t name_length = 0;
    char name[10];
    if (!r.u32(magic) || magic != header_magic || !r.u32(name_length) || name_length != 10 ||
        !r.bytes(name, 10) || std::memcmp(name, "silero-16k", 10) != 0) {
        return false;
    }
    uint32_t minor = 0;
    uint32_t patch = 0;
    // Only 5.1.2 and 6.2.0 pass; the major number fixes which minor and patch are expected.
    if (!r.u32(major) || (major != 5 && major != 6) || !r.u32(minor) || minor != (major == 5 ? 1u : 2u) ||
        !r.u32(patch) || patch != (major == 5 ? 2u : 0u)) {
        return false;
    }
    for (const uint32_t expected : expected_geometry) {
        uint32_t value = 0;
        if (!r.u32(value) || value != expected) {
            return false;
        }
    }
    return r.pos == header_size;
}

// Checks one record and notes where its data lies without reading it, leaving the reader at the
// next record. An unknown name, a repeated tensor or a shape other than the table's fails the
// file.
bool read_record(Reader & r, std::array<Located, tensor_table.size()> & found) {
    uint32_t n_dims = 0;
    uint32_t name_length = 0;
    uint32_t type = 0;
    // These limits come before the arrays they protect are filled: three dims and 128 name bytes.
    if (!r.u32(n_dims) || n_dims > 3 || !r.u32(name_length) || name_length < 1 || name_length > 128 ||
        !r.u32(type) || type > 1) {
        return false;
    }
    uint32_t dims[3] = {};
    for (uint32_t i = 0; i < n_dims; ++i) {
        if (!r.u32(dims[i])) {
            return false;
        }
    }
    char name[128];
    if (!r.bytes(name, name_length)) {
        return false;
    }
    for (size_t e = 0; e < tensor_table.size(); ++e) {
        const Entry & entry = tensor_table[e];
        // The name in the file has no terminator, so lengths are compared first and then exactly
        // that many bytes.
        if (std::strlen(entry.file_name) != name_length ||
            std::memcmp(entry.file_name, name, name_length) != 0) {
            continue;
        }
        if (found[e].seen || static_cast<int>(n_dims) != entry.n_dims) {
            return false;
        }
        // Each factor was just matched to the table, so the product cannot overflow. A record
        // without dims keeps the count 1, which is the scalar head bias.
        uint64_t count = 1;
        for (uint32_t i = 0; i < n_dims; ++i) {
            if (dims[i] != entry.dims[i]) {
                return false;
            }
            count *= dims[i];
        }
        found[e] = {true, r.pos, type};
        // Skipping also proves that the data lies inside the file. The STFT basis has 256 * 1 *
        // 258 = 66048 values, so 264192 bytes as floats or 132096 as halves.
        return r.skip(count * (type == 0 ? 4 : 2));
    }
    return false;
}

// Gives 1 for a scalar entry, the same count that read_record skipped.
int64_t element_count(const Entry & entry) {
    int64_t count = 1;
    for (int i = 0; i < entry.n_dims; ++i) {
        count *= entry.dims[static_cast<size_t>(i)];
    }
    return count;
}

// Returns the values as 32-bit floats in either storage type. out is resized on every call, so one
// vector can serve all tensors in turn.
bool read_values(Reader & r, const Located & where, int64_t count, std::vector<float> & out) {
    out.resize(static_cast<size_t>(count));
    if (!r.seek(where.offset)) {
        return false;
    }
    if (where.type == 0) {
        if (!r.bytes(out.data(), static_cast<uint64_t>(count) * 4)) {
            return false;
        }
    } else {
        std::vector<ggml_fp16_t> halves(static_cast<size_t>(count));
        if (!r.bytes(halves.data(), static_cast<uint64_t>(count) * 2)) {
            return false;
        }
        for (size_t i = 0; i < halves.size(); ++i) {
            out[i] = ggml_fp16_to_fp32(halves[i]);
        }
    }
    // One NaN or infinity in a weight fails the load, as it would spread through every later
    // result.
    for (const float v : out) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

murmex_status invalid_file() {
    log(MURMEX_LOG_ERROR, "%s: invalid or unsupported Silero .bin", family_name);
    return MURMEX_STATUS_GGUF_LOAD_ERROR;
}

// Starts from the default Geometry, so the fields not set here keep their defaults, and derives
// the dependent sizes last, once channels and strides are in place.
void fixed_geometry(Geometry & g) {
    g = Geometry{};
    const int32_t channels[] = {129, 128, 64, 64, 128};
    const int32_t strides[] = {1, 2, 2, 1};
    std::copy(std::begin(channels), std::end(channels), g.channels);
    std::copy(std::begin(strides), std::end(strides), g.strides);
    derive(g);
}

} // namespace

// Works in two passes: the first checks all records and notes offsets, the second reads values
// once the tensors have memory. *out stays null until everything succeeded, and the unique
// pointers close the file and delete a half-built model on each early return.
murmex_status load_bin(const char * path, const murmex_model_load_params & params, murmex_model ** out) {
    *out = nullptr;
    const int64_t start = ggml_time_us();
    std::unique_ptr<std::FILE, FileCloser> file(path != nullptr ? std::fopen(path, "rb") : nullptr);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) {
        return invalid_file();
    }
    const long end = std::ftell(file.get());
    if (end < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return invalid_file();
    }
    Reader reader{file.get(), static_cast<uint64_t>(end), 0};
    uint32_t major = 0;
    if (!read_header(reader, major)) {
        return invalid_file();
    }
    std::array<Located, tensor_table.size()> found{};
    // Records must end exactly at the end of the file. Trailing bytes are taken for another record
    // and fail, and each accepted record moves pos forward, so the loop ends.
    while (reader.pos < reader.size) {
        if (!read_record(reader, found)) {
            return invalid_file();
        }
    }
    // Repeats were refused while reading, so this makes each table entry present exactly once.
    for (const Located & located : found) {
        if (!located.seen) {
            return invalid_file();
        }
    }

    auto model = std::make_unique<Model>();
    model->ops = &ops;
    model->variant = major == 5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
    model->string_kv["general.architecture"] = family_name;
    model->string_kv["general.version"] = major == 5 ? "5.1.2" : "6.2.0";
    model->string_kv["stt.variant"] = model->variant;
    fixed_geometry(model->geometry);

    // Room for the headers of the table's tensors only; their data comes from allocate_on_device.
    ggml_init_params init{tensor_table.size() * ggml_tensor_overhead(), nullptr, true};
    model->weights_ctx = ggml_init(init);
    if (model->weights_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    for (const Entry & entry : tensor_table) {
        ggml_tensor * t = nullptr;
        // The basis is stored as 256 by 1 by 258 and becomes a 256 by 258 matrix. Dropping the
        // middle size keeps the element count, so the values can be uploaded unchanged.
        if (entry.n_dims == 3 && entry.dims[1] == 1) {
            t = ggml_new_tensor_2d(model->weights_ctx, GGML_TYPE_F32, entry.dims[0], entry.dims[2]);
        } else if (entry.n_dims == 0) {
            t = ggml_new_tensor_1d(model->weights_ctx, GGML_TYPE_F32, 1);
        } else {
            t = ggml_new_tensor(model->weights_ctx, GGML_TYPE_F32, entry.n_dims, entry.dims.data());
        }
        ggml_set_name(t, entry.gguf_name);
    }
    if (const murmex_status s = bind_tensors(model->weights_ctx, model->geometry, model->weights);
        s != MURMEX_STATUS_OK) {
        return s;
    }
    // Has to come before the upload loop, since ggml_backend_tensor_set needs a tensor with a
    // buffer.
    if (const murmex_status s = allocate_on_device(*model, &params); s != MURMEX_STATUS_OK) {
        return s;
    }
    std::vector<float> values;
    // Tensors are all F32 by now and read_values widens halves, so the byte count matches the
    // tensor in both cases.
    for (size_t e = 0; e < tensor_table.size(); ++e) {
        if (!read_values(reader, found[e], element_count(tensor_table[e]), values)) {
            return invalid_file();
        }
        ggml_tensor * t = ggml_get_tensor(model->weights_ctx, tensor_table[e].gguf_name);
        ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    // Runs after the upload because it works from the loaded weights.
    if (const murmex_status s = build_derived_weights(*model); s != MURMEX_STATUS_OK) {
        log(MURMEX_LOG_ERROR, "%s: derived weight allocation failed", family_name);
        return s;
    }
    model->roles = MURMEX_ROLE_VAD;
    model->features |= MURMEX_FEATURE_ASR_RESERVED;
    model->load_time_us = ggml_time_us() - start;
    *out = model.release();
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
