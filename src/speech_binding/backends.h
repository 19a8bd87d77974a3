#pragma once

#include "speech_binding/binding_error.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace sonvera::murmex_cpp {

inline constexpr std::uint32_t cpu_backend_mask = 1;

// Registers the library's compute back ends: its defaults, or only those in `allowed_mask`.
std::expected<void, BindingError> init_backends(std::optional<std::uint32_t> allowed_mask);

} // namespace sonvera::murmex_cpp
