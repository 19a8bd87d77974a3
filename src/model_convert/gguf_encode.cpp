/*
 * Turns float32 tensor values into the bytes of a model file's stored type. One mapping from the
 * converter's own types to ggml's serves both the block length query and the encoder. The encoder
 * sizes its output from whole rows, then copies, converts or quantises into it.
 */
#include "model_convert/gguf_encode.h"

#include <cstring>

namespace sonvera::model_convert {

ggml_type ggml_type_of(StoredType type) {
    switch (type) {
    case StoredType::F32:
        return GGML_TYPE_F32;
    case StoredType::F16:
        return GGML_TYPE_F16;
    case StoredType::BF16:
        return GGML_TYPE_BF16;
    case StoredType::Q8_0:
        return GGML_TYPE_Q8_0;
    case StoredType::Q5_1:
        return GGML_TYPE_Q5_1;
    case StoredType::Q5_0:
        return GGML_TYPE_Q5_0;
    case StoredType::Q6_K:
        return GGML_TYPE_Q6_K;
    case StoredType::Q5_K:
        return GGML_TYPE_Q5_K;
    case StoredType::Q4_K:
        return GGML_TYPE_Q4_K;
    }
    return GGML_TYPE_F32;
}

std::int64_t block_length(StoredType type) {
    return ggml_blck_size(ggml_type_of(type));
}

std::vector<std::uint8_t> encode(std::span<const float> values, std::int64_t row_length, StoredType type) {
    const auto count = static_cast<std::int64_t>(values.size());
    const ggml_type ggml = ggml_type_of(type);
    // `values` must hold whole rows, because the float cases below write all `count` values into a
    // buffer sized from `rows`. Eight values in rows of 4 as F16 give 2 rows of 8 bytes, 16 in
    // all.
    const std::int64_t rows = row_length > 0 ? count / row_length : 0;
    std::vector<std::uint8_t> out(ggml_row_size(ggml, row_length) * static_cast<std::size_t>(rows));
    switch (type) {
    case StoredType::F32:
        std::memcpy(out.data(), values.data(), values.size_bytes());
        break;
    case StoredType::F16:
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t *>(out.data()), count);
        break;
    case StoredType::BF16:
        // The reference routine rounds to nearest even on every machine, as the Python writer does.
        ggml_fp32_to_bf16_row_ref(values.data(), reinterpret_cast<ggml_bf16_t *>(out.data()), count);
        break;
    default:
        // Quantised types work block by block within a row, so `row_length` must be a multiple of
        // the type's block length.
        ggml_quantize_chunk(ggml, values.data(), out.data(), 0, rows, row_length, nullptr);
        break;
    }
    return out;
}

} // namespace sonvera::model_convert
