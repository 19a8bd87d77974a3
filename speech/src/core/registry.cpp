/*
 * Resolves an architecture name to its table of operations. A fixed, ordered list of names is
 * joined once, on first use, with the tables the build supplies, and a name without a built table
 * keeps a placeholder that holds the name alone. Lookups scan the joined list and then try a
 * single extra table, kept in an atomic pointer that a ScopedExtraArch sets and clears.
 */
#include "core/registry.h"

#include <array>
#include <atomic>
#include <cstring>

// Every folder under src/arch/ defines the table `murmex::<folder>::ops`; the build lists them here.
#define MURMEX_FAMILY(family)                                                                            \
    namespace murmex::family {                                                                          \
    extern const ArchOps ops;                                                                           \
    }
#include "murmex_families.inc"
#undef MURMEX_FAMILY

namespace murmex {
namespace {

constexpr std::array<const char *, registry_size> registry_names = {
    "parakeet",       "cohere_asr", "canary",      "qwen3_asr",          "voxtral",
    "voxtral_realtime", "canary_qwen", "whisper",   "moonshine",          "moonshine_streaming",
    "sensevoice",     "funasr_nano", "gigaam",     "granite_speech",     "granite_speech_nar",
    "medasr",         "moss",       "sortformer",  "granite_speech5_ctc", "ecapa_tdnn",
    "silero_vad",
};

// The closing null keeps the array from being empty when the build lists no family; the loop in
// Registry skips it.
const ArchOps * const built_families[] = {
#define MURMEX_FAMILY(family) &murmex::family::ops,
#include "murmex_families.inc"
#undef MURMEX_FAMILY
    nullptr,
};

// `entries` may point into `placeholders` of the same object, so a copied Registry would still
// refer to the original. The one instance is therefore handed out by reference.
struct Registry {
    std::array<ArchOps, registry_size> placeholders{};
    std::array<const ArchOps *, registry_size> entries{};

    Registry() {
        for (size_t i = 0; i < registry_size; ++i) {
            placeholders[i].name = registry_names[i];
            entries[i] = &placeholders[i];
            for (const ArchOps * built : built_families) {
                // Tables are matched by name and not by position, so the build may list families
                // in any order. A built table whose name is not in registry_names is left out.
                if (built != nullptr && built->name != nullptr && std::strcmp(built->name, registry_names[i]) == 0) {
                    entries[i] = built;
                }
            }
        }
    }
};

const Registry & registry() {
    // A function-local static is constructed once, even when several threads make the first call
    // together.
    static const Registry instance;
    return instance;
}

std::atomic<const ArchOps *> extra_arch{nullptr};

}  // namespace

std::span<const ArchOps * const> registry_entries() {
    return registry().entries;
}

const ArchOps * find_arch_ops(const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    // The fixed entries go first, so an extra table cannot hide one of them. A family that is not
    // built is still found here, as its placeholder, so callers must test an operation for null
    // before using it.
    for (const ArchOps * ops : registry().entries) {
        if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) {
            return ops;
        }
    }
    const ArchOps * extra = extra_arch.load();
    if (extra != nullptr && extra->name != nullptr && std::strcmp(extra->name, name) == 0) {
        return extra;
    }
    return nullptr;
}

ScopedExtraArch::ScopedExtraArch(const ArchOps * ops) {
    // There is one slot and it holds the bare pointer: `ops` must outlive this object, and two
    // such objects must not be alive together.
    extra_arch.store(ops);
}

ScopedExtraArch::~ScopedExtraArch() {
    extra_arch.store(nullptr);
}

}  // namespace murmex
