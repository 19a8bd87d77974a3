/*
 * Exercises reading tensors from GGUF files, as host tables and as backend weights, and the
 * widening or repacking of weights for the CPU. The file tests write a small file, open its index
 * as a GgufFile and pass both index and path to the function under test, since the data is read
 * from the path. For uploads the order is fixed: create the tensors without data, give them a
 * buffer, then load. Faults are checked by status or result code and by the captured log text. The
 * two matrix tests compare products instead of bytes, because a repacked layout doesn't keep the
 * plain byte order.
 */
#include <gtest/gtest.h>

#include "core/gguf_file.h"
#include "core/repacked_weights.h"
#include "core/tensor_data.h"
#include "log_capture.h"
#include "support/gguf_writer.h"
#include "temp_dir.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Holds a file with one F32 table and one F16 tensor, written and opened before each test. Members
// are destroyed in reverse order, so `file` goes before `dir` removes the folder it was opened
// from.
class TensorData : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::GgufWriter writer;
        writer.set_str("general.architecture", "whisper");
        const std::vector<float> bank = {1, 2, 3, 4, 5, 6};
        writer.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {3, 2}, bank);
        // These four values are exact in half precision, so the test that widens them to F32 can
        // compare with ==.
        writer.add_tensor("half", GGML_TYPE_F16, {4}, std::vector<float>{1, -2, 0.5f, 8});
        path = dir.file("data.gguf");
        ASSERT_TRUE(writer.write(path).has_value());
        ASSERT_EQ(murmex::GgufFile::open(file, path.c_str()), MURMEX_STATUS_OK);
    }
    murmex_test::TempDir dir;
    murmex_test::LogCapture log;
    std::string path;
    murmex::GgufFile file;
};

// The product of `w` (viewed through a reshape, as the encoders use pointwise weights, when asked) and x
// on `cpu` matches the product of `reference` and x to 1e-5 of its largest output.
void expect_same_products(ggml_backend_t cpu, ggml_tensor * w, ggml_tensor * reference, ggml_tensor * x,
                          bool through_reshape) {
    // The last field is no_alloc: this context holds only tensor and graph records, and the graph
    // allocator below provides memory for the results. `w`, `reference` and `x` must already have
    // buffers and data.
    ggml_context * gctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * weight = through_reshape ? ggml_reshape_2d(gctx, w, reference->ne[0], reference->ne[1]) : w;
    ggml_tensor * got_t = ggml_mul_mat(gctx, weight, x);
    ggml_tensor * want_t = ggml_mul_mat(gctx, reference, x);
    ggml_cgraph * graph = ggml_new_graph(gctx);
    ggml_build_forward_expand(graph, got_t);
    ggml_build_forward_expand(graph, want_t);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // ASSERT macros return from the enclosing void function only, so a failure here leaves this
    // helper and the caller still reaches its own frees.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc, graph));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(got_t))), want(got.size());
    ggml_backend_tensor_get(got_t, got.data(), 0, got.size() * sizeof(float));
    ggml_backend_tensor_get(want_t, want.data(), 0, want.size() * sizeof(float));
    float largest = 0.0f, worst = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
        largest = std::max(largest, std::fabs(want[i]));
        worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    // Without this check two all-zero products would pass, since a worst error of 0 is within 1e-5
    // * 0.
    EXPECT_GT(largest, 0.0f);
    EXPECT_LE(worst, 1e-5f * largest);
    ggml_gallocr_free(galloc);
    ggml_free(gctx);
}

} // namespace

// Walks through the result codes of read_f32_tensor: 0 for a good read, 1 for an absent tensor, 2
// for a wrong type, 3 for a wrong element count and 4 for data that can't be read.
TEST_F(TensorData, HostTablesAndTheirFaults) {
    // Starts non-empty to show that a read replaces the contents instead of appending to them.
    std::vector<float> out{9};
    EXPECT_EQ(murmex::read_f32_tensor(file.gguf, path.c_str(), "frontend.mel_filterbank", 6, "fam", out), 0);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(murmex::read_f32_tensor(file.gguf, path.c_str(), "absent", 0, "fam", out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(murmex::read_f32_tensor(file.gguf, path.c_str(), "half", 0, "fam", out), 2);
    EXPECT_TRUE(log.contains("fam: tensor \"half\" has type 1, expected F32 (0)"));
    EXPECT_EQ(murmex::read_f32_tensor(file.gguf, path.c_str(), "frontend.mel_filterbank", 5, "fam", out), 3);
    EXPECT_TRUE(log.contains("fam: tensor \"frontend.mel_filterbank\" has 6 elements, expected 5"));
    // The index still lists the tensor, but the path to read it from does not exist. An expected
    // count of 0 against six elements gives 4 here, not the count fault 3.
    EXPECT_EQ(murmex::read_f32_tensor(file.gguf, dir.file("gone").c_str(), "frontend.mel_filterbank", 0,
                                      "fam", out),
              4);
}

TEST_F(TensorData, UploadsWeightsAndPromotesHalfPrecisionOnTheCpu) {
    ggml_context * weights = nullptr;
    // With no_alloc set, gguf_init_from_file builds the tensors in `weights` without their data,
    // so a backend buffer must be allocated before load_tensor_data has anywhere to write.
    gguf_init_params params{true, &weights};
    gguf_context * with_tensors = gguf_init_from_file(path.c_str(), params);
    ASSERT_NE(with_tensors, nullptr);
    murmex::DeviceSelection selection;
    ASSERT_EQ(murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fam", selection), MURMEX_STATUS_OK);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, selection.primary);
    ASSERT_EQ(murmex::load_tensor_data(path.c_str(), file.gguf, weights, "fam"), MURMEX_STATUS_OK);

    ggml_tensor * half = ggml_get_tensor(weights, "half");
    // Promotion takes the addresses of tensor pointers, so it can make `half` point at the widened
    // tensor. That tensor belongs to a context and buffer handed back to the caller, who frees
    // them as well as the originals.
    std::vector<ggml_tensor **> slots = {&half};
    ggml_context * promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    ASSERT_EQ(murmex::promote_conv_pw_weights(selection, slots, "fam", &promoted_ctx, &promoted_buffer),
              MURMEX_STATUS_OK);
    ASSERT_EQ(half->type, GGML_TYPE_F32);
    std::vector<float> values(4);
    ggml_backend_tensor_get(half, values.data(), 0, 4 * sizeof(float));
    EXPECT_EQ(values, (std::vector<float>{1, -2, 0.5f, 8}));
    EXPECT_TRUE(log.contains("fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));

    // A weight the file does not hold fails the upload.
    ggml_init_params extra_params{ggml_tensor_overhead(), nullptr, true};
    ggml_context * extra = ggml_init(extra_params);
    ggml_set_name(ggml_new_tensor_1d(extra, GGML_TYPE_F32, 4), "not.in.file");
    // The extra tensor gets real memory, so the only thing wrong with its upload is a name that
    // the index lacks.
    ggml_backend_buffer_t extra_buffer = ggml_backend_alloc_ctx_tensors(extra, selection.primary);
    EXPECT_EQ(murmex::load_tensor_data(path.c_str(), file.gguf, extra, "fam"), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: tensor \"not.in.file\" not in gguf data"));
    // Same tensors, but now the path has no file; the log text tells this fault from the missing
    // name, as the status is the same.
    EXPECT_EQ(murmex::load_tensor_data(dir.file("gone").c_str(), file.gguf, extra, "fam"),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("for tensor data"));

    ggml_backend_buffer_free(extra_buffer);
    ggml_free(extra);
    ggml_backend_buffer_free(promoted_buffer);
    ggml_free(promoted_ctx);
    ggml_backend_buffer_free(buffer);
    ggml_free(weights);
    gguf_free(with_tensors);
}

TEST_F(TensorData, TensorClaimingBytesBeyondTheFileIsRefused) {
    // Cut the file inside the data section: the reader's index still lists the tensors.
    const int64_t half = gguf_find_tensor(file.gguf, "half");
    // `half` needs 4 * 2 = 8 bytes and the file keeps the first 2. The cut lies past the data
    // offset, so header and index stay whole, and the refusal has to come at open, before a load
    // is tried.
    std::filesystem::resize_file(path, gguf_get_data_offset(file.gguf) +
                                           gguf_get_tensor_offset(file.gguf, half) + 2);
    murmex::GgufFile cut;
    EXPECT_EQ(murmex::GgufFile::open(cut, path.c_str()), MURMEX_STATUS_GGUF_LOAD_ERROR);
}

namespace {

// Loads every tensor of the file at `path` onto the CPU; the status of the upload.
murmex_status upload_all(const std::string & path) {
    murmex::GgufFile file;
    // A failed open gets a status that neither expectation in NonFiniteWeights accepts, so it
    // can't pass for a refused upload.
    if (murmex::GgufFile::open(file, path.c_str()) != MURMEX_STATUS_OK) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    ggml_context * weights = nullptr;
    gguf_init_params params{true, &weights};
    gguf_context * with_tensors = gguf_init_from_file(path.c_str(), params);
    murmex::DeviceSelection selection;
    murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fam", selection);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, selection.primary);
    const murmex_status status = murmex::load_tensor_data(path.c_str(), file.gguf, weights, "fam");
    ggml_backend_buffer_free(buffer);
    ggml_free(weights);
    gguf_free(with_tensors);
    return status;
}

// One case: a tensor of `count` values stored as `type`, with `bad_value` planted at `bad_index`.
// `name` becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores. For the quantised types `count` must be a multiple of the 32-value block.
struct NonFinite {
    const char * name;
    ggml_type type;
    int64_t count;
    int64_t bad_index; // -1: every value finite
    float bad_value;
};

class NonFiniteWeights : public ::testing::TestWithParam<NonFinite> {};

} // namespace

// The bad value sits in the first block, past the first read piece of a large tensor, or in the last
// element; quantised tensors carry it into their block scale.
TEST_P(NonFiniteWeights, AreRefusedAtUploadNamingTheTensor) {
    const NonFinite & c = GetParam();
    std::vector<float> values(static_cast<size_t>(c.count));
    for (size_t i = 0; i < values.size(); ++i) {
        // Cycles through 97 steps from -0.5 to about 0.49, finite in each type under test, so the
        // planted value is the sole cause of a refusal.
        values[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    }
    if (c.bad_index >= 0) {
        values[static_cast<size_t>(c.bad_index)] = c.bad_value;
    }
    test_support::GgufWriter writer;
    writer.set_str("general.architecture", "whisper");
    // A clean tensor goes first, so the log has to name the damaged one and not simply the first
    // in the file.
    writer.add_tensor("ok.before", GGML_TYPE_F32, {4}, std::vector<float>{1, 2, 3, 4});
    writer.add_tensor("w", c.type, {c.count}, values);
    murmex_test::TempDir dir;
    const std::string path = dir.file("w.gguf");
    ASSERT_TRUE(writer.write(path).has_value());
    murmex_test::LogCapture log;
    // The clean cases guard against false refusals, also on tensors that are read in several
    // pieces.
    if (c.bad_index < 0) {
        EXPECT_EQ(upload_all(path), MURMEX_STATUS_OK);
        EXPECT_FALSE(log.contains("NaN"));
        return;
    }
    EXPECT_EQ(upload_all(path), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains("fam: tensor \"w\" holds NaN or infinite values; the model file is damaged"));
}

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_value = std::numeric_limits<float>::infinity();
constexpr int64_t large = 600'000; // more than one read piece in every type

// Q8_0 index 599'990 lies in the last of 600'000 / 32 = 18'750 blocks, which starts at 599'968;
// Q4_0 index 40 lies in the second block, 32 to 63. F32 index 300'000 sits at byte 1'200'000. The
// packed integers of a quantised block can't express infinity, so the fault shows only in the
// block's scale.
INSTANTIATE_TEST_SUITE_P(
    Types, NonFiniteWeights,
    ::testing::Values(NonFinite{"f32_clean", GGML_TYPE_F32, large, -1, 0},
                      NonFinite{"f32_nan_first", GGML_TYPE_F32, 64, 0, nan_value},
                      NonFinite{"f32_inf_second_piece", GGML_TYPE_F32, large, 300'000, -inf_value},
                      NonFinite{"f16_clean", GGML_TYPE_F16, large, -1, 0},
                      NonFinite{"f16_nan_last", GGML_TYPE_F16, large, large - 1, nan_value},
                      // Beyond the half-precision range: an infinity once converted.
                      NonFinite{"f16_overflow", GGML_TYPE_F16, 64, 5, 1e6f},
                      NonFinite{"bf16_inf", GGML_TYPE_BF16, 64, 63, inf_value},
                      NonFinite{"q8_0_clean", GGML_TYPE_Q8_0, large, -1, 0},
                      NonFinite{"q8_0_inf_scale", GGML_TYPE_Q8_0, large, 599'990, inf_value},
                      NonFinite{"q4_0_inf_scale", GGML_TYPE_Q4_0, 256, 40, inf_value}),
    [](const auto & info) { return std::string(info.param.name); });

// Opening succeeds because the index says nothing about values; it is the read that refuses. The
// result is 4, the same as for a missing file, so the log text tells the two apart, and the finite
// elements aren't left behind in `out`.
TEST_F(TensorData, HostTableWithANaNIsRefused) {
    test_support::GgufWriter writer;
    writer.set_str("general.architecture", "whisper");
    writer.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {3},
                      std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3});
    const std::string damaged = dir.file("nan_table.gguf");
    ASSERT_TRUE(writer.write(damaged).has_value());
    murmex::GgufFile damaged_file;
    ASSERT_EQ(murmex::GgufFile::open(damaged_file, damaged.c_str()), MURMEX_STATUS_OK);
    std::vector<float> out;
    EXPECT_EQ(
        murmex::read_f32_tensor(damaged_file.gguf, damaged.c_str(), "frontend.mel_filterbank", 3, "fam", out),
        4);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("fam: tensor \"frontend.mel_filterbank\" holds NaN or infinite values"));
}

// A Q8_0 matrix in the CPU's repacked layout larger than one read piece uploads whole and multiplies as the
// same bytes in plain Q8_0 do (the layout rearranges a tensor only when given all of it).
TEST_F(TensorData, LargeRepackedWeightUploadsWhole) {
    // A Q8_0 block packs 32 values into 34 bytes, so a row takes 32 * 34 = 1088 bytes and 512 rows
    // take 557'056.
    constexpr int64_t k = 1024, n = 512; // 557 KB of Q8_0
    std::vector<float> values(static_cast<size_t>(k * n));
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>((i * 7919) % 211) / 211.0f - 0.5f;
    }
    test_support::GgufWriter writer;
    writer.set_str("general.architecture", "whisper");
    writer.add_tensor("w", GGML_TYPE_Q8_0, {k, n}, values);
    const std::string large_path = dir.file("repacked.gguf");
    ASSERT_TRUE(writer.write(large_path).has_value());
    murmex::GgufFile large_file;
    ASSERT_EQ(murmex::GgufFile::open(large_file, large_path.c_str()), MURMEX_STATUS_OK);

    ggml_context * weights = nullptr;
    gguf_context * with_tensors = gguf_init_from_file(large_path.c_str(), gguf_init_params{true, &weights});
    ASSERT_NE(with_tensors, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_tensor * w = ggml_get_tensor(weights, "w");
    // Placing must come before loading: it gives `w` its buffer in the repacked layout, and the
    // load then writes through that buffer. Null means there is no such layout here to test.
    ggml_backend_buffer_t repacked = murmex::place_repacked_weights({w}, cpu);
    if (repacked == nullptr) {
        // GTEST_SKIP returns from the test, so what has been made so far is freed first.
        ggml_backend_free(cpu);
        ggml_free(weights);
        gguf_free(with_tensors);
        GTEST_SKIP() << "this processor keeps no repacked Q8_0 layout";
    }
    EXPECT_EQ(murmex::load_tensor_data(large_path.c_str(), large_file.gguf, weights, "fam"),
              MURMEX_STATUS_OK);

    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * plain = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, n);
    // The input shares the row length k with the weight, as ggml_mul_mat requires; its 4 rows give
    // 4 * 512 outputs to compare.
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, 4);
    ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<uint8_t> bytes(ggml_nbytes(plain));
    // Quantises the same floats the writer was given, as n rows of k values from offset 0. Q8_0
    // needs no importance matrix, hence the null.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), bytes.data(), 0, n, k, nullptr);
    ggml_backend_tensor_set(plain, bytes.data(), 0, bytes.size());
    std::vector<float> xs(static_cast<size_t>(4 * k));
    for (size_t i = 0; i < xs.size(); ++i) {
        xs[i] = static_cast<float>((i * 31) % 17) / 17.0f - 0.5f;
    }
    ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
    expect_same_products(cpu, w, plain, x, false);

    ggml_backend_buffer_free(inputs);
    ggml_free(ctx);
    ggml_backend_buffer_free(repacked);
    ggml_backend_free(cpu);
    ggml_free(weights);
    gguf_free(with_tensors);
}

// A pointwise weight large enough for the CPU back end's F16 panels stays F16 there, as the matrix the
// direct product reshapes it to, and that product matches the F32 product of the same values; a small one
// is still widened to F32.
TEST(ConvPointwiseWeights, LargeOnesStayF16AsPanelsAndGiveTheF32Product) {
    if (!ggml_cpu_has_avx2() || !ggml_cpu_has_fma() || !ggml_cpu_has_f16c()) {
        GTEST_SKIP() << "the F16 panels need AVX2, FMA and F16C";
    }
    murmex::DeviceSelection selection;
    ASSERT_EQ(murmex::select_model_backend(MURMEX_BACKEND_CPU, nullptr, "fam", selection), MURMEX_STATUS_OK);
    constexpr int64_t d = 1024, n = 768, rows = 5;
    ggml_context * ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    // The kernel width of 1 comes first, the shape of a pointwise convolution weight. `large`
    // holds 1024 * 768 = 786'432 values and `small` only 8 * 16 = 128, so they fall on either side
    // of the size at which panels are used.
    ggml_tensor * large = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, d, n);
    ggml_tensor * small = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, 8, 16);
    ggml_tensor * plain = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, rows);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, selection.primary);
    std::vector<float> values(static_cast<size_t>(d * n));
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    // Reading the rounded values back makes the F32 reference hold exactly what the F16 weight
    // holds. Otherwise half-precision rounding, up to about 5e-4 of a value, could exceed the 1e-5
    // tolerance of the comparison.
    ggml_fp16_to_fp32_row(half.data(), values.data(), static_cast<int64_t>(values.size()));
    ggml_backend_tensor_set(large, half.data(), 0, ggml_nbytes(large));
    ggml_backend_tensor_set(small, half.data(), 0, ggml_nbytes(small));
    ggml_backend_tensor_set(plain, values.data(), 0, ggml_nbytes(plain));
    const std::vector<float> xs(values.begin(), values.begin() + d * rows);
    ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));

    // Promotion repoints these copies, while `large` and `small` keep naming the tensors in `ctx`.
    ggml_tensor * promoted_large = large;
    ggml_tensor * promoted_small = small;
    std::vector<ggml_tensor **> slots = {&promoted_large, &promoted_small};
    ggml_context * promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    ASSERT_EQ(murmex::promote_conv_pw_weights(selection, slots, "fam", &promoted_ctx, &promoted_buffer),
              MURMEX_STATUS_OK);
    EXPECT_EQ(promoted_small->type, GGML_TYPE_F32);
    ASSERT_EQ(promoted_large->type, GGML_TYPE_F16);
    // The leading 1 is gone: 1 x 1024 x 768 has become the matrix 1024 x 768.
    EXPECT_EQ(ggml_n_dims(promoted_large), 2);
    EXPECT_EQ(promoted_large->ne[0], d);
    // An untouched weight would be F16 too; the buffer name is what shows that the panels were
    // made.
    EXPECT_STREQ(ggml_backend_buffer_name(promoted_large->buffer), "CPU_REPACK");

    // The reshape keeps the shape 1024 x 768 but makes a view, so the panels have to give the
    // right product through a view as well.
    expect_same_products(selection.primary, promoted_large, plain, x, true);

    ggml_backend_buffer_free(promoted_buffer);
    ggml_free(promoted_ctx);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}
