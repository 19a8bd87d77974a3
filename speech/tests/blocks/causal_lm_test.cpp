// The decoder-only block against Hugging Face transformers' Qwen2 decoder layer (tools/reference), the KV
// cache rules and the gate/up packing.

#include "blocks/causal_lm_block.h"
#include "blocks/gate_up_pack.h"
#include "blocks/kv_cache.h"
#include "golden_file.h"
#include "../log_capture.h"

namespace blocks_test {
using murmex_test::LogCapture;
}

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace blocks_test;
namespace clm = murmex::causal_lm;

// Holds one decoder layer with the golden file's weights, and the helpers that build, fill and run
// graphs on it. A test creates its cache first, builds a graph, allocates it, calls fill() and
// then computes; the cache carries keys and values from one graph to the next.
class Qwen2Block : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(golden.ok()) << "golden file missing";
        backend = ggml_backend_cpu_init();
        emb = golden.i32("hidden");
        inter = golden.i32("intermediate");
        tokens = golden.i32("tokens");
        p.n_heads = golden.i32("n_heads");
        p.n_kv_heads = golden.i32("n_kv_heads");
        p.head_dim = emb / p.n_heads;
        p.n_ctx_orig = golden.i32("n_ctx_orig");
        p.rms_eps = 1e-6f;
        p.rope_base = 10000.0f;
        // Headers only (no_alloc); the nine weights get their memory in one buffer from
        // ggml_backend_alloc_ctx_tensors below.
        ggml_init_params params{ggml_tensor_overhead() * 16, nullptr, true};
        wctx = ggml_init(params);
        const char * names[] = {"attn_norm", "ffn_norm", "q", "k", "v", "o", "gate", "up", "down"};
        for (const char * name : names) {
            const ggml_tensor * src = golden.tensor(name);
            ggml_tensor * t = ggml_new_tensor(wctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
            ggml_set_name(t, name);
        }
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
        // A second loop is needed because the tensors have no memory to write to until the buffer
        // above exists.
        for (const char * name : names) {
            set_values(ggml_get_tensor(wctx, name), golden.values(name));
        }
        w.attn_norm = ggml_get_tensor(wctx, "attn_norm");
        w.ffn_norm = ggml_get_tensor(wctx, "ffn_norm");
        w.q = ggml_get_tensor(wctx, "q");
        w.k = ggml_get_tensor(wctx, "k");
        w.v = ggml_get_tensor(wctx, "v");
        w.o = ggml_get_tensor(wctx, "o");
        w.down = ggml_get_tensor(wctx, "down");
        // The third member is the address that receives the packed tensor, so w.gate_up is filled
        // by pack_gate_up and not by the assignments above.
        const std::vector<murmex::GateUpEntry> entries{
            {ggml_get_tensor(wctx, "gate"), ggml_get_tensor(wctx, "up"), &w.gate_up}};
        ASSERT_EQ(murmex::pack_gate_up(backend, emb, inter, entries, packed, "qwen2 test"), MURMEX_STATUS_OK);
    }
    void TearDown() override {
        murmex::free_packed_gate_up(packed);
        // cache_a is a member, so its destructor would run only after TearDown has freed the
        // backend; emptying it here lets its buffer go first.
        cache_a = clm::KvCache{};
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_backend_free(backend);
    }

    // Columns [first, first + n) of sequence `seq` ("a" or "b"), [emb, n].
    std::vector<float> rows(const char * seq, const char * what, int first, int n) const {
        // The values of one token are contiguous, so token t starts at t * emb.
        const std::vector<float> all = golden.values(std::string(seq) + "." + what);
        return {all.begin() + first * emb, all.begin() + (first + n) * emb};
    }

    struct Inputs {
        ggml_tensor * x;
        ggml_tensor * pos;
        ggml_tensor * mask;
        ggml_tensor * rows;
    };
    // x [emb, n, B], positions [n*B], mask F16 [n_kv, n, 1, B], cache rows I64 [n, B].
    static Inputs inputs(ggml_context * ctx, int emb, int n, int n_kv, int batch) {
        Inputs in{ggml_new_tensor_3d(ctx, GGML_TYPE_F32, emb, n, batch),
                  ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(n) * batch),
                  ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, n, 1, batch),
                  ggml_new_tensor_2d(ctx, GGML_TYPE_I64, n, batch)};
        // The input flag makes the graph allocator give these tensors memory of their own at the
        // start of the graph, so that fill() can write them before the compute.
        for (ggml_tensor * t : {in.x, in.pos, in.mask, in.rows}) {
            ggml_set_input(t);
        }
        return in;
    }
    // Call it after the graph is allocated, since it writes into the tensors' buffers. `first` is
    // the number of tokens already in the cache: with first = 2 and n = 2, each batch entry gets
    // positions 2 and 3 and the same numbers as cache rows.
    static void fill(const Inputs & in, const std::vector<float> & x, int first, int n_kv) {
        const int64_t n = in.x->ne[1];
        const int64_t batch = in.x->ne[2];
        set_values(in.x, x);
        std::vector<int32_t> pos;
        std::vector<int64_t> rows;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv * n * batch));
        for (int64_t b = 0; b < batch; ++b) {
            // Batch entries share the same geometry, so each gets an identical mask, n_kv * n
            // values after the previous one.
            ASSERT_TRUE(clm::prefill_mask(mask.data() + b * n_kv * n, n_kv, static_cast<int>(n), first));
            for (int64_t i = 0; i < n; ++i) {
                pos.push_back(static_cast<int32_t>(first + i));
                rows.push_back(first + i);
            }
        }
        ggml_backend_tensor_set(in.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
        // The allocator gives no buffer to a tensor the graph does not reach, so a null buffer
        // tells that the block took no row index.
        if (in.rows->buffer != nullptr) { // prefill writes rows 0 .. T-1 without an index
            ggml_backend_tensor_set(in.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
        }
        ggml_backend_tensor_set(in.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    // Joins two sequences in batch order: what is passed first belongs to slot 0, the second to
    // slot 1.
    static std::vector<float> concat(std::vector<float> a, const std::vector<float> & b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Prefill of rows [0, n) of `seq` into `slot` of `cache`; returns the block output.
    std::vector<float> prefill(clm::KvCache & cache, const char * seq, int n, uint64_t flags, int slots) {
        CpuRunner run;
        // Nothing precedes a prefill, so the mask is square: n cache rows for n tokens.
        Inputs in = inputs(run.ctx(), emb, n, n, 1);
        ggml_cgraph * gf = ggml_new_graph(run.ctx());
        ggml_tensor * out =
            clm::block_prefill(run.ctx(), gf, ggml_reshape_2d(run.ctx(), in.x, emb, n), w, p, cache, 0, n,
                               ggml_reshape_2d(run.ctx(), in.mask, n, n), in.pos, flags, slots);
        // ASSERT_NE cannot be used in a function that returns a value, hence the EXPECT followed
        // by an early return of an empty result.
        EXPECT_NE(out, nullptr);
        if (out == nullptr) {
            return {};
        }
        ggml_build_forward_expand(gf, out);
        EXPECT_TRUE(run.allocate(gf));
        fill(in, rows(seq, "in", 0, n), 0, n);
        EXPECT_TRUE(run.compute(gf));
        // The values are copied out here because the graph's memory belongs to `run`, which ends
        // with this function; only the cache outlives it.
        return get_values(out);
    }

    GoldenFile golden{"qwen2_block.gguf"};
    ggml_backend_t backend = nullptr;
    ggml_context * wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    murmex::PackedGateUp packed;
    clm::LayerWeights w;
    clm::BlockParams p;
    clm::KvCache cache_a;
    int emb = 0;
    int inter = 0;
    int tokens = 0;
};

// One way to run the block: with or without flash attention, and the type in which the cache
// stores keys and values.
struct CacheCase {
    const char * label;
    bool flash;
    int kv_type;
    float tolerance;
};

// Keys and values rounded to F16 lose precision before they are used, so those cases get a
// tolerance 50 times wider than the F32 ones.
const CacheCase cache_cases[] = {
    {"plain_f32", false, GGML_TYPE_F32, 1e-4f},
    {"flash_f32", true, GGML_TYPE_F32, 1e-4f},
    {"plain_f16", false, GGML_TYPE_F16, 5e-3f},
    {"flash_f16", true, GGML_TYPE_F16, 5e-3f},
};

TEST_F(Qwen2Block, PrefillMatchesTransformers) {
    for (const CacheCase & c : cache_cases) {
        SCOPED_TRACE(c.label);
        // The cache is made anew for each case, since its type changes. The 16 rows must hold the
        // whole golden sequence.
        ASSERT_TRUE(clm::kv_init(cache_a, backend, 16, p.n_kv_heads, p.head_dim, 1, c.kv_type));
        const uint64_t flags = c.flash ? clm::prefill_flash : 0;
        EXPECT_LT(max_abs_diff(prefill(cache_a, "a", tokens, flags, 1), rows("a", "out", 0, tokens)),
                  c.tolerance);
        // Only the last token through the feed-forward part.
        EXPECT_LT(max_abs_diff(prefill(cache_a, "a", tokens, flags | clm::prefill_last_only, 1),
                               rows("a", "out", tokens - 1, 1)),
                  c.tolerance);
    }
}

TEST_F(Qwen2Block, StepsAndChunksAfterAPrefixMatchTheFullPrefill) {
    for (const CacheCase & c : cache_cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(clm::kv_init(cache_a, backend, 16, p.n_kv_heads, p.head_dim, 1, c.kv_type));
        const int prefix = 2;
        // The output is dropped; this call matters for the two rows it leaves in the cache.
        prefill(cache_a, "a", prefix, c.flash ? clm::prefill_flash : 0, 1);
        // Two tokens as one chunk, then one step at a time.
        int first = prefix;
        // Together with the prefix this makes 2 + 2 + 1 + 1 = 6 tokens, which has to be the length
        // of the golden sequence, as the check after the loop confirms.
        for (int n : {2, 1, 1}) {
            CpuRunner run;
            // The mask covers the cached rows and the new ones: 4, 5 and 6 columns in the three
            // rounds.
            const int n_kv = first + n;
            Inputs in = inputs(run.ctx(), emb, n, n_kv, 1);
            ggml_cgraph * gf = ggml_new_graph(run.ctx());
            ggml_tensor * x = ggml_reshape_2d(run.ctx(), in.x, emb, n);
            ggml_tensor * mask = ggml_reshape_2d(run.ctx(), in.mask, n_kv, n);
            ggml_tensor * rows_t = ggml_reshape_1d(run.ctx(), in.rows, n);
            // A single token goes through block_step and a longer run through block_chunk; both
            // write the cache rows named in rows_t.
            ggml_tensor * out = n == 1 ? clm::block_step(run.ctx(), gf, x, w, p, cache_a, 0, n_kv, mask,
                                                         in.pos, rows_t, c.flash)
                                       : clm::block_chunk(run.ctx(), gf, x, w, p, cache_a, 0, n, n_kv, mask,
                                                          in.pos, rows_t, c.flash);
            ASSERT_NE(out, nullptr);
            ggml_build_forward_expand(gf, out);
            ASSERT_TRUE(run.allocate(gf));
            // Only the new tokens are fed in. Their outputs can equal those of the full sequence
            // only if the earlier keys and values are read correctly from the cache.
            fill(in, rows("a", "in", first, n), first, n_kv);
            ASSERT_TRUE(run.compute(gf));
            EXPECT_LT(max_abs_diff(get_values(out), rows("a", "out", first, n)), c.tolerance)
                << "at " << first;
            first += n;
        }
        EXPECT_EQ(first, tokens);
    }
}

TEST_F(Qwen2Block, BatchedPrefillAndStepKeepTheSlotsApart) {
    for (int kv_type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(kv_type);
        const float tol = kv_type == GGML_TYPE_F32 ? 1e-4f : 5e-3f;
        clm::KvCache cache;
        // The 2, 2 are the number of layers and the number of slots, in that order.
        ASSERT_TRUE(clm::kv_init_batched(cache, backend, 16, p.n_kv_heads, p.head_dim, 2, 2, kv_type));
        EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
        // The last token is held back for the batched step that follows.
        const int n = tokens - 1;
        {
            // This runner ends with the inner scope; what the step below needs from the prefill it
            // finds in `cache`.
            CpuRunner run;
            Inputs in = inputs(run.ctx(), emb, n, n, 2);
            ggml_cgraph * gf = ggml_new_graph(run.ctx());
            // Layer 1 of the two-layer cache, so the layer offset is exercised too.
            ggml_tensor * out = clm::block_prefill_batched(run.ctx(), gf, in.x, w, p, cache, 1, n, 2, in.mask,
                                                           in.pos, in.rows, true);
            ASSERT_NE(out, nullptr);
            ggml_build_forward_expand(gf, out);
            ASSERT_TRUE(run.allocate(gf));
            // The two slots hold different sequences, so reading the other slot's rows would show
            // as a wrong output.
            fill(in, concat(rows("a", "in", 0, n), rows("b", "in", 0, n)), 0, n);
            ASSERT_TRUE(run.compute(gf));
            EXPECT_LT(max_abs_diff(get_values(out), concat(rows("a", "out", 0, n), rows("b", "out", 0, n))),
                      tol);
        }
        CpuRunner run;
        Inputs in = inputs(run.ctx(), emb, 1, tokens, 2);
        ggml_cgraph * gf = ggml_new_graph(run.ctx());
        // The step wants one column per slot, so x goes from [emb, 1, 2] to [emb, 2].
        ggml_tensor * out =
            clm::block_step_batched(run.ctx(), gf, ggml_reshape_2d(run.ctx(), in.x, emb, 2), w, p, cache, 1,
                                    tokens, 2, in.mask, in.pos, in.rows, true);
        ASSERT_NE(out, nullptr);
        ggml_build_forward_expand(gf, out);
        ASSERT_TRUE(run.allocate(gf));
        fill(in, concat(rows("a", "in", n, 1), rows("b", "in", n, 1)), n, tokens);
        ASSERT_TRUE(run.compute(gf));
        EXPECT_LT(max_abs_diff(get_values(out), concat(rows("a", "out", n, 1), rows("b", "out", n, 1))), tol);
    }
}

// Fills the slots one by one with the single-sequence prefill, then steps both at once, so the two
// paths must agree on where a slot's rows lie.
TEST_F(Qwen2Block, PrefillIntoASlotFeedsTheBatchedStep) {
    clm::KvCache cache;
    ASSERT_TRUE(clm::kv_init_batched(cache, backend, 16, p.n_kv_heads, p.head_dim, 1, 2, GGML_TYPE_F32));
    const int n = tokens - 1;
    // Slot 1 is filled before slot 0: if the second prefill wrote beyond its own slot, it would
    // spoil these rows and the step's output for "b" would be wrong. One prefill uses flash
    // attention and the other does not, while the step reads both.
    prefill(cache, "b", n, clm::prefill_flash | clm::prefill_slot(1), 2);
    prefill(cache, "a", n, clm::prefill_slot(0), 2);
    CpuRunner run;
    Inputs in = inputs(run.ctx(), emb, 1, tokens, 2);
    ggml_cgraph * gf = ggml_new_graph(run.ctx());
    ggml_tensor * out = clm::block_step_batched(run.ctx(), gf, ggml_reshape_2d(run.ctx(), in.x, emb, 2), w, p,
                                                cache, 0, tokens, 2, in.mask, in.pos, in.rows, true);
    ASSERT_NE(out, nullptr);
    ggml_build_forward_expand(gf, out);
    ASSERT_TRUE(run.allocate(gf));
    fill(in, concat(rows("a", "in", n, 1), rows("b", "in", n, 1)), n, tokens);
    ASSERT_TRUE(run.compute(gf));
    EXPECT_LT(max_abs_diff(get_values(out), concat(rows("a", "out", n, 1), rows("b", "out", n, 1))), 1e-4f);
}

TEST_F(Qwen2Block, GeometryOutsideTheCacheIsRefused) {
    clm::KvCache cache;
    // One layer, two slots and four rows each: small enough that the calls below can overstep each
    // limit by one.
    ASSERT_TRUE(clm::kv_init_batched(cache, backend, 4, p.n_kv_heads, p.head_dim, 1, 2, GGML_TYPE_F32));
    // The graph is never allocated or computed. The blocks must refuse while it is being built, so
    // the inputs stay unfilled.
    CpuRunner run;
    ggml_context * ctx = run.ctx();
    ggml_cgraph * gf = ggml_new_graph(ctx);
    Inputs in = inputs(ctx, emb, 2, 2, 1);
    Inputs two = inputs(ctx, emb, 2, 2, 2);
    ggml_tensor * x2 = ggml_reshape_2d(ctx, in.x, emb, 2);
    ggml_tensor * m2 = ggml_reshape_2d(ctx, in.mask, 2, 2);
    Inputs big = inputs(ctx, emb, 5, 5, 1);
    LogCapture logs;
    // Slot 2 of two slots, and a slot count larger than the cache holds.
    EXPECT_EQ(clm::block_prefill(ctx, gf, x2, w, p, cache, 0, 2, m2, in.pos, clm::prefill_slot(2), 2),
              nullptr);
    // Slot 2 would be valid among the three slots claimed here, so the claim has to be checked
    // against what the cache holds.
    EXPECT_EQ(clm::block_prefill(ctx, gf, x2, w, p, cache, 0, 2, m2, in.pos, clm::prefill_slot(2), 3),
              nullptr);
    // A prompt longer than the capacity, a mask wider than the capacity, a layer past the cache.
    EXPECT_EQ(clm::block_prefill(ctx, gf, ggml_reshape_2d(ctx, big.x, emb, 5), w, p, cache, 0, 5,
                                 ggml_reshape_2d(ctx, big.mask, 5, 5), big.pos, 0, 1),
              nullptr);
    // The two new tokens alone would fit; it is the mask's 5 columns that exceed the 4 rows.
    EXPECT_EQ(clm::block_step(ctx, gf, x2, w, p, cache, 0, 5, ggml_reshape_2d(ctx, big.mask, 5, 5), in.pos,
                              in.rows, true),
              nullptr);
    // Layers count from zero, so index 1 is already past a one-layer cache.
    EXPECT_EQ(clm::block_prefill(ctx, gf, x2, w, p, cache, 1, 2, m2, in.pos, 0, 1), nullptr);
    // Batched forms have no non-flash path.
    EXPECT_EQ(clm::block_step_batched(ctx, gf, x2, w, p, cache, 0, 2, 2, in.mask, in.pos, in.rows, false),
              nullptr);
    EXPECT_EQ(
        clm::block_prefill_batched(ctx, gf, two.x, w, p, cache, 0, 2, 2, two.mask, two.pos, two.rows, false),
        nullptr);
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "causal_lm block_prefill: slot 2 is outside the 2 slots"));
    EXPECT_TRUE(
        logs.contains(MURMEX_LOG_ERROR, "causal_lm block_prefill: 5 cache rows do not fit the capacity 4"));
    EXPECT_TRUE(
        logs.contains(MURMEX_LOG_ERROR, "causal_lm block_step: 5 cache rows do not fit the capacity 4"));
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "causal_lm block_prefill: layer 1 is outside the cache"));
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported"));
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported"));
}

TEST(KvCacheRules, CapacityRounding) {
    const int big = 1 << 30;
    // Each row is the rows needed, the upper limit and the expected capacity. 10000 becomes 12288,
    // which is three times 4096, and not the next power of two, 16384. The limit applies after
    // rounding: 10000 under a limit of 3000 gives 3000, and a limit of 0 gives 0 instead of
    // meaning "no limit".
    const int cases[][3] = {{1, big, 1024},      {1025, big, 2048},   {4096, big, 4096}, {4097, big, 8192},
                            {10000, big, 12288}, {10000, 3000, 3000}, {1, 3000, 1024},   {500, 0, 0}};
    for (const auto & c : cases) {
        EXPECT_EQ(clm::kv_capacity(c[0], c[1]), c[2]) << c[0] << " cap " << c[1];
    }
}

TEST(KvCacheRules, PrefillMaskOpensEarlierPositionsAndItself) {
    std::vector<ggml_fp16_t> m(24);
    // Three new tokens after two cached ones, in rows of 8 columns. Row i opens columns 0 to 2 +
    // i, so row 0 ends at column 2 and row 2 at column 4.
    ASSERT_TRUE(clm::prefill_mask(m.data(), 8, 3, 2));
    auto open = [&](int row, int col) {
        // The mask is added to the attention scores: zero leaves a score as it is, and minus
        // infinity removes the position.
        return ggml_fp16_to_fp32(m[static_cast<size_t>(row * 8 + col)]) == 0.0f;
    };
    for (int col = 0; col < 8; ++col) {
        EXPECT_EQ(open(0, col), col <= 2) << col;
        EXPECT_EQ(open(2, col), col <= 4) << col;
    }
    // Index 7 is the last column of row 0, which is closed.
    EXPECT_TRUE(std::isinf(ggml_fp16_to_fp32(m[7])));
    LogCapture logs;
    // Two cached and three new tokens need 5 columns, so a width of 4 is refused.
    EXPECT_FALSE(clm::prefill_mask(m.data(), 4, 3, 2));
    EXPECT_FALSE(clm::prefill_mask(nullptr, 8, 3, 2));
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR,
                              "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"));
}

TEST(KvCacheRules, PrefillChunkFromTheEnvironment) {
    struct Case {
        // Null stands for an unset variable, which must act like an empty one: the default, with
        // no warning.
        const char * value;
        int expected;
        bool warns;
    };
    // Both ends of the range 1..32768 are allowed, so 32768 is kept, while 0 and 40000 fall back
    // to 2048 with a warning.
    const Case cases[] = {{"0", 2048, true}, {"40000", 2048, true},  {"512", 512, false},
                          {"", 2048, false}, {nullptr, 2048, false}, {"32768", 32768, false}};
    for (const Case & c : cases) {
        if (c.value != nullptr) {
            setenv("MURMEX_PREFILL_CHUNK", c.value, 1);
        } else {
            unsetenv("MURMEX_PREFILL_CHUNK");
        }
        // A new capture per row keeps a warning from an earlier row from counting for this one.
        LogCapture logs;
        EXPECT_EQ(clm::prefill_chunk_size(), c.expected) << (c.value ? c.value : "unset");
        EXPECT_EQ(logs.contains(MURMEX_LOG_WARN, "out of range (1..32768) — using 2048"), c.warns);
    }
    // The last row leaves 32768 in the process environment, where later tests would pick it up.
    unsetenv("MURMEX_PREFILL_CHUNK");
}

TEST(KvCacheRules, InitGrowAndFree) {
    // The backend is created outside the inner scope and freed after it, so the caches'
    // destructors run while it still exists.
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        LogCapture logs;
        clm::KvCache cache;
        // The final 2 is a type the cache does not support; a refused init must leave no buffer
        // behind.
        EXPECT_FALSE(clm::kv_init(cache, backend, 8, 2, 4, 2, 2));
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "causal_lm kv_init: unsupported kv_type=2"));

        // Capacity 4, 2 heads of 4 values and 2 layers: one row takes 8 floats and one layer 32.
        ASSERT_TRUE(clm::kv_init(cache, backend, 4, 2, 4, 2, GGML_TYPE_F32));
        EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
        EXPECT_EQ(cache.batch, 1);
        // Rows 0..2 of both layers get known values.
        std::vector<float> k(static_cast<size_t>(ggml_nelements(cache.k)));
        // Each element holds its own index, so a value copied to the wrong place is noticed.
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<float>(i);
        }
        set_values(cache.k, k);
        // The counters are set by hand, as no block has run; growing must carry both over to the
        // new cache.
        cache.used = 3;
        cache.second_counter = 7;
        EXPECT_FALSE(clm::kv_grow(cache, backend, 4, 2, 4, 2)); // not larger
        ASSERT_TRUE(clm::kv_grow(cache, backend, 8, 2, 4, 2));
        EXPECT_EQ(cache.capacity, 8);
        EXPECT_EQ(cache.used, 3);
        EXPECT_EQ(cache.second_counter, 7);
        const std::vector<float> grown = get_values(cache.k);
        for (int layer = 0; layer < 2; ++layer) {
            // The 3 used rows of 8 floats are compared. A layer starts at layer * capacity * 8, so
            // growing moves layer 1 from offset 32 to 64 and a single copy of the whole tensor
            // would misplace it: grown[64] must equal k[32].
            for (int i = 0; i < 3 * 8; ++i) {
                EXPECT_EQ(grown[static_cast<size_t>(layer * 8 * 8 + i)],
                          k[static_cast<size_t>(layer * 4 * 8 + i)]);
            }
        }
        clm::kv_free(cache);
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.used, 0);

        clm::KvCache batched;
        ASSERT_TRUE(clm::kv_init_batched(batched, backend, 4, 2, 4, 1, 3, GGML_TYPE_F16));
        // A batched cache cannot grow, and the refusal must leave it as it was.
        EXPECT_FALSE(clm::kv_grow(batched, backend, 8, 2, 4, 1));
        EXPECT_EQ(batched.capacity, 4);
    }
    ggml_backend_free(backend);
}

TEST(GateUpPacking, RefusesMismatchedTypesAndBadArguments) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_init_params params{ggml_tensor_overhead() * 4, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    // These tensors have no data, so the type check has to refuse before the weights are read.
    ggml_tensor * gate = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
    ggml_tensor * up = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor * packed_t = nullptr;
    murmex::PackedGateUp packed;
    LogCapture logs;
    EXPECT_EQ(murmex::pack_gate_up(backend, 8, 4, {{gate, up, &packed_t}}, packed, "fam"),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    // The numbers are ggml's type values: 1 is F16 (gate) and 0 is F32 (up).
    EXPECT_TRUE(logs.contains(MURMEX_LOG_ERROR, "fam: pack_gate_up entry 0 gate/up type mismatch (1 vs 0)"));
    EXPECT_EQ(murmex::pack_gate_up(backend, 8, 4, {}, packed, "fam"), MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains("fam: pack_gate_up invalid args (hidden=8 intermediate=4 n=0)"));
    EXPECT_EQ(murmex::pack_gate_up(backend, 8, 4, {{gate, nullptr, &packed_t}}, packed, "fam"),
              MURMEX_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logs.contains("fam: pack_gate_up entry 0 has null member"));
    // After the three refusals neither the caller's pointer nor the packed buffer may have been
    // set.
    EXPECT_EQ(packed_t, nullptr);
    EXPECT_EQ(packed.buffer, nullptr);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

} // namespace
