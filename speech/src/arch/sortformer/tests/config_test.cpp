// Stream configuration: file values, presets, the environment overrides and their range checks.

#include "arch/sortformer/sortformer.h"
#include "log_capture.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <array>

namespace sortformer_test {
namespace {

using murmex::sortformer::HParams;
using murmex::sortformer::StreamConfig;
using murmex_test::ScopedEnv;

// Four speakers and the default silence pad of 3 put the smallest accepted cache at (3 + 1) x 4 =
// 16 in the tests below.
HParams file_values(int chunk, int fifo, int cache, int update) {
    HParams hp;
    hp.max_speakers = 4;
    hp.stream_chunk_len = chunk;
    hp.stream_fifo_len = fifo;
    hp.stream_spkcache_len = cache;
    hp.stream_update_period = update;
    return hp;
}

// chunk, rc, fifo, update, cache
std::array<int, 5> values(const StreamConfig & c) {
    // The expected arrays in the tests rely on this order, which differs from Preset's only in
    // nothing but the missing name; left_context is absent and needs its own check.
    return {c.chunk_len, c.right_context, c.fifo_len, c.update_period, c.spkcache_len};
}

TEST(SortformerStreamConfig, FileValuesAndPresets) {
    // The three zeros turn into 188, while fifo 7 passes through unchanged.
    const HParams hp = file_values(0, 7, 0, 0);
    const StreamConfig base = murmex::sortformer::resolve_stream_config(hp, 0);
    EXPECT_EQ(values(base), (std::array<int, 5>{188, 1, 7, 188, 188}));
    // No file value or preset sets left_context, so this is the default of StreamConfig itself.
    EXPECT_EQ(base.left_context, 1);
    EXPECT_EQ(base.silence_pad_per_speaker, 3);
    EXPECT_EQ(base.absent_index, 99999);
    EXPECT_EQ(base.first_chunk_frames, 0);
    struct Case {
        int preset;
        std::array<int, 5> want;
    };
    // Presets 1 to 3 replace all five values, fifo 7 included; 4 and -1 lie outside that range and
    // leave the file values standing.
    const Case cases[] = {
        {1, {340, 40, 40, 300, 188}}, {2, {124, 1, 124, 124, 188}}, {3, {6, 7, 188, 144, 188}},
        {4, {188, 1, 7, 188, 188}},   {-1, {188, 1, 7, 188, 188}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(values(murmex::sortformer::resolve_stream_config(hp, c.preset)), c.want) << c.preset;
    }
}

TEST(SortformerStreamConfig, EnvironmentOverrides) {
    // These differ from preset 2 in chunk, fifo, update and cache, so a row that ends on 124, 124,
    // 124 and 188 shows that the preset replaced them.
    const HParams hp = file_values(20, 10, 24, 20);
    struct Case {
        const char * name;
        const char * value;
        std::array<int, 5> want;
        bool warns;
    };
    // A value that cannot be read as a number, or that overflows long, is skipped silently, so
    // "abc" and the twenty-digit row expect no warning. A number that is read but refused does
    // warn: 15 is below the cache minimum of 16, and 65537 survives the narrowing clamp only to
    // fail the range check.
    const Case cases[] = {
        {"MURMEX_SORTFORMER_STREAM_PRESET", "small", {20, 1, 10, 20, 24}, false},
        {"MURMEX_SORTFORMER_STREAM_PRESET", "LOW_LATENCY", {124, 1, 124, 124, 188}, false},
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", "abc", {124, 1, 124, 124, 188}, false},
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", "12x", {12, 1, 124, 124, 188}, false},
        {"MURMEX_SORTFORMER_STREAM_RC", "3", {124, 3, 124, 124, 188}, false},
        {"MURMEX_SORTFORMER_STREAM_FIFO_LEN", "0", {124, 1, 0, 124, 188}, false},
        // Refused, the preset's value kept.
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", "0", {124, 1, 124, 124, 188}, true},
        {"MURMEX_SORTFORMER_STREAM_UPDATE_PERIOD", "-5", {124, 1, 124, 124, 188}, true},
        {"MURMEX_SORTFORMER_STREAM_FIFO_LEN", "-1", {124, 1, 124, 124, 188}, true},
        {"MURMEX_SORTFORMER_STREAM_SPKCACHE_LEN", "15", {124, 1, 124, 124, 188}, true},
        {"MURMEX_SORTFORMER_STREAM_RC", "65537", {124, 1, 124, 124, 188}, true},
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", "99999999999999999999", {124, 1, 124, 124, 188}, false},
        // Speakers x frames would reach the absent marker.
        {"MURMEX_SORTFORMER_STREAM_CHUNK_LEN", "30000", {124, 1, 124, 124, 188}, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        murmex_test::LogCapture log;
        // A row must see no variable but its own: a leftover preset of "small" would change the
        // base values of the rows after it.
        ScopedEnv env(c.name, c.value);
        EXPECT_EQ(values(murmex::sortformer::resolve_stream_config(hp, 2)), c.want);
        // Matches the wording of the resolver's warning, so the two must change together.
        EXPECT_EQ(log.contains(MURMEX_LOG_WARN, "ignoring"), c.warns);
    }
    {
        // Checked apart from the table because values() does not carry left_context.
        ScopedEnv lc("MURMEX_SORTFORMER_STREAM_LC", "4");
        EXPECT_EQ(murmex::sortformer::resolve_stream_config(hp, 0).left_context, 4);
    }
}

TEST(SortformerStreamConfig, RangeCheck) {
    struct Case {
        const char * what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(StreamConfig &);
        murmex_status want;
    };
    // The last two rows straddle the flat index limit. With the default cache of 188, fifo 0 and
    // silence pad 3, the frame sums are 24999 and 25000; times 4 speakers that is 99996, below
    // 99999, and 100000, above it. Changing one of those defaults shifts both rows.
    const Case cases[] = {
        {"defaults", [](StreamConfig &) {}, MURMEX_STATUS_OK},
        {"chunk 0", [](StreamConfig & c) { c.chunk_len = 0; }, MURMEX_STATUS_INVALID_ARGUMENT},
        {"update 0", [](StreamConfig & c) { c.update_period = 0; }, MURMEX_STATUS_INVALID_ARGUMENT},
        {"lc negative", [](StreamConfig & c) { c.left_context = -1; }, MURMEX_STATUS_INVALID_ARGUMENT},
        {"fifo above 2^16", [](StreamConfig & c) { c.fifo_len = 65537; }, MURMEX_STATUS_INVALID_ARGUMENT},
        {"cache (P + 1) x S", [](StreamConfig & c) { c.spkcache_len = 16; }, MURMEX_STATUS_OK},
        {"cache below", [](StreamConfig & c) { c.spkcache_len = 15; }, MURMEX_STATUS_INVALID_ARGUMENT},
        {"flat index 99998", [](StreamConfig & c) { c.chunk_len = 24999 - 188 - 3; }, MURMEX_STATUS_OK},
        {"flat index 99999", [](StreamConfig & c) { c.chunk_len = 25000 - 188 - 3; },
         MURMEX_STATUS_INVALID_ARGUMENT},
    };
    for (const Case & c : cases) {
        // A fresh default each time keeps one row's edit from leaking into the next, so each
        // verdict comes from a single changed field.
        StreamConfig cfg;
        c.edit(cfg);
        EXPECT_EQ(murmex::sortformer::check_stream_config(cfg, 4, "test"), c.want) << c.what;
    }
}

} // namespace
} // namespace sortformer_test
