#pragma once
// Little-endian integers read from byte buffers; callers check the bounds first.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sonvera::model_convert {

template <typename T> T load_le(const std::byte * p) {
    T value{};
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace sonvera::model_convert
