// The chunk loop's checks and edges on the small model: argument faults, empty input, cache-aware
// chunking with dropped frames, a FIFO of length 0, the frame count and the abort callback.

#include "core/session.h"
#include "fixtures.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sortformer_test {
namespace {

using murmex::sortformer::DiarizerState;
using murmex::sortformer::StreamConfig;

// Gives every test a freshly loaded model and its own scheduler; the tests differ only in
// configuration and input.
struct Stream : ::testing::Test {
    void SetUp() override {
        model = load(small_model);
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use m()
        // without a null check.
        ASSERT_NE(model, nullptr);
        sched = std::make_unique<Scheduler>(m());
    }
    const murmex::sortformer::SortformerModel & m() const { return as_sortformer(model.get()); }
    // A chunk of 20 output frames with right context 1, FIFO 10, update period 20 and cache 24:
    // small enough for short inputs to reach every limit.
    StreamConfig small() const { return stream_config(m().weights.hp, 20, 1, 10, 20, 24); }
    // Smooth pseudo-features for T frames.
    static std::vector<float> mel(int T) {
        std::vector<float> v(static_cast<size_t>(16) * T);
        // The periods 977 and 7 do not line up with the 16 bands, so the frames differ, yet every
        // run gets the same values.
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = std::sin(0.37f * static_cast<float>(i % 977)) + 0.1f * static_cast<float>(i % 7);
        }
        return v;
    }
    murmex_status run(DiarizerState & st, const StreamConfig & cfg, int T,
                      murmex::SessionCore * session = nullptr,
                      const murmex::sortformer::ChunkTracer & tracer = {}) {
        const std::vector<float> x = mel(T);
        // An empty vector may return a null data pointer, which would be refused as a bad
        // argument. For T = 0 a one-frame buffer stands in, and this temporary lives until the
        // call has returned.
        return murmex::sortformer::stream_diarize_traced(
            st, m().weights, m().backend_name.c_str(), sched->sched, 1, cfg, T > 0 ? x.data() : mel(1).data(),
            16, T, session, tracer);
    }
    // Members are destroyed in reverse order, so the scheduler goes before the model.
    ModelPtr model;
    std::unique_ptr<Scheduler> sched;
};

// Each call spoils one thing: no features, no scheduler, 8 mel bands where the model has 16, and
// then faulty chunk settings.
TEST_F(Stream, RefusesBadArguments) {
    DiarizerState st;
    const std::vector<float> x = mel(64);
    const auto & w = m().weights;
    EXPECT_EQ(
        murmex::sortformer::stream_diarize(st, w, "CPU", sched->sched, 1, small(), nullptr, 16, 64, nullptr),
        MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        murmex::sortformer::stream_diarize(st, w, "CPU", nullptr, 1, small(), x.data(), 16, 64, nullptr),
        MURMEX_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(
        murmex::sortformer::stream_diarize(st, w, "CPU", sched->sched, 1, small(), x.data(), 8, 64, nullptr),
        MURMEX_STATUS_INVALID_ARGUMENT);
    StreamConfig c = small();
    c.chunk_len = 0;
    EXPECT_EQ(run(st, c, 64), MURMEX_STATUS_INVALID_ARGUMENT);
    c = small();
    c.first_chunk_frames = 17;
    EXPECT_EQ(run(st, c, 64), MURMEX_STATUS_INVALID_ARGUMENT) << "a first chunk with contexts";
    // With the contexts cleared the first chunk of 17 frames is allowed, so the overlap decides:
    // 17 - 18 = -1 would start the second slice before the input.
    c.left_context = c.right_context = 0;
    c.chunk_overlap_frames = 18;
    murmex_test::LogCapture log;
    EXPECT_EQ(run(st, c, 64), MURMEX_STATUS_GGUF_LOAD_ERROR) << "a pre-encode cache reaching before frame 0";
    EXPECT_TRUE(log.contains("exceeds the first chunk"));
}

TEST_F(Stream, EmptyInputEmitsNothing) {
    DiarizerState st;
    // Stale results from an imagined earlier run; the call must clear them even though it has no
    // chunk to process.
    st.probs.assign(8, 1.0f);
    st.n_emitted = 2;
    EXPECT_EQ(run(st, small(), 0), MURMEX_STATUS_OK);
    EXPECT_EQ(st.n_emitted, 0);
    EXPECT_TRUE(st.probs.empty());
}

TEST_F(Stream, EmitsOneFramePerEightMelFrames) {
    // A chunk is 20 * 8 = 160 mel frames, so 159, 160 and 161 lie around its edge. 160 gives 20
    // output frames, while 161 opens a second chunk for a single mel frame and gives 21.
    for (int T : {1, 8, 9, 159, 160, 161, 333}) {
        DiarizerState st;
        ASSERT_EQ(run(st, small(), T), MURMEX_STATUS_OK) << T;
        EXPECT_EQ(st.n_emitted, (T + 7) / 8) << T;
        EXPECT_EQ(st.probs.size(), static_cast<size_t>(st.n_emitted) * 4) << T;
        for (float p : st.probs) {
            // Written as a positive condition, so NaN fails as well.
            ASSERT_TRUE(p > 0.0f && p < 1.0f) << T;
        }
    }
}

TEST_F(Stream, FifoOfZeroMovesEveryFrameToTheCache) {
    StreamConfig c = small();
    c.fifo_len = 0;
    // Longer than a chunk, so the cache has to fill because of the missing FIFO and not because an
    // update falls due.
    c.update_period = 50;
    DiarizerState st;
    int chunks = 0;
    ASSERT_EQ(run(st, c, 480, nullptr,
                  [&](const murmex::sortformer::ChunkTrace & t) {
                      ++chunks;
                      EXPECT_EQ(t.n_fifo, 0);
                      EXPECT_LE(t.n_cache, c.spkcache_len);
                  }),
              MURMEX_STATUS_OK);
    // 480 mel frames are 60 output frames, or 3 chunks of 20. That is more than the 24 cache
    // places, so the cache ends full and was compressed at least once.
    EXPECT_EQ(chunks, 3);
    EXPECT_EQ(st.n_cache, 24);
    EXPECT_GE(st.n_compressions, 1);
}

TEST_F(Stream, CacheAwareChunksDropTheirFirstFrames) {
    StreamConfig c = small();
    c.left_context = c.right_context = 0;
    c.first_chunk_frames = 64; // 8 encoder frames
    c.chunk_len = 4;           // 32 mel frames after it
    c.chunk_overlap_frames = 9;
    c.drop_frames = 2;
    DiarizerState st;
    ASSERT_EQ(run(st, c, 64 + 3 * 32), MURMEX_STATUS_OK);
    // 8 from the first chunk, then each 41-frame slice subsamples to 6 of which 2 are dropped.
    EXPECT_EQ(st.n_emitted, 8 + 3 * 4);
    // All 6 frames of each later slice are dropped now, leaving the 8 of the first chunk. The
    // state is used again, so the result also shows that its counter starts over.
    c.drop_frames = 6;
    ASSERT_EQ(run(st, c, 64 + 3 * 32), MURMEX_STATUS_OK);
    EXPECT_EQ(st.n_emitted, 8) << "a drop of the whole chunk skips it";
}

// An abort callback that asks to stop at its first call.
int stop(void *) {
    return 1;
}

TEST_F(Stream, AbortBeforeTheFirstChunk) {
    murmex::SessionCore session;
    session.abort_callback = stop;
    DiarizerState st;
    EXPECT_EQ(run(st, small(), 64, &session), MURMEX_STATUS_ABORTED);
    EXPECT_EQ(session.aborted, 1);
    // No frame may be emitted when the stop is requested before any chunk has run.
    EXPECT_EQ(st.n_emitted, 0);
}

} // namespace
} // namespace sortformer_test
