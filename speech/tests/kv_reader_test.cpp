// The bounded key reader and the table-driven binder that every family's load goes through.
#include "core/bind_table.h"
#include "core/kv_readers.h"
#include "log_capture.h"

#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Lets unique_ptr release the C contexts, also when a failed ASSERT leaves the test early.
struct GgufFree {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct FreeContext {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};

// One key for each situation the tests need. "fam.huge" is 2147483648, one more than an int32_t
// can hold, and "fam.signed" is an int32 that a uint32 read must refuse.
std::unique_ptr<gguf_context, GgufFree> keys() {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u32(g, "fam.vocab", 100);
    gguf_set_val_u32(g, "fam.eos", 99);
    gguf_set_val_u32(g, "fam.huge", 0x80000000u);
    gguf_set_val_i32(g, "fam.signed", -3);
    gguf_set_val_f32(g, "fam.nan", NAN);
    gguf_set_val_f32(g, "fam.half", 0.5f);
    // The zero sits in the middle, so a fault there also shows that the element's index is
    // reported.
    const int32_t sizes[] = {4, 0, 2};
    gguf_set_arr_data(g, "fam.sizes", GGUF_TYPE_INT32, sizes, 3);
    return std::unique_ptr<gguf_context, GgufFree>(g);
}

} // namespace

TEST(KvReader, EveryKeyIsReadWithinItsBound) {
    const auto g = keys();
    murmex_test::LogCapture log;
    // `missing` starts at 7, so reading 5 later proves that the fallback was written and not just
    // left alone.
    int32_t vocab = 0, eos = 0, missing = 7, sig = 0;
    float half = 0.0f, fallback = 0.0f;
    murmex::KvReader kv(g.get(), "fam", "fam.");
    // The chain has to fill `vocab` before below(vocab) is evaluated, which C++17 guarantees for
    // chained calls. With vocab at 100 the highest id allowed is 99, just what "fam.eos" holds.
    kv.u32("vocab", vocab, murmex::between(1, 1000))
        .u32("eos", eos, murmex::below(vocab))
        .u32_or("absent", 5, missing, murmex::at_least(1))
        .i32_or("signed", 0, sig, murmex::between(-4, 4))
        .f32("half", half, {0.0, 1.0})
        .f32_or("absent_f", 2.5f, fallback);
    EXPECT_TRUE(kv.ok());
    EXPECT_EQ(vocab, 100);
    EXPECT_EQ(eos, 99);
    EXPECT_EQ(missing, 5);
    EXPECT_EQ(sig, -3);
    EXPECT_FLOAT_EQ(half, 0.5f);
    EXPECT_FLOAT_EQ(fallback, 2.5f);
    // Falling back for an absent optional key is not a fault and logs nothing.
    EXPECT_TRUE(log.lines.empty());
}

TEST(KvReader, TheFirstFaultIsLoggedOnceAndStopsTheReader) {
    const auto g = keys();
    struct Case {
        const char * what;
        // A plain function pointer is enough, because the lambdas capture nothing and create their
        // own targets.
        void (*read)(murmex::KvReader &);
        const char * message;
    };
    const Case cases[] = {
        {"id at the vocabulary size",
         [](murmex::KvReader & kv) {
             // below(99) ends at 98, so the stored 99 misses by one.
             int32_t v = 0;
             kv.u32("eos", v, murmex::below(99));
         },
         "fam: KV \"fam.eos\" = 99 is outside [0, 98]"},
        {"uint32 past int32",
         [](murmex::KvReader & kv) {
             // The value is compared before it is narrowed to int32_t, so the message shows
             // 2147483648 and not a negative number.
             int32_t v = 0;
             kv.u32("huge", v, murmex::at_least(1));
         },
         "fam: KV \"fam.huge\" = 2147483648 is outside [1, 2147483647]"},
        {"missing required",
         [](murmex::KvReader & kv) {
             int32_t v = 0;
             kv.u32("absent", v, murmex::at_least(0));
         },
         "fam: required KV \"fam.absent\" missing or wrong type"},
        {"optional of the wrong type",
         [](murmex::KvReader & kv) {
             // The key exists but is an int32. The fallback of 1 is for absent keys only, so a
             // wrong type is a fault even for an optional key.
             int32_t v = 0;
             kv.u32_or("signed", 1, v, murmex::at_least(0));
         },
         "fam: optional KV \"fam.signed\" has wrong type"},
        {"NaN is outside every range",
         [](murmex::KvReader & kv) {
             // No range is passed, and the default is [-inf, inf]. NaN still fails, since it
             // compares false with both ends.
             float v = 0.0f;
             kv.f32("nan", v);
         },
         "fam: KV \"fam.nan\" = nan is outside [-inf, inf]"},
        {"array element",
         [](murmex::KvReader & kv) {
             // Element 0 is 4 and passes, and element 1 is 0 and is named in the message.
             std::vector<int32_t> v;
             kv.int_array("sizes", v, murmex::at_least(1));
         },
         "fam: KV \"fam.sizes[1]\" = 0 is outside [1, 2147483647]"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture and a new reader for each case, because a reader stays failed after its
        // first fault.
        murmex_test::LogCapture log;
        murmex::KvReader kv(g.get(), "fam", "fam.");
        c.read(kv);
        int32_t after = 42;
        kv.u32("vocab", after, murmex::at_least(1)); // skipped once a fault is recorded
        EXPECT_FALSE(kv.ok());
        EXPECT_EQ(kv.status(), MURMEX_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(after, 42);
        // Has to be an ASSERT, as the next line indexes the first entry. The count also shows that
        // the skipped read logged nothing.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].second, c.message);
    }
}

TEST(BindTable, ShapesComeFromNamedDimensions) {
    // Binding looks at names, types and shapes, so the context has room for eight tensor headers
    // and holds no data.
    ggml_init_params params{8 * ggml_tensor_overhead(), nullptr, true};
    std::unique_ptr<ggml_context, FreeContext> ctx(ggml_init(params));
    ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 32, 64), "blk.1.w");
    ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 64), "blk.1.b");
    ggml_set_name(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 3, 1, 32), "conv");
    // These are names that the rows refer to. "2d" is the dimension of size 64 here, not a count
    // of axes.
    const murmex::Dims dims = {{"d", 32}, {"2d", 64}};
    using murmex::WeightKind;
    ggml_tensor *w = nullptr, *b = nullptr, *conv = nullptr;
    murmex_test::LogCapture log;
    EXPECT_TRUE(murmex::bind_table(
        ctx.get(), dims,
        {{"blk.%d.w", WeightKind::matrix, {"d", "2d"}, &w}, {"blk.%d.b", WeightKind::vector, {"2d"}, &b}},
        "fam", 1));
    // "3" and "1" are not in `dims` and are taken as literal sizes. The name has no %d, so no
    // index is passed.
    EXPECT_TRUE(
        murmex::bind_table(ctx.get(), dims, {{"conv", WeightKind::conv, {"3", "1", "d"}, &conv}}, "fam"));
    EXPECT_NE(w, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_NE(conv, nullptr);
    EXPECT_TRUE(log.lines.empty());

    // A quantised convolution, an unknown dimension and a missing tensor each stop the table there.
    ggml_tensor * untouched = nullptr;
    // The index 1 turns "blk.%d.w" into "blk.1.w", which is Q8_0, while a conv row takes only f32
    // or f16. The second row would bind, so `untouched` staying null proves that the table stopped
    // at the first.
    EXPECT_FALSE(murmex::bind_table(ctx.get(), dims,
                                    {{"blk.%d.w", WeightKind::conv, {"d", "2d"}, &w},
                                     {"blk.%d.b", WeightKind::vector, {"2d"}, &untouched}},
                                    "fam", 1));
    EXPECT_EQ(untouched, nullptr);
    EXPECT_TRUE(log.contains("fam: tensor \"blk.1.w\" type mismatch: expected one of {f32,f16}, got q8_0"));
    EXPECT_FALSE(
        murmex::bind_table(ctx.get(), dims, {{"blk.%d.b", WeightKind::vector, {"ff"}, &b}}, "fam", 1));
    EXPECT_TRUE(log.contains("fam: tensor \"blk.1.b\" has a shape with unknown dimension \"ff\""));
    // The row itself is valid, but index 2 asks for "blk.2.b" and only block 1 was created.
    EXPECT_FALSE(
        murmex::bind_table(ctx.get(), dims, {{"blk.%d.b", WeightKind::vector, {"2d"}, &b}}, "fam", 2));
    EXPECT_TRUE(log.contains("fam: missing tensor \"blk.2.b\""));
}
