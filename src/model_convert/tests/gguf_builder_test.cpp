/*
 * Exercises the GGUF writer by building small models from generated numbers and reading them back
 * with the ggml library. Keys and tensors are first declared on a builder, each tensor with a
 * callback that yields its values, and write then produces the file. The tests follow that path
 * from both ends: what is stored and in which type, how far quantised values drift, and what
 * remains on disk when a source fails or the caller cancels. The choice of storage type is also
 * tested on its own, without a file.
 */
#include "model_convert/gguf_builder.h"
#include "temp_dir.h"

#include <filesystem>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <unistd.h>

namespace mc = sonvera::model_convert;

namespace {

// Gives a repeatable source whose values climb from -48 to 48 times the scale and start again
// every 97 entries: with 0.01, entry 0 is -0.48, entry 48 is 0 and entry 97 is -0.48 again. Size
// and scale are captured by value, so the source stays valid after this function returns.
mc::TensorSource ramp(std::size_t n, float scale = 0.01f) {
    return [n, scale]() -> std::expected<std::vector<float>, std::string> {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = (static_cast<float>(i % 97) - 48.0f) * scale;
        }
        return v;
    };
}

// A deleter type with no state, so a unique_ptr can be built from the pointer alone.
struct GgufDeleter {
    void operator()(gguf_context * c) const { gguf_free(c); }
};

// Reads keys and tensor descriptions without tensor data. The result is null when the file cannot
// be read, so callers assert on it first.
std::unique_ptr<gguf_context, GgufDeleter> open(const std::filesystem::path & path) {
    gguf_init_params params{true, nullptr};
    return std::unique_ptr<gguf_context, GgufDeleter>(gguf_init_from_file(path.c_str(), params));
}

ggml_type tensor_type(gguf_context * ctx, const char * name) {
    return gguf_get_tensor_type(ctx, gguf_find_tensor(ctx, name));
}

} // namespace

TEST(GgufBuilder, WritesKeysInOrderAndStoresTensorsByKind) {
    TempDir dir;
    mc::GgufBuilder b(mc::FileType::Q8_0);
    b.string("general.architecture", "test");
    b.u32("a.size", 7);
    b.i32_array("a.list", {1, -2, 3});
    b.u32("a.size", 9); // replaced in place, keeps its position
    b.tokens({"x", "y"}, std::vector<std::int32_t>{1, 3});
    ASSERT_TRUE(b.tensor("m.weight", {2, 64}, mc::TensorKind::matrix, ramp(128)));
    ASSERT_TRUE(b.tensor("odd.weight", {2, 40}, mc::TensorKind::matrix, ramp(80)));
    ASSERT_TRUE(b.tensor("c.weight", {4, 1, 3}, mc::TensorKind::conv, ramp(12)));
    ASSERT_TRUE(b.tensor("v.bias", {5}, mc::TensorKind::vector, ramp(5)));
    // Three declarations that must be refused: a name already used, a dimension of zero, and a
    // name of 70 characters, beyond ggml's limit of 64. The builder stays usable afterwards, and
    // the four progress reports below show that none of them was kept.
    EXPECT_FALSE(b.tensor("v.bias", {5}, mc::TensorKind::vector, ramp(5)));
    EXPECT_FALSE(b.tensor("bad.shape", {0, 3}, mc::TensorKind::matrix, ramp(0)));
    EXPECT_FALSE(b.tensor(std::string(70, 'n'), {3}, mc::TensorKind::vector, ramp(3)));

    std::vector<std::size_t> progress;
    const auto out = dir.path / "m.gguf";
    ASSERT_TRUE(b.write(out, [&](std::size_t done, std::size_t) { progress.push_back(done); }));
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4}));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "m.gguf.partial"));

    auto ctx = open(out);
    ASSERT_TRUE(ctx);
    // Three keys were set by name and three more begin at tokenizer.ggml.model. Setting a.size
    // twice adds no seventh.
    ASSERT_EQ(gguf_get_n_kv(ctx.get()), 6);
    EXPECT_STREQ(gguf_get_key(ctx.get(), 1), "a.size");
    EXPECT_EQ(gguf_get_val_u32(ctx.get(), 1), 9u);
    EXPECT_EQ(gguf_get_arr_type(ctx.get(), 2), GGUF_TYPE_INT32);
    EXPECT_STREQ(gguf_get_key(ctx.get(), 3), "tokenizer.ggml.model");
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 3), "unigram");
    EXPECT_EQ(tensor_type(ctx.get(), "m.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(tensor_type(ctx.get(), "odd.weight"), GGML_TYPE_F16); // rows not in blocks of 32
    EXPECT_EQ(tensor_type(ctx.get(), "c.weight"), GGML_TYPE_F16);
    EXPECT_EQ(tensor_type(ctx.get(), "v.bias"), GGML_TYPE_F32);
    // ggml lists dimensions from the innermost outwards, the reverse of the shape given to the
    // builder, so {4, 1, 3} reads back as 3, 1, 4.
    const int64_t * ne = gguf_get_tensor_ne(ctx.get(), gguf_find_tensor(ctx.get(), "c.weight"));
    EXPECT_EQ(ne[0], 3);
    EXPECT_EQ(ne[1], 1);
    EXPECT_EQ(ne[2], 4);
}

TEST(GgufBuilder, KQuantMixesKeepSensitiveMatricesAtSixBits) {
    struct Case {
        mc::FileType file;
        const char * name;
        std::int64_t row;
        mc::StoredType expected;
    };
    // K types pack 256 values to a block and the older types 32, so the row length decides what is
    // possible. 256 and 512 divide evenly; 288 is 9 blocks of 32 and falls back to Q5_0 or Q5_1;
    // 40 fits neither and becomes F16. BF16 has no blocks, so 40 is no obstacle to it.
    const Case cases[] = {
        {mc::FileType::Q4_K_M, "enc.blocks.0.attn.q.weight", 256, mc::StoredType::Q4_K},
        {mc::FileType::Q4_K_M, "enc.blocks.0.attn.v.weight", 256, mc::StoredType::Q6_K},
        {mc::FileType::Q5_K_M, "dec.blocks.1.ffn.fc2.weight", 512, mc::StoredType::Q6_K},
        {mc::FileType::Q5_K_M, "dec.blocks.1.ffn.fc1.weight", 512, mc::StoredType::Q5_K},
        {mc::FileType::Q4_K_M, "dec.token_embd.weight", 384, mc::StoredType::Q8_0}, // 384 = 1.5 K blocks
        {mc::FileType::Q4_K_M, "enc.blocks.0.attn.q.weight", 288, mc::StoredType::Q5_0},
        {mc::FileType::Q5_K_M, "enc.blocks.0.attn.q.weight", 288, mc::StoredType::Q5_1},
        {mc::FileType::Q6_K, "dec.blocks.0.self_attn.q.weight", 40, mc::StoredType::F16},
        {mc::FileType::BF16, "m.weight", 40, mc::StoredType::BF16},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(mc::storage_type(c.file, mc::TensorKind::matrix, c.name, c.row), c.expected) << c.name;
    }
    // Convolution kernels follow another rule than matrices: they stay F32 in a BF16 file and F16
    // in a Q4_K_M one.
    EXPECT_EQ(mc::storage_type(mc::FileType::BF16, mc::TensorKind::conv, "c", 3), mc::StoredType::F32);
    EXPECT_EQ(mc::storage_type(mc::FileType::Q4_K_M, mc::TensorKind::conv, "c", 3), mc::StoredType::F16);
}

TEST(GgufBuilder, QuantisedValuesComeBackWithinTheirTypesError) {
    TempDir dir;
    // Rows of 256 values are exactly one K block, so the K types can be used without a fallback.
    const std::size_t n = 4 * 256;
    // Each limit leaves room above the rounding error. For Q8_0 the largest value, 0.48, over 127
    // steps gives a step of about 0.0038 and an error of about 0.0019, against 0.004 allowed.
    for (auto [file, tolerance] :
         {std::pair{mc::FileType::Q8_0, 0.004f}, std::pair{mc::FileType::Q6_K, 0.01f},
          std::pair{mc::FileType::Q4_K_M, 0.05f}, std::pair{mc::FileType::BF16, 0.002f}}) {
        mc::GgufBuilder b(file);
        ASSERT_TRUE(b.tensor("m.weight", {4, 256}, mc::TensorKind::matrix, ramp(n)));
        const auto out = dir.path / "q.gguf";
        ASSERT_TRUE(b.write(out));
        gguf_init_params params{false, nullptr};
        ggml_context * data = nullptr;
        // With no_alloc false and a place for the context, gguf also creates a ggml context
        // holding the tensor data. It belongs to the caller and is separate from the gguf context,
        // hence the ggml_free at the end of the pass.
        params.ctx = &data;
        std::unique_ptr<gguf_context, GgufDeleter> ctx(gguf_init_from_file(out.c_str(), params));
        ASSERT_TRUE(ctx);
        ggml_tensor * t = ggml_get_tensor(data, "m.weight");
        std::vector<float> back(n);
        // Decodes by the type found in the file, so the comparison does not depend on which type
        // the builder picked.
        ggml_get_type_traits(t->type)->to_float(t->data, back.data(), static_cast<int64_t>(n));
        const auto expected = *ramp(n)();
        float worst = 0;
        for (std::size_t i = 0; i < n; ++i) {
            worst = std::max(worst, std::abs(back[i] - expected[i]));
        }
        EXPECT_LT(worst, tolerance) << mc::file_type_key(file);
        ggml_free(data);
    }
}

TEST(GgufBuilder, FailedOrCancelledWritesLeaveNoFile) {
    TempDir dir;
    const auto out = dir.path / "m.gguf";
    auto failing = []() -> std::expected<std::vector<float>, std::string> {
        return std::unexpected("unreadable");
    };
    auto short_source = []() -> std::expected<std::vector<float>, std::string> {
        return std::vector<float>(3);
    };
    struct Case {
        const char * what;
        mc::TensorSource second;
        bool cancel;
    };
    const Case cases[] = {
        {"source error", failing, false}, {"wrong length", short_source, false}, {"cancel", ramp(4), true}};
    // The first tensor is good and the trouble comes with the second, so the write fails when it
    // is already under way. Both declarations succeed even for a failing source, since its error
    // only comes out in write.
    for (const auto & c : cases) {
        mc::GgufBuilder b(mc::FileType::F32);
        ASSERT_TRUE(b.tensor("a", {4}, mc::TensorKind::vector, ramp(4)));
        ASSERT_TRUE(b.tensor("b", {4}, mc::TensorKind::vector, c.second));
        int asked = 0;
        // The counter moves only in the cancel case, which says yes on the second poll. Its second
        // source is valid, so nothing but the cancel can make that write fail.
        auto result = b.write(out, {}, [&] { return c.cancel && ++asked == 2; });
        EXPECT_FALSE(result) << c.what;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(dir.path / "m.gguf.partial")) << c.what;
    }
    mc::GgufBuilder nul(mc::FileType::F32);
    // The explicit length of 3 keeps the zero byte inside the string; built from the literal alone
    // it would end after "a". The refusal is seen at write, which must leave no file.
    nul.string("k", std::string("a\0b", 3));
    EXPECT_FALSE(nul.write(out));
    EXPECT_FALSE(std::filesystem::exists(out));
}
