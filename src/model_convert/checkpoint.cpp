/*
 * Widens stored tensor bytes to float32 and supplies the lookups and reads that readers share on
 * top of their own tensors() and read_raw(). A read by name is resolved to an index first; an F32
 * tensor then goes straight into the result's memory, while other types pass through a raw copy
 * and to_float32. Failures travel back as text, and byte counts are compared before anything is
 * copied or widened.
 */
#include "model_convert/checkpoint.h"

#include <cstring>
#include <fmt/format.h>
#include <ggml.h>

namespace sonvera::model_convert {
namespace {

// Copies with memcpy because `at` may have any alignment, where reading through a cast pointer
// would be undefined. The caller guarantees sizeof(T) readable bytes.
template <typename T> T load(const std::byte * at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

std::string_view element_type_name(ElementType type) {
    switch (type) {
    case ElementType::F32:
        return "F32";
    case ElementType::F16:
        return "F16";
    case ElementType::BF16:
        return "BF16";
    case ElementType::F64:
        return "F64";
    case ElementType::I64:
        return "I64";
    case ElementType::I32:
        return "I32";
    case ElementType::I8:
        return "I8";
    case ElementType::U8:
        return "U8";
    case ElementType::BOOL:
        return "BOOL";
    }
    return "?";
}

std::size_t element_size(ElementType type) {
    switch (type) {
    case ElementType::F64:
    case ElementType::I64:
        return 8;
    case ElementType::F32:
    case ElementType::I32:
        return 4;
    case ElementType::F16:
    case ElementType::BF16:
        return 2;
    case ElementType::I8:
    case ElementType::U8:
    case ElementType::BOOL:
        return 1;
    }
    // Reached only by a value outside the enumerators; a non-zero size keeps the remainder and
    // division in to_float32 defined.
    return 1;
}

std::uint64_t TensorInfo::element_count() const {
    // Starting at one makes a scalar's empty shape count as one element, while a zero dimension
    // gives zero: {2, 3} gives 6.
    std::uint64_t count = 1;
    for (std::int64_t dim : shape) {
        // The cast would turn a negative dimension into a huge count, so shapes must hold none.
        count *= static_cast<std::uint64_t>(dim);
    }
    return count;
}

std::uint64_t TensorInfo::byte_length() const {
    return element_count() * element_size(type);
}

std::expected<std::vector<float>, std::string> to_float32(ElementType type,
                                                          std::span<const std::byte> bytes) {
    const std::size_t size = element_size(type);
    // Guards the division below from dropping a partial element: 10 bytes of F32 leave a remainder
    // of 2 and are refused.
    if (bytes.size() % size != 0) {
        return std::unexpected(fmt::format("{} bytes are not a whole number of {} elements", bytes.size(),
                                           element_type_name(type)));
    }
    const std::size_t count = bytes.size() / size;
    std::vector<float> out(count);
    if (type == ElementType::F16 || type == ElementType::BF16) {
        // Both widen exactly; ggml's row routines take any alignment through these copies.
        std::vector<std::uint16_t> halves(count);
        std::memcpy(halves.data(), bytes.data(), bytes.size());
        if (type == ElementType::F16) {
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(halves.data()), out.data(),
                                  static_cast<std::int64_t>(count));
        } else {
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t *>(halves.data()), out.data(),
                                  static_cast<std::int64_t>(count));
        }
        return out;
    }
    const std::byte * at = bytes.data();
    for (std::size_t i = 0; i < count; ++i, at += size) {
        switch (type) {
        case ElementType::F32:
            out[i] = load<float>(at);
            break;
        case ElementType::F16:
        case ElementType::BF16:
            break; // widened above
        case ElementType::F64:
            out[i] = static_cast<float>(load<double>(at));
            break;
        case ElementType::I64:
            // A float holds every whole number only up to 2^24, so larger integers may be rounded:
            // 16777217 becomes 16777216.
            out[i] = static_cast<float>(load<std::int64_t>(at));
            break;
        case ElementType::I32:
            out[i] = static_cast<float>(load<std::int32_t>(at));
            break;
        case ElementType::I8:
            out[i] = static_cast<float>(load<std::int8_t>(at));
            break;
        case ElementType::U8:
            out[i] = static_cast<float>(load<std::uint8_t>(at));
            break;
        case ElementType::BOOL:
            // Loaded as a byte, since a C++ bool holding anything but 0 or 1 is undefined; every
            // non-zero byte counts as true.
            out[i] = load<std::uint8_t>(at) != 0 ? 1.0f : 0.0f;
            break;
        }
    }
    return out;
}

// Scans the list in order, so the first of several equal names wins. The index is the one read_raw
// and read_f32 take.
std::optional<std::size_t> CheckpointReader::find(std::string_view name) const {
    const auto & list = tensors();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

// The pointer refers into the reader's own list, so it must not outlive the reader or a change to
// that list.
const TensorInfo * CheckpointReader::info(std::string_view name) const {
    const auto index = find(name);
    return index ? &tensors()[*index] : nullptr;
}

std::expected<void, std::string> CheckpointReader::read_raw_into(std::size_t index,
                                                                 std::span<std::byte> out) const {
    auto raw = read_raw(index);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    // Must come before the copy, which trusts out.size() for both sides and would otherwise read
    // past a shorter `raw`.
    if (raw->size() != out.size()) {
        return std::unexpected(fmt::format("tensor {}: {} bytes read, {} expected", tensors()[index].name,
                                           raw->size(), out.size()));
    }
    std::memcpy(out.data(), raw->data(), out.size());
    return {};
}

std::expected<std::vector<float>, std::string> CheckpointReader::read_f32(std::size_t index) const {
    // Checked first because everything below indexes tensors() without a bounds check.
    if (index >= tensors().size()) {
        return std::unexpected(fmt::format("no tensor number {}", index));
    }
    if (tensors()[index].type == ElementType::F32) {
        std::vector<float> values(tensors()[index].element_count());
        // The vector's own memory is the target, so a {2, 3} tensor asks for exactly 24 bytes and
        // needs no widening.
        if (auto ok = read_raw_into(index, std::as_writable_bytes(std::span(values))); !ok) {
            return std::unexpected(ok.error());
        }
        return values;
    }
    auto raw = read_raw(index);
    if (!raw) {
        return std::unexpected(raw.error());
    }
    const TensorInfo & t = tensors()[index];
    // to_float32 accepts any whole number of elements, so a truncated tensor has to be caught
    // here, against its shape.
    if (raw->size() != t.byte_length()) {
        return std::unexpected(
            fmt::format("tensor {}: {} bytes read, {} expected", t.name, raw->size(), t.byte_length()));
    }
    return to_float32(t.type, *raw);
}

std::expected<std::vector<float>, std::string> CheckpointReader::read_f32(std::string_view name) const {
    const auto index = find(name);
    if (!index) {
        return std::unexpected(fmt::format("the checkpoint has no tensor {}", name));
    }
    return read_f32(*index);
}

} // namespace sonvera::model_convert
