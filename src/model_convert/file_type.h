#pragma once

// The weight types a converted file can have (the catalog's quantisation keys) and the type each
// tensor takes in it by its kind.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvera::model_convert {

enum class FileType { F32, F16, BF16, Q8_0, Q6_K, Q5_K_M, Q4_K_M };

// How a tensor is used, which decides its stored type: a matrix is multiplied with activations, a conv
// is a convolution kernel, a vector is a bias, a norm or anything else the loaders read as F32.
enum class TensorKind { matrix, conv, vector };

// The element types a model file stores (ggml's numbering is kept out of this header).
enum class StoredType { F32, F16, BF16, Q8_0, Q5_1, Q5_0, Q6_K, Q5_K, Q4_K };

// "F32", "F16", "BF16", "Q8_0", "Q6_K", "Q5_K_M", "Q4_K_M"; nothing for any other key.
std::optional<FileType> file_type_from_key(std::string_view key);
std::string_view file_type_key(FileType type);
std::string_view stored_type_name(StoredType type);

// The stored type of the tensor `name` of `kind` whose rows hold `row_length` values (the innermost
// dimension). Rows that do not split into the type's blocks fall back to a type they do split into.
StoredType storage_type(FileType file, TensorKind kind, std::string_view name, std::int64_t row_length);

} // namespace sonvera::model_convert
