// Files from the test GGUF writer read back through ggml's own reader with every key type intact and
// tensor data that decodes to the values written.
#include <gtest/gtest.h>

#include "support/gguf_writer.h"
#include "support/seeded_values.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

namespace {

using test_support::GgufWriter;

// Owns both contexts of a loaded file and frees them together, so pointers taken from either are
// valid only while this object lives. With no_alloc false the loader fills `data` with the tensors
// and their bytes. A failed load leaves `gguf` null, which is why the tests assert on it before
// any lookup.
struct ReadBack {
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
    explicit ReadBack(const std::string & path) {
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file(path.c_str(), params);
    }
    ~ReadBack() {
        gguf_free(gguf);
        ggml_free(data);
    }
    int64_t key(const char * name) const { return gguf_find_key(gguf, name); }
};

// The process id keeps test processes running in parallel from overwriting each other's files.
// Within one process the name alone tells files apart, so each test needs its own.
std::string temp_path(const char * name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".gguf"))
        .string();
}

}  // namespace

TEST(GgufWriter, EveryKeyTypeRoundTrips) {
    const std::string path = temp_path("keys");
    {
        // The inner scope destroys the writer before the file is read, so the checks below cannot
        // lean on memory it still holds.
        GgufWriter w;
        // Integer values sit near or at the limits of their types so that a wrong width or sign
        // shows up: 250 read as a signed byte would be -6, and 65000 as a signed 16-bit number
        // would be -536.
        w.set_u8("k.u8", 250);
        w.set_i8("k.i8", -120);
        w.set_u16("k.u16", 65000);
        w.set_i16("k.i16", -32000);
        w.set_u32("k.u32", 4000000000u);
        w.set_i32("k.i32", -2000000000);
        w.set_u64("k.u64", std::numeric_limits<uint64_t>::max());
        w.set_i64("k.i64", std::numeric_limits<int64_t>::min());
        w.set_f32("k.f32", 0.1f);
        // Far below the smallest float, so passing through single precision would turn it into 0.
        w.set_f64("k.f64", 1e-300);
        w.set_bool("k.bool", true);
        w.set_str("k.str", "héllo wörld");
        const int32_t ints[] = {1, -2, 3};
        w.set_array("k.arr_i32", ints);
        const float floats[] = {0.5f, -1.25f};
        w.set_array("k.arr_f32", floats);
        const uint8_t bytes[] = {0, 255};
        w.set_array("k.arr_u8", GGUF_TYPE_UINT8, bytes, 2);
        const double doubles[] = {3.5};
        w.set_array("k.arr_f64", GGUF_TYPE_FLOAT64, doubles, 1);
        // The empty string in the middle checks that a zero length neither ends the array nor
        // shifts the entry after it. The last entry starts with a multi-byte character, so lengths
        // must count bytes.
        w.set_strings("k.arr_str", {"a", "", "▁token"});
        ASSERT_TRUE(w.write(path).has_value());
    }
    ReadBack r(path);
    ASSERT_NE(r.gguf, nullptr);
    // Twelve scalar keys and five arrays; a new key above must raise this count.
    EXPECT_EQ(gguf_get_n_kv(r.gguf), 17);
    EXPECT_EQ(gguf_get_val_u8(r.gguf, r.key("k.u8")), 250);
    EXPECT_EQ(gguf_get_val_i8(r.gguf, r.key("k.i8")), -120);
    EXPECT_EQ(gguf_get_val_u16(r.gguf, r.key("k.u16")), 65000);
    EXPECT_EQ(gguf_get_val_i16(r.gguf, r.key("k.i16")), -32000);
    EXPECT_EQ(gguf_get_val_u32(r.gguf, r.key("k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(r.gguf, r.key("k.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_u64(r.gguf, r.key("k.u64")), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(gguf_get_val_i64(r.gguf, r.key("k.i64")), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(gguf_get_val_f32(r.gguf, r.key("k.f32")), 0.1f);
    EXPECT_EQ(gguf_get_val_f64(r.gguf, r.key("k.f64")), 1e-300);
    EXPECT_TRUE(gguf_get_val_bool(r.gguf, r.key("k.bool")));
    EXPECT_STREQ(gguf_get_val_str(r.gguf, r.key("k.str")), "héllo wörld");

    const int64_t ai = r.key("k.arr_i32");
    // The element type is asserted before the cast, since the data comes back as an untyped
    // pointer and a wrong type would misread it.
    ASSERT_EQ(gguf_get_arr_type(r.gguf, ai), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(r.gguf, ai), 3u);
    EXPECT_EQ(static_cast<const int32_t *>(gguf_get_arr_data(r.gguf, ai))[1], -2);
    const int64_t af = r.key("k.arr_f32");
    ASSERT_EQ(gguf_get_arr_type(r.gguf, af), GGUF_TYPE_FLOAT32);
    EXPECT_EQ(static_cast<const float *>(gguf_get_arr_data(r.gguf, af))[1], -1.25f);
    const int64_t au = r.key("k.arr_u8");
    ASSERT_EQ(gguf_get_arr_type(r.gguf, au), GGUF_TYPE_UINT8);
    EXPECT_EQ(static_cast<const uint8_t *>(gguf_get_arr_data(r.gguf, au))[1], 255);
    const int64_t ad = r.key("k.arr_f64");
    ASSERT_EQ(gguf_get_arr_type(r.gguf, ad), GGUF_TYPE_FLOAT64);
    EXPECT_EQ(static_cast<const double *>(gguf_get_arr_data(r.gguf, ad))[0], 3.5);
    const int64_t as = r.key("k.arr_str");
    ASSERT_EQ(gguf_get_arr_type(r.gguf, as), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(r.gguf, as), 3u);
    EXPECT_STREQ(gguf_get_arr_str(r.gguf, as, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(r.gguf, as, 2), "▁token");
    std::filesystem::remove(path);
}

TEST(GgufWriter, TensorsDecodeToTheirValues) {
    struct Case {
        ggml_type type;
        float tolerance;  // largest error allowed, relative to the values' range of [-1, 1)
    };
    // F32 must match exactly. F16 rounds values below 1 by at most about 0.00024, well under
    // 0.001. Q8_0 scales each block by its largest magnitude over 127, so rounding costs about
    // half a step, near 0.004 against the 0.0079 allowed.
    const Case cases[] = {{GGML_TYPE_F32, 0.0f}, {GGML_TYPE_F16, 1e-3f}, {GGML_TYPE_Q8_0, 1.0f / 127.0f}};
    const std::string path = temp_path("tensors");
    std::vector<std::vector<float>> written;
    {
        GgufWriter w;
        for (size_t i = 0; i < std::size(cases); ++i) {
            // Each tensor holds 64 * 3 * 2 = 384 values, and its row of 64 fills two Q8_0 blocks
            // of 32. The seed changes with the index, so data read from the wrong tensor would not
            // match.
            written.push_back(
                w.add_random_tensor("t." + std::to_string(i), cases[i].type, {64, 3, 2}, 1000 + i));
        }
        ASSERT_TRUE(w.write(path).has_value());
    }
    ReadBack r(path);
    ASSERT_NE(r.gguf, nullptr);
    ASSERT_EQ(gguf_get_n_tensors(r.gguf), 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(ggml_type_name(cases[i].type));
        const std::string name = "t." + std::to_string(i);
        ggml_tensor * t = ggml_get_tensor(r.data, name.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, cases[i].type);
        EXPECT_EQ(t->ne[0], 64);
        EXPECT_EQ(t->ne[1], 3);
        EXPECT_EQ(t->ne[2], 2);
        // Decoding by the stored type lets one comparison serve all three cases. The count comes
        // from the written values, so the shape checks above must hold for the read to stay within
        // the tensor.
        const std::vector<float> got = test_support::decode_to_f32(t->type, t->data, written[i].size());
        float worst = 0.0f;
        for (size_t j = 0; j < got.size(); ++j) {
            worst = std::max(worst, std::fabs(got[j] - written[i][j]));
        }
        EXPECT_LE(worst, cases[i].tolerance);
    }
    std::filesystem::remove(path);
}

TEST(GgufWriter, SeededValuesAreReproducibleAndInRange) {
    const auto a = test_support::seeded_values(1000, 7, 0.5f);
    EXPECT_EQ(a, test_support::seeded_values(1000, 7, 0.5f));
    EXPECT_NE(a, test_support::seeded_values(1000, 8, 0.5f));
    for (float v : a) {
        ASSERT_GE(v, -0.5f);
        // The upper bound is strict because the range is half open, while -0.5 itself is allowed.
        ASSERT_LT(v, 0.5f);
    }
}

TEST(GgufWriter, RejectsARowThatDoesNotFillQuantBlocks) {
    GgufWriter w;
    // 48 values are one and a half Q8_0 blocks of 32. The exception is expected from add_tensor
    // itself, before any file is written.
    const std::vector<float> values(48, 0.0f);
    EXPECT_THROW(w.add_tensor("bad", GGML_TYPE_Q8_0, {48}, values), std::invalid_argument);
}
