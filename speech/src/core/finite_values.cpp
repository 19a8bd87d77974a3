#include "core/finite_values.h"

#include <cstdint>
#include <cstring>

namespace murmex {
namespace {

// Whether no element has its exponent field all ones (infinity or NaN). Branch-free within blocks of
// elements, so the compiler vectorises it: a load must not slow down noticeably for this scan.
template <typename Bits> bool exponents_finite(const void * data, size_t count, Bits exponent) {
    constexpr size_t block = 1024;
    const auto * bytes = static_cast<const unsigned char *>(data);
    for (size_t done = 0; done < count; done += block) {
        const size_t n = count - done < block ? count - done : block;
        const unsigned char * at = bytes + done * sizeof(Bits);
        Bits bad = 0;
        for (size_t i = 0; i < n; ++i) {
            Bits value;
            std::memcpy(&value, at + i * sizeof(Bits), sizeof(Bits));
            bad |= static_cast<Bits>((value & exponent) == exponent);
        }
        if (bad != 0)
            return false;
    }
    return true;
}

} // namespace

bool values_are_finite(ggml_type type, const void * data, size_t nbytes) {
    // A partial block is a size fault, which the readers report themselves.
    if (type < 0 || type >= GGML_TYPE_COUNT)
        return true;
    const size_t block_bytes = ggml_type_size(type);
    if (block_bytes == 0)
        return true;
    nbytes -= nbytes % block_bytes;
    switch (type) {
    case GGML_TYPE_F32:
        return exponents_finite<uint32_t>(data, nbytes / sizeof(uint32_t), 0x7F800000u);
    case GGML_TYPE_F16:
        return exponents_finite<uint16_t>(data, nbytes / sizeof(uint16_t), uint16_t{0x7C00});
    case GGML_TYPE_BF16:
        return exponents_finite<uint16_t>(data, nbytes / sizeof(uint16_t), uint16_t{0x7F80});
    case GGML_TYPE_I8:
    case GGML_TYPE_I16:
    case GGML_TYPE_I32:
    case GGML_TYPE_I64:
        return true;
    case GGML_TYPE_F64: {
        const auto * bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i + sizeof(uint64_t) <= nbytes; i += sizeof(uint64_t)) {
            uint64_t bits = 0;
            std::memcpy(&bits, bytes + i, sizeof bits);
            if ((bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull)
                return false;
        }
        return true;
    }
    default:
        // Quantised blocks: ggml checks their scales, one per block.
        return ggml_validate_row_data(type, data, nbytes);
    }
}

} // namespace murmex
