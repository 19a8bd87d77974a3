/*
 * Decides which back ends ggml may register. One atomic word holds the caller's mask in its low 32
 * bits and a "fixed" flag above them. A caller may replace the mask until the registry first
 * consults the filter, which sets the flag and reads the mask in a single step; after that only an
 * equivalent request succeeds. The environment's mask is parsed once and intersected with the
 * caller's, and the CPU bit is added last, so neither side can exclude the CPU.
 */
#include "core/backend_mask.h"

#include "core/guard.h"
#include "core/log.h"
#include "murmex.h"

#include <ggml-backend.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace murmex {
namespace {

// Bit 32 lies just above the 32-bit mask, so casting the word to uint32_t drops the flag and
// leaves the mask.
constexpr uint64_t fixed_flag = uint64_t{1} << 32;
constexpr uint32_t all_bits = MURMEX_BACKEND_BITS_ALL;

std::atomic<uint64_t> allowed_word{all_bits};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter because std::tolower is undefined for a negative char other than
               // EOF.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct EnvName {
    const char * name;
    uint32_t bits;
};
constexpr EnvName env_names[] = {
    {"cpu", MURMEX_BACKEND_BIT_CPU},     {"metal", MURMEX_BACKEND_BIT_METAL}, {"vulkan", MURMEX_BACKEND_BIT_VULKAN},
    {"cuda", MURMEX_BACKEND_BIT_CUDA},   {"rocm", MURMEX_BACKEND_BIT_ROCM},   {"other", MURMEX_BACKEND_BIT_OTHER},
    {"all", all_bits},
};

std::string describe_allowed(uint32_t mask) {
    if (mask == 0xFFFFFFFEu || mask == all_bits) {
        return "all";
    }
    // Listed without testing its bit, because the CPU is added to the mask wherever it is applied.
    std::string list = "cpu";
    for (const auto & entry : env_names) {
        if (entry.bits != MURMEX_BACKEND_BIT_CPU && entry.bits != all_bits && (mask & entry.bits) != 0) {
            list += ',';
            list += entry.name;
        }
    }
    return list.substr(0, 63);
}

// Parsed on first use and then kept, so later changes to the variable have no effect and the
// filter's answers stay consistent within a process.
uint32_t environment_mask() {
    static const uint32_t mask = parse_backends_env();
    return mask;
}

}  // namespace

uint32_t backend_bit_for_name(const char * name) {
    if (name == nullptr) {
        return MURMEX_BACKEND_BIT_OTHER;
    }
    const std::string_view n(name);
    if (same_name(n, "cpu") || same_name(n, "blas") || same_name(n, "zendnn")) return MURMEX_BACKEND_BIT_CPU;
    if (same_name(n, "metal")) return MURMEX_BACKEND_BIT_METAL;
    if (same_name(n, "vulkan")) return MURMEX_BACKEND_BIT_VULKAN;
    if (same_name(n, "cuda")) return MURMEX_BACKEND_BIT_CUDA;
    // The registry calls this back end "hip", while MURMEX_BACKENDS spells the same bit "rocm".
    if (same_name(n, "hip")) return MURMEX_BACKEND_BIT_ROCM;
    return MURMEX_BACKEND_BIT_OTHER;
}

uint32_t parse_backends_env() {
    const char * value = std::getenv("MURMEX_BACKENDS");
    if (value == nullptr || value[0] == '\0') {
        return all_bits;
    }
    // Starts empty, so a value holding only unknown names gives 0, which leaves just the CPU once
    // its bit is added.
    uint32_t mask = 0;
    bool unrecognised = false;
    const std::string_view text(value);
    size_t start = 0;
    // Splits at commas, spaces and tabs. "cuda, vulkan" gives "cuda", an empty piece and "vulkan";
    // the empty one is skipped without counting as unknown. The bound includes text.size() because
    // a trailing separator puts start exactly there, which substr still accepts.
    while (start <= text.size()) {
        size_t end = text.find_first_of(", \t", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            bool matched = false;
            for (const auto & entry : env_names) {
                if (same_name(piece, entry.name)) {
                    mask |= entry.bits;
                    matched = true;
                }
            }
            unrecognised = unrecognised || !matched;
        }
        start = end + 1;
    }
    if (unrecognised) {
        log(MURMEX_LOG_ERROR,
            "MURMEX_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, vulkan, "
            "cuda, rocm, other, all)",
            value, describe_allowed(mask).c_str());
    }
    return mask;
}

bool backend_filter(const char * name) {
    // Modules named by the environment are arbitrary code from outside the installation: never loaded.
    if (name != nullptr && std::strcmp(name, "external") == 0) {
        log_callback_only(MURMEX_LOG_DEBUG, "backend 'external' not registered: modules named by the "
                                            "environment are not loaded");
        return false;
    }
    // Setting the flag and reading the mask must be one atomic step: a concurrent
    // try_set_allowed_mask either lands first and is honoured here, or finds the flag set. The
    // early return above leaves the mask open.
    const uint64_t previous = allowed_word.fetch_or(fixed_flag);
    const uint32_t allowed = (static_cast<uint32_t>(previous) & environment_mask()) | MURMEX_BACKEND_BIT_CPU;
    if ((backend_bit_for_name(name) & allowed) != 0) {
        return true;
    }
    char message[160];
    std::snprintf(message, sizeof message, "backend '%s' not registered: excluded by allowed-backend mask",
                  name != nullptr ? name : "(null)");
    log_callback_only(MURMEX_LOG_DEBUG, message);
    return false;
}

uint32_t effective_backend_mask() {
    return (static_cast<uint32_t>(allowed_word.load()) & environment_mask()) | MURMEX_BACKEND_BIT_CPU;
}

// Installed before any function of the library can run, so the registry never builds unfiltered.
static const bool filter_installed = [] {
    ggml_backend_set_filter(backend_filter);
    return true;
}();

// Replaces the mask unless the registry has already fixed it; a fixed mask only accepts a request that
// comes to the same effective mask.
bool try_set_allowed_mask(uint32_t requested) {
    uint64_t current = allowed_word.load();
    while ((current & fixed_flag) == 0) {
        // A failed exchange reloads current, so the loop condition sees a flag set meanwhile by
        // the filter. The stored value has no flag, so the mask can still be replaced later.
        if (allowed_word.compare_exchange_weak(current, requested)) {
            return true;
        }
    }
    const uint32_t env = environment_mask();
    const uint32_t in_force = (static_cast<uint32_t>(current) & env) | MURMEX_BACKEND_BIT_CPU;
    const uint32_t wanted = (requested & env) | MURMEX_BACKEND_BIT_CPU;
    // Compares what takes effect rather than the raw masks: with MURMEX_BACKENDS=cpu both sides
    // reduce to the CPU bit, and any request is accepted.
    if (in_force == wanted) {
        return true;
    }
    log(MURMEX_LOG_ERROR,
        "murmex_init_backends_ex: allowed-backend mask is already fixed at 0x%08x (backends were registered "
        "earlier in this process); cannot change it to 0x%08x",
        static_cast<unsigned>(current), static_cast<unsigned>(requested));
    return false;
}

}  // namespace murmex
