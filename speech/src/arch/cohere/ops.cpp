#include "arch/cohere/hparams.h"
#include "core/arch_ops.h"

namespace murmex::cohere {

// Only the name so far: the core answers a Cohere file as a family it cannot load yet.
extern const ArchOps ops;
const ArchOps ops = {
    "cohere_asr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace murmex::cohere
