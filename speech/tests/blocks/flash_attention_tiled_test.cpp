// The CPU flash attention of many query rows at once (an encoder's self-attention, a long prompt), which
// runs in query tiles over key tiles with an online softmax, against attention computed in double
// precision from the same (F16-rounded where the kernel takes F16) values. The cases cover partial query
// and key tiles, keys read in place through the head strides (F32) or widened (F16), a per-head mask with
// masked-out keys, tiles and whole rows, grouped heads, a key size unlike the value size, and work split
// across threads in the middle of a tile.

#include "golden_file.h"
#include "support/seeded_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace blocks_test;

struct TiledCase {
    const char * name;
    int64_t queries;
    int64_t keys;
    int64_t heads;
    int64_t kv_heads;
    int64_t key_dim;
    int64_t value_dim;
    ggml_type kv_type;
    bool mask;
    int threads;
};

constexpr float minus_inf = -std::numeric_limits<float>::infinity();

float f16_rounded(float x) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
}

// Mask values: mild scores, with some keys of every row, the tail key tile of head 0 and every key of
// one query row masked out.
std::vector<float> mask_values(const TiledCase & c) {
    std::vector<float> m =
        test_support::seeded_values(static_cast<size_t>(c.keys * c.queries * c.heads), 4, 2.0f);
    for (int64_t h = 0; h < c.heads; ++h) {
        for (int64_t i = 0; i < c.queries; ++i) {
            for (int64_t j = 0; j < c.keys; ++j) {
                float & v = m[static_cast<size_t>((h * c.queries + i) * c.keys + j)];
                const bool tail_tile = h == 0 && j >= 64;
                if ((i + 3 * j) % 7 == 0 || tail_tile || i == c.queries / 2) {
                    v = minus_inf;
                }
                v = f16_rounded(v);
            }
        }
    }
    return m;
}

// Inputs as the encoders hold them: [dim, heads, frames], the kernel gets the head-major views.
struct Inputs {
    std::vector<float> q, k, v, mask;
};

Inputs inputs(const TiledCase & c) {
    Inputs in;
    in.q = test_support::seeded_values(static_cast<size_t>(c.key_dim * c.heads * c.queries), 1);
    in.k = test_support::seeded_values(static_cast<size_t>(c.key_dim * c.kv_heads * c.keys), 2);
    in.v = test_support::seeded_values(static_cast<size_t>(c.value_dim * c.kv_heads * c.keys), 3);
    if (c.kv_type == GGML_TYPE_F16) {
        for (std::vector<float> * values : {&in.k, &in.v}) {
            for (float & x : *values) {
                x = f16_rounded(x);
            }
        }
    }
    if (c.mask) {
        in.mask = mask_values(c);
    }
    return in;
}

// out[frame][head][dim], as the kernel writes it.
std::vector<double> reference(const TiledCase & c, const Inputs & in, double scale) {
    std::vector<double> out(static_cast<size_t>(c.value_dim * c.heads * c.queries), 0.0);
    std::vector<double> p(static_cast<size_t>(c.keys));
    for (int64_t h = 0; h < c.heads; ++h) {
        const int64_t hk = h / (c.heads / c.kv_heads);
        for (int64_t i = 0; i < c.queries; ++i) {
            double top = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < c.keys; ++j) {
                double s = 0.0;
                for (int64_t d = 0; d < c.key_dim; ++d) {
                    s += static_cast<double>(in.q[static_cast<size_t>((i * c.heads + h) * c.key_dim + d)]) *
                         in.k[static_cast<size_t>((j * c.kv_heads + hk) * c.key_dim + d)];
                }
                s *= scale;
                if (c.mask) {
                    s += in.mask[static_cast<size_t>((h * c.queries + i) * c.keys + j)];
                }
                p[static_cast<size_t>(j)] = s;
                top = std::max(top, s);
            }
            if (top == -std::numeric_limits<double>::infinity()) {
                continue; // every key masked out: the kernel writes zeros
            }
            double sum = 0.0;
            for (double & x : p) {
                x = std::exp(x - top);
                sum += x;
            }
            double * o = &out[static_cast<size_t>((i * c.heads + h) * c.value_dim)];
            for (int64_t j = 0; j < c.keys; ++j) {
                for (int64_t d = 0; d < c.value_dim; ++d) {
                    o[d] += p[static_cast<size_t>(j)] / sum *
                            in.v[static_cast<size_t>((j * c.kv_heads + hk) * c.value_dim + d)];
                }
            }
        }
    }
    return out;
}

std::vector<float> attend_tiled(const TiledCase & c, const Inputs & in, float scale) {
    CpuRunner run(64, c.threads);
    ggml_context * ctx = run.ctx();
    ggml_tensor * q_rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.key_dim, c.heads, c.queries);
    ggml_tensor * k_rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.key_dim, c.kv_heads, c.keys);
    ggml_tensor * v_rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.value_dim, c.kv_heads, c.keys);
    ggml_tensor * mask =
        c.mask ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.keys, c.queries, c.heads) : nullptr;
    for (ggml_tensor * t : {q_rows, k_rows, v_rows, mask}) {
        if (t != nullptr) {
            ggml_set_input(t);
        }
    }
    ggml_tensor * q = ggml_permute(ctx, q_rows, 0, 2, 1, 3);
    ggml_tensor * k = ggml_permute(ctx, k_rows, 0, 2, 1, 3);
    ggml_tensor * v = ggml_permute(ctx, v_rows, 0, 2, 1, 3);
    if (c.kv_type != GGML_TYPE_F32) {
        k = ggml_cast(ctx, k, c.kv_type);
        v = ggml_cast(ctx, v, c.kv_type);
    }
    ggml_tensor * out = ggml_flash_attn_ext(
        ctx, q, k, v, mask ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, false);
    ggml_build_forward_expand(gf, out);
    if (!run.allocate(gf)) {
        return {};
    }
    set_values(q_rows, in.q);
    set_values(k_rows, in.k);
    set_values(v_rows, in.v);
    if (mask != nullptr) {
        set_values(mask, in.mask);
    }
    if (!run.compute(gf)) {
        return {};
    }
    return get_values(out);
}

TEST(FlashAttentionTiled, MatchesAttentionInDoublePrecision) {
    const TiledCase cases[] = {
        // Whisper's encoder: 128 + 72 queries against 23 full key tiles and one of 28, keys read in place.
        {"long keys, F32", 200, 1500, 2, 2, 64, 64, GGML_TYPE_F32, false, 1},
        // A Parakeet layer over 10 s: one query tile of 126, F16 keys and values, positional-score mask.
        {"masked, F16", 126, 126, 4, 4, 128, 128, GGML_TYPE_F16, true, 2},
        // Grouped heads, keys longer than values, a query tile of 65 and a key tile of 2 at the ends.
        {"grouped heads, F32", 65, 130, 4, 2, 80, 64, GGML_TYPE_F32, true, 1},
        // Three threads share 300 queries per head in chunks of 50: short query tiles, cut at the chunks.
        {"threads, F16", 300, 301, 2, 1, 64, 128, GGML_TYPE_F16, true, 3},
    };
    for (const TiledCase & c : cases) {
        SCOPED_TRACE(c.name);
        const Inputs in = inputs(c);
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.key_dim));
        const std::vector<double> want = reference(c, in, scale);
        const std::vector<float> got = attend_tiled(c, in, scale);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(std::isfinite(got[i])) << "element " << i;
            worst = std::max(worst, std::fabs(got[i] - want[i]));
        }
        // Values and outputs are at most 1 in size; the F32 kernel stays within about 2e-7 of double.
        EXPECT_LT(worst, 1e-6) << "largest difference";
        std::printf("[ %s ] largest difference from double precision: %.3g\n", c.name, worst);
    }
}

} // namespace
