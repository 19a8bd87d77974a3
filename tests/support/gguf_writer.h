#pragma once

// Writes GGUF model files for tests: metadata keys of every GGUF type and tensors stored as F32, F16 or a
// ggml quantised type, converted from f32 values. Built on ggml's own gguf writer, so what it writes is
// exactly what the loader reads.

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace test_support {

class GgufWriter {
public:
    GgufWriter();
    ~GgufWriter();
    GgufWriter(const GgufWriter &) = delete;
    GgufWriter & operator=(const GgufWriter &) = delete;

    void set_u8(const std::string & key, uint8_t value);
    void set_i8(const std::string & key, int8_t value);
    void set_u16(const std::string & key, uint16_t value);
    void set_i16(const std::string & key, int16_t value);
    void set_u32(const std::string & key, uint32_t value);
    void set_i32(const std::string & key, int32_t value);
    void set_u64(const std::string & key, uint64_t value);
    void set_i64(const std::string & key, int64_t value);
    void set_f32(const std::string & key, float value);
    void set_f64(const std::string & key, double value);
    void set_bool(const std::string & key, bool value);
    void set_str(const std::string & key, const std::string & value);

    // Arrays of numbers: `type` names the element type and `data` holds `count` such elements.
    void set_array(const std::string & key, gguf_type type, const void * data, size_t count);
    void set_array(const std::string & key, std::span<const int32_t> values);
    void set_array(const std::string & key, std::span<const float> values);
    void set_strings(const std::string & key, const std::vector<std::string> & values);

    // A tensor of shape `ne` (ggml order: ne[0] is the row length) holding `values`, stored as `type`.
    // Quantised types need a row length that is a multiple of their block size.
    void add_tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                    std::span<const float> values);
    // A tensor whose stored bytes are given as they are (integer tensors, hand-made blocks).
    void add_tensor_bytes(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                          std::span<const uint8_t> bytes);
    // A tensor of seeded random values in [-scale, scale); returns the f32 values before conversion.
    std::vector<float> add_random_tensor(const std::string & name, ggml_type type, std::vector<int64_t> ne,
                                         uint64_t seed, float scale = 1.0f);

    std::expected<void, std::string> write(const std::string & path) const;

    gguf_context * context() const { return gguf_; }

private:
    void add_tensor_info(const std::string & name, ggml_type type, const std::vector<int64_t> & ne,
                         std::vector<uint8_t> bytes);

    gguf_context * gguf_ = nullptr;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> blobs_;  // tensor bytes, kept until written
};

// The f32 values that the stored bytes of `type` decode to (for comparing against a loaded tensor).
std::vector<float> decode_to_f32(ggml_type type, const void * data, size_t count);

}  // namespace test_support
