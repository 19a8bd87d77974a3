// The conversion child's bounds follow the checkpoint and the machine: room for four copies of the
// largest tensor above the executable's own, never more than the machine has beyond that room, and
// an output of at most four times the checkpoint.
#include "convert_child/conversion_limits.h"

#include <gtest/gtest.h>

namespace {

using namespace sonvera::convert_child;
constexpr std::uint64_t MB = 1ull << 20, GB = 1ull << 30;

TEST(ConversionLimits, FollowTheLargestTensorAndTheMachine) {
    struct Case {
        SourceSizes sizes;
        std::uint64_t memory, address_space, file_size;
    };
    for (const Case & c : {
             Case{{100 * MB, 150 * MB}, 16 * GB, 1 * GB + 400 * MB, 64 * MB + 600 * MB},
             Case{{3 * GB, 3 * GB}, 8 * GB, 9 * GB, 64 * MB + 12 * GB},    // capped by the machine
             Case{{3 * GB, 3 * GB}, 0, 13 * GB, 64 * MB + 12 * GB},        // the machine does not say
             Case{{UINT64_MAX, UINT64_MAX}, 16 * GB, 17 * GB, UINT64_MAX}, // no overflow
         }) {
        const ConversionLimits limits = limits_for(c.sizes, c.memory);
        EXPECT_EQ(limits.address_space, c.address_space) << c.sizes.largest;
        EXPECT_EQ(limits.file_size, c.file_size) << c.sizes.total;
        EXPECT_GE(limits.cpu.count(), 300);
        EXPECT_GT(limits.wall, limits.cpu);
    }
}

} // namespace
