#pragma once

// The fixed, ordered registry of the architectures a model file may name in general.architecture.

#include "core/arch_ops.h"

#include <span>

namespace murmex {

inline constexpr int registry_size = 21;

// The family's table, or null for a null name or one not in the registry. Exact, case-sensitive.
const ArchOps * find_arch_ops(const char * name);

// The entries in registry order. A family not built into this library has a table with its name only.
std::span<const ArchOps * const> registry_entries();

// Lets a test family be found by its own name, after the fixed entries, for the object's lifetime.
class ScopedExtraArch {
public:
    explicit ScopedExtraArch(const ArchOps * ops);
    ~ScopedExtraArch();
    ScopedExtraArch(const ScopedExtraArch &) = delete;
    ScopedExtraArch & operator=(const ScopedExtraArch &) = delete;
};

}  // namespace murmex
