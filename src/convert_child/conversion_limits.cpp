#include "convert_child/conversion_limits.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace sonvera::convert_child {
namespace {

namespace fs = std::filesystem;

// The executable maps its libraries (GTK, WebKit, ggml) and reserves thread stacks and allocator
// arenas before the converter reads a byte; measured near 600 MB of address space.
constexpr std::uint64_t base_room = 1ull << 30;
constexpr std::uint64_t tensor_copies = 4;
constexpr std::uint64_t min_file_size = 64ull << 20;
// The slowest road measured (quantising to K types) passes about 20 MB of a checkpoint a second.
constexpr std::uint64_t bytes_per_cpu_second = 4ull << 20;
constexpr std::chrono::seconds base_cpu{300};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

} // namespace

SourceSizes source_sizes(const fs::path & folder) {
    SourceSizes sizes;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored))
            continue;
        const std::uint64_t size = it->file_size(ignored);
        if (ignored)
            continue;
        sizes.largest = std::max(sizes.largest, size);
        sizes.total = saturating_add(sizes.total, size);
    }
    return sizes;
}

std::uint64_t machine_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 0;
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

ConversionLimits limits_for(const SourceSizes & sizes, std::uint64_t memory) {
    ConversionLimits limits;
    limits.address_space = saturating_add(base_room, saturating_mul(tensor_copies, sizes.largest));
    if (memory != 0)
        limits.address_space =
            std::max(base_room, std::min(limits.address_space, saturating_add(base_room, memory)));
    // The model file is at most the float32 form of every tensor: twice a half-precision checkpoint.
    limits.file_size = saturating_add(min_file_size, saturating_mul(4, sizes.total));
    const auto extra = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(sizes.total / bytes_per_cpu_second, 24 * 3600)));
    limits.cpu = base_cpu + extra;
    limits.wall = 3 * limits.cpu;
    return limits;
}

} // namespace sonvera::convert_child
