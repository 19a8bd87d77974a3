#include "model_convert/file_type.h"

#include <array>
#include <utility>

namespace sonvera::model_convert {
namespace {

constexpr std::array<std::pair<FileType, std::string_view>, 7> file_type_keys{{
    {FileType::F32, "F32"},
    {FileType::F16, "F16"},
    {FileType::BF16, "BF16"},
    {FileType::Q8_0, "Q8_0"},
    {FileType::Q6_K, "Q6_K"},
    {FileType::Q5_K_M, "Q5_K_M"},
    {FileType::Q4_K_M, "Q4_K_M"},
}};

constexpr std::int64_t q8_0_block = 32;
constexpr std::int64_t k_quant_block = 256;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The matrices a medium K-quant mix keeps at six bits: the token table and output head, whose rows every
// step reads, and the attention values and the second feed-forward matrix, whose errors pass unnormalised
// into the residual stream.
bool kept_at_six_bits(std::string_view name) {
    for (std::string_view tail : {"token_embd.weight", "lm_head.weight", ".v.weight", ".fc2.weight"}) {
        if (ends_with(name, tail)) {
            return true;
        }
    }
    return false;
}

// A K-quant needs rows in blocks of 256. Other rows take the 32-block type that loses no more than the
// K-quant would (6 bits: Q8_0, 5 bits: Q5_1, 4 bits: Q5_0), and F16 when not even those blocks fit.
StoredType k_quant_or_fallback(StoredType wanted, std::int64_t row_length) {
    if (row_length % k_quant_block == 0) {
        return wanted;
    }
    if (row_length % q8_0_block != 0) {
        return StoredType::F16;
    }
    switch (wanted) {
    case StoredType::Q5_K:
        return StoredType::Q5_1;
    case StoredType::Q4_K:
        return StoredType::Q5_0;
    default:
        return StoredType::Q8_0;
    }
}

} // namespace

std::optional<FileType> file_type_from_key(std::string_view key) {
    for (const auto & [type, name] : file_type_keys) {
        if (name == key) {
            return type;
        }
    }
    return std::nullopt;
}

std::string_view file_type_key(FileType type) {
    for (const auto & [candidate, name] : file_type_keys) {
        if (candidate == type) {
            return name;
        }
    }
    return "?";
}

std::string_view stored_type_name(StoredType type) {
    switch (type) {
    case StoredType::F32:
        return "F32";
    case StoredType::F16:
        return "F16";
    case StoredType::BF16:
        return "BF16";
    case StoredType::Q8_0:
        return "Q8_0";
    case StoredType::Q5_1:
        return "Q5_1";
    case StoredType::Q5_0:
        return "Q5_0";
    case StoredType::Q6_K:
        return "Q6_K";
    case StoredType::Q5_K:
        return "Q5_K";
    case StoredType::Q4_K:
        return "Q4_K";
    }
    return "?";
}

StoredType storage_type(FileType file, TensorKind kind, std::string_view name, std::int64_t row_length) {
    if (file == FileType::F32 || kind == TensorKind::vector) {
        return StoredType::F32;
    }
    if (kind == TensorKind::conv) {
        // BF16 files keep convolutions in F32: their F16 form would round them unlike the matrices.
        return file == FileType::BF16 ? StoredType::F32 : StoredType::F16;
    }
    switch (file) {
    case FileType::F32:
        return StoredType::F32;
    case FileType::F16:
        return StoredType::F16;
    case FileType::BF16:
        return StoredType::BF16;
    case FileType::Q8_0:
        return row_length % q8_0_block == 0 ? StoredType::Q8_0 : StoredType::F16;
    case FileType::Q6_K:
        return k_quant_or_fallback(StoredType::Q6_K, row_length);
    case FileType::Q5_K_M:
        return k_quant_or_fallback(kept_at_six_bits(name) ? StoredType::Q6_K : StoredType::Q5_K, row_length);
    case FileType::Q4_K_M:
        return k_quant_or_fallback(kept_at_six_bits(name) ? StoredType::Q6_K : StoredType::Q4_K, row_length);
    }
    return StoredType::F32;
}

} // namespace sonvera::model_convert
