#include "core/arch_ops.h"

namespace murmex::canary {

// Filled slot by slot as the family's operations are built; an empty slot answers "not implemented".
extern const ArchOps ops;
const ArchOps ops = {
    "canary", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace murmex::canary
