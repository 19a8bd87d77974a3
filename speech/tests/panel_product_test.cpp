// Matrix products of F32 and F16 weight matrices of 512 Ki values and more against 32 input rows and more,
// which the CPU back end computes in cache-blocked panels, against a float64 reference on the host (of the
// F16 weights as stored). Sums run in F32 over blocks of at most 256 of K and then across the blocks, so an
// output may be off by up to (256 + K / 256) x 2^-24 of the sum of its terms' magnitudes (1.6e-5 at these
// sizes); 2e-5 of that sum leaves room for this and none for a lost or doubled term (at least 1e-3 of it),
// nor for F16 weights multiplied with inputs rounded to F16 (about 4e-4 / sqrt(K) per output, spread).
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/repacked_weights.h"
#include "random_values.h"

namespace {

struct PanelCase {
    int64_t k;        // inner size
    int64_t rows;     // weight rows (output width)
    int64_t inputs;   // input rows
    int64_t planes;   // input planes
    int64_t w_planes; // weight planes, each shared by planes / w_planes input planes
    int64_t stride;   // input row stride in floats; k for packed rows
    ggml_type type;   // of the weights
};

void PrintTo(const PanelCase & c, std::ostream * os) {
    *os << ggml_type_name(c.type) << " k=" << c.k << " rows=" << c.rows << " inputs=" << c.inputs
        << " planes=" << c.planes << "/" << c.w_planes << " stride=" << c.stride;
}

using murmex_test::random_values;

std::string case_name(const ::testing::TestParamInfo<PanelCase> & info) {
    const PanelCase & c = info.param;
    char name[128];
    std::snprintf(name, sizeof(name), "%s_k%lld_rows%lld_inputs%lld_planes%lld_%lld_stride%lld",
                  ggml_type_name(c.type), static_cast<long long>(c.k), static_cast<long long>(c.rows),
                  static_cast<long long>(c.inputs), static_cast<long long>(c.planes),
                  static_cast<long long>(c.w_planes), static_cast<long long>(c.stride));
    return std::string(name);
}

struct Product {
    std::vector<float> weights; // as stored (F16 widened)
    std::vector<float> inputs;  // every input plane, rows `stride` apart
    std::vector<float> outputs;
    bool repacked = false; // the weights went into the back end's repacked buffer
};

// The product of c's weights and inputs on the CPU back end, with the weights placed in the repacked buffer
// when `repack` is set (and the back end takes them) or in a plain one.
Product run_product(const PanelCase & c, bool repack) {
    Product out;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 3);
    ggml_context * ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * w = ggml_new_tensor_3d(ctx, c.type, c.k, c.rows, c.w_planes);
    ggml_tensor * x_all = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.stride, c.inputs, c.planes);
    ggml_backend_buffer_t repacked = repack ? murmex::place_repacked_weights({w}, cpu) : nullptr;
    ggml_backend_buffer_t leaves = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    out.repacked = repacked != nullptr && std::strcmp(ggml_backend_buffer_name(w->buffer), "CPU_REPACK") == 0;

    const size_t w_count = static_cast<size_t>(c.k * c.rows * c.w_planes);
    out.weights = random_values(w_count, 1);
    if (c.type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(w_count);
        ggml_fp32_to_fp16_row(out.weights.data(), half.data(), static_cast<int64_t>(w_count));
        ggml_fp16_to_fp32_row(half.data(), out.weights.data(), static_cast<int64_t>(w_count));
        ggml_backend_tensor_set(w, half.data(), 0, ggml_nbytes(w));
    } else {
        ggml_backend_tensor_set(w, out.weights.data(), 0, ggml_nbytes(w));
    }
    out.inputs = random_values(static_cast<size_t>(ggml_nelements(x_all)), 2);
    ggml_backend_tensor_set(x_all, out.inputs.data(), 0, ggml_nbytes(x_all));

    ggml_tensor * x = ggml_view_3d(ctx, x_all, c.k, c.inputs, c.planes, x_all->nb[1], x_all->nb[2], 0);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(galloc, gf));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
    out.outputs.resize(static_cast<size_t>(ggml_nelements(y)));
    ggml_backend_tensor_get(y, out.outputs.data(), 0, out.outputs.size() * sizeof(float));

    ggml_gallocr_free(galloc);
    if (repacked != nullptr) {
        ggml_backend_buffer_free(repacked);
    }
    ggml_backend_buffer_free(leaves);
    ggml_free(ctx);
    ggml_backend_free(cpu);
    return out;
}

// Outputs off from the float64 sum by more than 2e-5 of the sum of the terms' magnitudes, and the worst
// such ratio.
std::pair<int64_t, double> errors_against_float64(const PanelCase & c, const Product & r) {
    int64_t wrong = 0;
    double worst = 0.0;
    for (int64_t p = 0; p < c.planes; ++p) {
        const float * wp = r.weights.data() + (p / (c.planes / c.w_planes)) * c.k * c.rows;
        for (int64_t n = 0; n < c.inputs; ++n) {
            const float * xn = r.inputs.data() + (p * c.inputs + n) * c.stride;
            for (int64_t m = 0; m < c.rows; ++m) {
                double sum = 0.0;
                double magnitude = 0.0;
                for (int64_t i = 0; i < c.k; ++i) {
                    const double term = static_cast<double>(wp[m * c.k + i]) * xn[i];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                const double error = std::fabs(r.outputs[(p * c.inputs + n) * c.rows + m] - sum) / magnitude;
                worst = std::max(worst, error);
                wrong += error > 2e-5 ? 1 : 0;
            }
        }
    }
    return {wrong, worst};
}

class PanelProduct : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelProduct, MatchesFloat64Reference) {
    const PanelCase c = GetParam();
    const auto [wrong, worst] = errors_against_float64(c, run_product(c, false));
    EXPECT_EQ(wrong, 0) << "worst error " << worst << " of the terms' magnitude";
}

// Whole panels and sixes of rows; ragged weight rows and input rows with an inner size that is neither a
// K block nor a multiple of eight; several K blocks; a strided input view; weight planes shared by
// several input planes; the fewest input rows that take the panels; input rows in several chunks and
// blocks; the same with F16 weights.
constexpr ggml_type f32 = GGML_TYPE_F32;
constexpr ggml_type f16 = GGML_TYPE_F16;
INSTANTIATE_TEST_SUITE_P(
    Shapes, PanelProduct,
    ::testing::Values(PanelCase{512, 1040, 36, 1, 1, 512, f32}, PanelCase{203, 2600, 37, 1, 1, 203, f32},
                      PanelCase{1100, 480, 64, 1, 1, 1100, f32}, PanelCase{136, 3900, 50, 1, 1, 160, f32},
                      PanelCase{256, 2056, 40, 4, 2, 256, f32}, PanelCase{512, 1040, 32, 2, 1, 544, f32},
                      PanelCase{1024, 1024, 40, 1, 1, 1024, f16}, PanelCase{203, 2600, 37, 1, 1, 203, f16},
                      PanelCase{1100, 480, 64, 1, 1, 1100, f16}, PanelCase{256, 2056, 40, 4, 2, 264, f16},
                      PanelCase{512, 1040, 250, 1, 1, 512, f32}, PanelCase{512, 1040, 250, 1, 1, 512, f16}),
    case_name);

// F16 weights kept as panels from load on: the same bound, now at every number of input rows, one input
// row included, since no length leaves the panels.
class PackedPanelProduct : public ::testing::TestWithParam<PanelCase> {};

bool packed_panels_built() {
    return ggml_cpu_has_avx2() && ggml_cpu_has_fma() && ggml_cpu_has_f16c();
}

TEST_P(PackedPanelProduct, MatchesFloat64Reference) {
    if (!packed_panels_built()) {
        GTEST_SKIP() << "the F16 panels need AVX2, FMA and F16C";
    }
    const PanelCase c = GetParam();
    const Product r = run_product(c, true);
    ASSERT_TRUE(r.repacked) << "the weights were not repacked";
    const auto [wrong, worst] = errors_against_float64(c, r);
    EXPECT_EQ(wrong, 0) << "worst error " << worst << " of the terms' magnitude";
}

// Whole panels; an inner size that is neither a K block nor a multiple of eight; one, a few and fewer input
// rows than the unpacked panels take; several input chunks; strided input planes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PackedPanelProduct,
    ::testing::Values(PanelCase{1024, 1024, 40, 1, 1, 1024, f16}, PanelCase{203, 2592, 37, 1, 1, 203, f16},
                      PanelCase{1100, 480, 1, 1, 1, 1100, f16}, PanelCase{1100, 480, 5, 1, 1, 1100, f16},
                      PanelCase{512, 1040, 250, 1, 1, 512, f16}, PanelCase{256, 2064, 31, 3, 1, 264, f16}),
    case_name);

// A stream fed an input row at a time must get the outputs it gets fed in blocks, to the bit.
TEST(PackedPanelProduct, SumsInOneOrderAtEveryLength) {
    if (!packed_panels_built()) {
        GTEST_SKIP() << "the F16 panels need AVX2, FMA and F16C";
    }
    const PanelCase block{1100, 480, 40, 1, 1, 1100, f16};
    const Product whole = run_product(block, true);
    ASSERT_TRUE(whole.repacked);
    for (const int64_t inputs : {1, 7, 33}) {
        PanelCase part = block;
        part.inputs = inputs;
        const Product first = run_product(part, true);
        ASSERT_EQ(first.inputs,
                  std::vector<float>(whole.inputs.begin(), whole.inputs.begin() + inputs * block.k));
        EXPECT_EQ(first.outputs,
                  std::vector<float>(whole.outputs.begin(), whole.outputs.begin() + inputs * block.rows))
            << inputs << " input rows";
    }
}

} // namespace
