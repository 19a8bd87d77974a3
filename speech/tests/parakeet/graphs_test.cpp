// The voice-activity head and the cache-aware streaming encoder graphs on tiny fixtures.
#include "arch/parakeet/graphs.h"
#include "arch/parakeet/results.h"
#include "test_helpers.h"

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// Owns what one graph needs to run on the CPU. The order is fixed: build the graph in ctx, call
// allocate, set the inputs, then compute. Tensors have no memory before allocate, so neither
// zero_inputs nor a tensor write may come earlier.
struct CpuGraph {
    CpuGraph() {
        // The final true is no_alloc: the 32 MiB hold only tensor and graph descriptions, and the
        // data gets its own buffer in allocate.
        ggml_init_params params{32 * 1024 * 1024, nullptr, true};
        ctx = ggml_init(params);
        cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, 1);
    }
    ~CpuGraph() {
        // Stays null when a test stops before allocate, as the refusal cases do.
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
        ggml_backend_free(cpu);
        ggml_free(ctx);
    }
    bool allocate() {
        buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        return buffer != nullptr;
    }
    void zero_inputs() {
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            if ((t->flags & GGML_TENSOR_FLAG_INPUT) != 0) {
                std::vector<uint8_t> zeros(ggml_nbytes(t), 0);
                ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size());
            }
        }
    }
    ggml_context * ctx = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Copies a tensor back from the backend. It must be F32, because the vector has room for four
// bytes per element and the copy length comes from the tensor.
std::vector<float> values(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(ParakeetGraphs, VadHeadGivesOneProbabilityPerEncoderFrame) {
    FixtureOptions o;
    o.vad = true;
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const auto & m = internals(model);
    CpuGraph run;
    pk::VadGraph g = pk::build_vad_graph(run.ctx, m.weights, m.hparams, 100, "CPU");
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(run.allocate());
    // 100 mel frames of 8 bins each, the frame count passed to the builder times the fixture's
    // num_mels.
    std::vector<float> mel(800);
    for (size_t i = 0; i < mel.size(); ++i) {
        mel[i] = std::sin(0.37f * static_cast<float>(i));
    }
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    ASSERT_EQ(ggml_backend_graph_compute(run.cpu, g.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(g.prob->ne[0], 1);
    EXPECT_EQ(g.prob->ne[1], 13); // ceil(100 / 8) frames
    for (const float p : values(g.prob)) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }

    // Default options have no voice-activity head, so the builder has to refuse with a null graph
    // and a log message.
    ModelPtr plain = load_fixture({}, status);
    murmex_test::LogCapture log;
    CpuGraph other;
    EXPECT_EQ(
        pk::build_vad_graph(other.ctx, internals(plain).weights, internals(plain).hparams, 100, "CPU").graph,
        nullptr);
    EXPECT_TRUE(log.contains("parakeet vad: invalid arg (no vad head or empty mel)"));
}

// Creates the cache inputs of a streaming encoder, one set per layer: d is the model width, c the
// number of past frames for attention and k the number for convolution. They must live in the same
// context as the graph and exist before it is built.
struct Caches {
    Caches(ggml_context * ctx, int layers, int d, int c, int k, bool kv) {
        for (int i = 0; i < layers; ++i) {
            auto input = [&](int64_t a, int64_t b) {
                ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
                // The input flag is what zero_inputs looks for, so a fresh stream starts with
                // empty caches.
                ggml_set_input(t);
                return t;
            };
            io.channel_in.push_back(input(d, c));
            io.time_in.push_back(input(k, d));
            if (kv) {
                io.k_in.push_back(input(d, c));
                io.v_in.push_back(input(d, c));
            }
        }
    }
    pk::StreamCacheIO io;
};

TEST(ParakeetGraphs, StreamEncoderCarriesEveryCache) {
    FixtureOptions o;
    o.style = "chunked_limited";
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(o, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    const auto & m = internals(model);
    for (const bool kv : {false, true}) {
        SCOPED_TRACE(kv ? "key/value caches" : "channel caches");
        CpuGraph run;
        // One layer of width 16 with 4 past frames for attention and 4 for convolution, matching
        // the fixture's att_context_left and its kernel of 5 less one.
        Caches caches(run.ctx, 1, 16, 4, 4, kv);
        pk::EncoderGraph g;
        pk::build_stream_encoder_graph(g, run.ctx, m.weights, m.hparams, 17, 0, caches.io,
                                       murmex::conformer::flash_kv_f32, "CPU", false);
        ASSERT_NE(g.graph, nullptr);
        const int64_t t = g.output->ne[1];
        // Each new frame may attend to the 4 cached ones as well. The 17 mel frames become t = 3,
        // so the mask is 7 wide.
        EXPECT_EQ(g.chunk_mask_in->ne[0], 4 + t);
        ASSERT_NE(g.pos_emb_in, nullptr);
        // Relative offsets between 3 new frames and 7 visible ones: 3 + 7 - 1 = 9 positions.
        EXPECT_EQ(g.pos_emb_in->ne[1], 2 * t + 4 - 1);
        ASSERT_EQ(caches.io.time_out.size(), 1u);
        EXPECT_EQ(caches.io.time_out[0]->ne[0], 4);
        // The two modes exclude each other: a run carries either the channel cache or the keys and
        // values.
        EXPECT_EQ(caches.io.channel_out[0] != nullptr, !kv);
        EXPECT_EQ(caches.io.k_out.size(), kv ? 1u : 0u);
        ASSERT_TRUE(run.allocate());
        run.zero_inputs();
        std::vector<float> pos;
        pk::fill_pos_table(pos, 16, g.pos_emb_in->ne[1], (g.pos_emb_in->ne[1] - 1) / 2);
        // Has to follow zero_inputs, which would otherwise wipe the position table.
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
        ASSERT_EQ(ggml_backend_graph_compute(run.cpu, g.graph), GGML_STATUS_SUCCESS);
        for (const float v : values(g.output)) {
            ASSERT_TRUE(std::isfinite(v));
        }
        // The new convolution history is the tail of this chunk's convolution input.
        bool moved = false;
        // The caches and mel input were all zero, so a non-zero value here can only have been
        // computed during this run.
        for (const float v : values(caches.io.time_out[0])) {
            moved = moved || v != 0.0f;
        }
        EXPECT_TRUE(moved);
    }
}

TEST(ParakeetGraphs, StreamEncoderRefusals) {
    FixtureOptions chunked;
    chunked.style = "chunked_limited";
    murmex_status status = MURMEX_STATUS_OK;
    ModelPtr model = load_fixture(chunked, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    ModelPtr regular = load_fixture({}, status);
    ASSERT_EQ(status, MURMEX_STATUS_OK);
    // One capture serves all three cases, so each looks for a message that names its own cause.
    murmex_test::LogCapture log;
    {
        CpuGraph run;
        Caches caches(run.ctx, 1, 16, 4, 4, false);
        pk::EncoderGraph g;
        // 17 mel frames give 3 frames after the causal pre-encoder.
        pk::build_stream_encoder_graph(g, run.ctx, internals(model).weights, internals(model).hparams, 17, 3,
                                       caches.io, murmex::conformer::flash_kv_f32, "CPU", false);
        // Dropping all 3 frames would leave nothing to encode.
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("drop_extra=3 >= T_pre_enc=3"));
    }
    {
        CpuGraph run;
        Caches caches(run.ctx, 1, 16, 4, 4, false);
        pk::EncoderGraph g;
        pk::build_stream_encoder_graph(g, run.ctx, internals(regular).weights, internals(regular).hparams, 17,
                                       0, caches.io, murmex::conformer::flash_kv_f32, "CPU", false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("requires att_context_style=ChunkedLimited"));
    }
    {
        CpuGraph run;
        // Holds no tensors for any layer, while the model has one.
        pk::StreamCacheIO empty;
        pk::EncoderGraph g;
        pk::build_stream_encoder_graph(g, run.ctx, internals(model).weights, internals(model).hparams, 17, 0,
                                       empty, murmex::conformer::flash_kv_f32, "CPU", false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains("cache_io.in vectors must be sized to n_layers=1"));
    }
}

} // namespace
