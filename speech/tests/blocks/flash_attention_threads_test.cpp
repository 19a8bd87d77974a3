// The CPU flash attention of one query row (a decoder step) over a long KV, such as the cross-attention
// over an encoder's output: the same bits at every thread count, for F32 and F16 caches and KV lengths
// on both sides of where the kernel starts splitting the KV. A sum whose order followed the thread
// count let a greedy decoder pick another word at a near-tie.

#include "golden_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace blocks_test;

constexpr int64_t head_dim = 64;
constexpr int64_t heads = 8;

std::vector<float> pattern(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 4.0f - 2.0f;
    }
    return v;
}

std::vector<float> attend(int64_t kv_length, ggml_type cache_type, int threads) {
    CpuRunner run(64, threads);
    ggml_context * ctx = run.ctx();
    ggml_tensor * q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_dim, 1, heads, 1);
    ggml_tensor * k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_dim, kv_length, heads, 1);
    ggml_tensor * v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head_dim, kv_length, heads, 1);
    for (ggml_tensor * t : {q, k, v})
        ggml_set_input(t);
    ggml_tensor * k_cache = cache_type == GGML_TYPE_F32 ? k : ggml_cast(ctx, k, cache_type);
    ggml_tensor * v_cache = cache_type == GGML_TYPE_F32 ? v : ggml_cast(ctx, v, cache_type);
    ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k_cache, v_cache, nullptr, 0.125f, 0.0f, 0.0f);
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, false);
    ggml_build_forward_expand(gf, out);
    if (!run.allocate(gf))
        return {};
    set_values(q, pattern(static_cast<size_t>(ggml_nelements(q)), 1));
    set_values(k, pattern(static_cast<size_t>(ggml_nelements(k)), 2));
    set_values(v, pattern(static_cast<size_t>(ggml_nelements(v)), 3));
    if (!run.compute(gf))
        return {};
    return get_values(out);
}

TEST(FlashAttentionThreads, OneQueryRowGivesTheSameBitsAtEveryThreadCount) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (const int64_t kv_length : {300, 512, 1500, 4001}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ", KV " + std::to_string(kv_length));
            const std::vector<float> one = attend(kv_length, type, 1);
            ASSERT_EQ(one.size(), static_cast<size_t>(head_dim * heads));
            for (const int threads : {2, 3, 4, 8}) {
                const std::vector<float> got = attend(kv_length, type, threads);
                ASSERT_EQ(got.size(), one.size());
                EXPECT_EQ(std::memcmp(got.data(), one.data(), one.size() * sizeof(float)), 0)
                    << threads << " threads, largest difference " << max_abs_diff(got, one);
            }
        }
    }
}

} // namespace
