#pragma once

// A checkpoint as the converters see it: a list of named tensors, each read on its own so that a
// conversion holds one tensor at a time, never the whole model. Safetensors files, PyTorch zip
// checkpoints and .nemo archives each implement `CheckpointReader`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonvera::model_convert {

// Element types as the checkpoints store them (little-endian).
enum class ElementType { F32, F16, BF16, F64, I64, I32, I8, U8, BOOL };

std::string_view element_type_name(ElementType type);
std::size_t element_size(ElementType type);

struct TensorInfo {
    std::string name;
    ElementType type = ElementType::F32;
    std::vector<std::int64_t> shape; // outermost first, as PyTorch lists it; empty for a scalar

    // Products are checked by the readers when they build the list, so these do not overflow.
    std::uint64_t element_count() const;
    std::uint64_t byte_length() const;
};

// `bytes` (a whole number of elements of `type`) as float32: floats by value, F64 rounded to nearest,
// integers and booleans by value.
std::expected<std::vector<float>, std::string> to_float32(ElementType type, std::span<const std::byte> bytes);

class CheckpointReader {
public:
    virtual ~CheckpointReader() = default;

    // Every tensor, in the order the checkpoint lists them.
    virtual const std::vector<TensorInfo> & tensors() const = 0;

    // The tensor's elements as stored: contiguous, outermost dimension first, exactly byte_length() bytes.
    virtual std::expected<std::vector<std::byte>, std::string> read_raw(std::size_t index) const = 0;

    // The same into `out` (exactly byte_length() bytes). Readers that can fill a caller's buffer directly
    // override it, so that reading float32 tensors holds one copy; by default it copies read_raw's bytes.
    virtual std::expected<void, std::string> read_raw_into(std::size_t index, std::span<std::byte> out) const;

    std::optional<std::size_t> find(std::string_view name) const;
    const TensorInfo * info(std::string_view name) const;

    std::expected<std::vector<float>, std::string> read_f32(std::size_t index) const;
    std::expected<std::vector<float>, std::string> read_f32(std::string_view name) const;
};

} // namespace sonvera::model_convert
