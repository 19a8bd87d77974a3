/*
 * Collects metadata and tensors in a gguf context and writes them out as one file. Float tensors
 * are first converted to the requested type, then take the same path as raw bytes: the shape and
 * size are checked, the description is registered and the bytes are stored. The context refers to
 * the tensor bytes without copying them, so the writer keeps them alive until it is destroyed. The
 * matching decoder turns stored data back into floats for comparison.
 */
#include "support/gguf_writer.h"

#include "support/seeded_values.h"

#include <cstring>
#include <stdexcept>

namespace test_support {

GgufWriter::GgufWriter() : gguf_(gguf_init_empty()) {}

GgufWriter::~GgufWriter() {
    // Frees the context only; the tensor bytes belong to blobs_ and go with it.
    gguf_free(gguf_);
}

void GgufWriter::set_u8(const std::string & key, uint8_t value) { gguf_set_val_u8(gguf_, key.c_str(), value); }
void GgufWriter::set_i8(const std::string & key, int8_t value) { gguf_set_val_i8(gguf_, key.c_str(), value); }
void GgufWriter::set_u16(const std::string & key, uint16_t value) { gguf_set_val_u16(gguf_, key.c_str(), value); }
void GgufWriter::set_i16(const std::string & key, int16_t value) { gguf_set_val_i16(gguf_, key.c_str(), value); }
void GgufWriter::set_u32(const std::string & key, uint32_t value) { gguf_set_val_u32(gguf_, key.c_str(), value); }
void GgufWriter::set_i32(const std::string & key, int32_t value) { gguf_set_val_i32(gguf_, key.c_str(), value); }
void GgufWriter::set_u64(const std::string & key, uint64_t value) { gguf_set_val_u64(gguf_, key.c_str(), value); }
void GgufWriter::set_i64(const std::string & key, int64_t value) { gguf_set_val_i64(gguf_, key.c_str(), value); }
void GgufWriter::set_f32(const std::string & key, float value) { gguf_set_val_f32(gguf_, key.c_str(), value); }
void GgufWriter::set_f64(const std::string & key, double value) { gguf_set_val_f64(gguf_, key.c_str(), value); }
void GgufWriter::set_bool(const std::string & key, bool value) { gguf_set_val_bool(gguf_, key.c_str(), value); }

void GgufWriter::set_str(const std::string & key, const std::string & value) {
    gguf_set_val_str(gguf_, key.c_str(), value.c_str());
}

// The count is in elements of the given type, not in bytes.
void GgufWriter::set_array(const std::string & key, gguf_type type, const void * data, size_t count) {
    gguf_set_arr_data(gguf_, key.c_str(), type, data, count);
}

void GgufWriter::set_array(const std::string & key, std::span<const int32_t> values) {
    set_array(key, GGUF_TYPE_INT32, values.data(), values.size());
}

void GgufWriter::set_array(const std::string & key, std::span<const float> values) {
    set_array(key, GGUF_TYPE_FLOAT32, values.data(), values.size());
}

void GgufWriter::set_strings(const std::string & key, const std::vector<std::string> & values) {
    // These pointers borrow from values and are needed only during the call, because gguf copies
    // the strings.
    std::vector<const char *> pointers;
    pointers.reserve(values.size());
    for (const std::string & v : values) {
        pointers.push_back(v.c_str());
    }
    gguf_set_arr_str(gguf_, key.c_str(), pointers.data(), pointers.size());
}

void GgufWriter::add_tensor_info(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                                 std::vector<uint8_t> bytes) {
    if (ne.empty() || ne.size() > GGML_MAX_DIMS) {
        throw std::invalid_argument("tensor " + name + ": needs 1 to 4 dimensions");
    }
    // The gguf context copies the tensor's description, so a throwaway context can describe it.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    ggml_context * meta = ggml_init(params);
    ggml_tensor * t = ggml_new_tensor(meta, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    // Checked before anything is registered, so a refused tensor leaves the writer unchanged. The
    // temporary context is freed before the throw as well.
    if (ggml_nbytes(t) != bytes.size()) {
        ggml_free(meta);
        throw std::invalid_argument("tensor " + name + ": data size does not match its shape and type");
    }
    gguf_add_tensor(gguf_, t);
    ggml_free(meta);
    // gguf keeps the bare pointer set below and reads through it when the file is written. Each
    // vector has its own heap allocation, so the address holds while blobs_ grows.
    blobs_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
    gguf_set_tensor_data(gguf_, name.c_str(), blobs_.back()->data());
}

void GgufWriter::add_tensor_bytes(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                                  std::span<const uint8_t> bytes) {
    add_tensor_info(name, type, ne, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void GgufWriter::add_tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                            std::span<const float> values) {
    int64_t count = 1;
    for (int64_t n : ne) {
        count *= n;
    }
    if (count != static_cast<int64_t>(values.size())) {
        throw std::invalid_argument("tensor " + name + ": value count does not match its shape");
    }
    // ne[0] is the row length, and quantized types pack a row in whole blocks: with 32 values to a
    // Q8_0 block, a row of 64 passes and one of 48 is refused. The zero check also covers an empty
    // shape and keeps the division below from dividing by zero.
    const int64_t row = ne.empty() ? 0 : ne[0];
    if (row == 0 || row % ggml_blck_size(type) != 0) {
        throw std::invalid_argument("tensor " + name + ": row length is not a multiple of the block size");
    }
    // Row size times number of rows: an F32 tensor of shape {4, 2} takes 16 * 2 = 32 bytes.
    std::vector<uint8_t> bytes(ggml_row_size(type, row) * static_cast<size_t>(count / row));
    if (type == GGML_TYPE_F32) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(bytes.data()), count);
    } else {
        // Starts at value 0 and converts count / row rows, without an importance matrix.
        ggml_quantize_chunk(type, values.data(), bytes.data(), 0, count / row, row, nullptr);
    }
    add_tensor_info(name, type, ne, std::move(bytes));
}

std::vector<float> GgufWriter::add_random_tensor(const std::string & name, ggml_type type,
                                                 std::vector<int64_t> ne, uint64_t seed, float scale) {
    size_t count = 1;
    for (int64_t n : ne) {
        count *= static_cast<size_t>(n);
    }
    std::vector<float> values = seeded_values(count, seed, scale);
    add_tensor(name, type, std::move(ne), values);
    // Returns the values as they were before conversion, so a caller can measure what the stored
    // type lost.
    return values;
}

std::expected<void, std::string> GgufWriter::write(const std::string & path) const {
    // The false asks for the tensor data too, not only the metadata.
    if (!gguf_write_to_file(gguf_, path.c_str(), false)) {
        return std::unexpected("cannot write " + path);
    }
    return {};
}

std::vector<float> decode_to_f32(ggml_type type, const void * data, size_t count) {
    std::vector<float> out(count);
    if (type == GGML_TYPE_F32) {
        std::memcpy(out.data(), data, count * sizeof(float));
    } else {
        // Block types are decoded in whole blocks, so count must be a multiple of the block size.
        ggml_get_type_traits(type)->to_float(data, out.data(), static_cast<int64_t>(count));
    }
    return out;
}

}  // namespace test_support
