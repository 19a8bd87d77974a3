// The small random model against NeMo's SortformerEncLabelModel.forward_streaming on the same log-mel
// features: every chunk's predictions, the FIFO and cache lengths after each update, the frames each
// cache compression kept, and the emitted probabilities.

#include "fixtures.h"
#include "gguf_edit.h"
#include "temp_dir.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace sortformer_test {
namespace {

using murmex::sortformer::ChunkTrace;
using murmex::sortformer::DiarizerState;

// "c<config>.<leaf>", or "c<config>.<leaf>.<i>" style names built with one format.
std::string key(const char * format, int c, int i = 0) {
    char buffer[96];
    // A format with a single %d simply leaves i unused, which snprintf allows. Names longer than
    // 95 characters would be cut.
    std::snprintf(buffer, sizeof buffer, format, c, i);
    return buffer;
}

// The comparison is made inside the run through a tracer, so a deviation is reported at the chunk
// where it starts and not only in the final probabilities.
TEST(SortformerReference, StreamingMatchesNemoChunkByChunk) {
    murmex_test::GgufData golden(data_dir + "/sortformer_golden.gguf");
    ASSERT_TRUE(golden.ok());
    ModelPtr model = load(small_model);
    ASSERT_NE(model, nullptr);
    const auto & m = as_sortformer(model.get());
    const int S = m.weights.hp.max_speakers;
    const ggml_tensor * mel_t = golden.tensor("mel");
    ASSERT_NE(mel_t, nullptr);
    const std::vector<float> mel = golden.floats("mel");
    // In ggml ne[0] runs fastest, so the features lie as one run of T frames per mel band, and the
    // data is passed on in that layout.
    const int n_mels = static_cast<int>(mel_t->ne[1]);
    const int T = static_cast<int>(mel_t->ne[0]);
    // Declared after the model, so it is released before the back ends it schedules on.
    Scheduler sched(m);
    ASSERT_NE(sched.sched, nullptr);

    const int n_configs = golden.i32("n_configs");
    ASSERT_EQ(n_configs, 2);
    for (int c = 0; c < n_configs; ++c) {
        const std::vector<int32_t> v = golden.ints(key("c%d.config", c).c_str());
        ASSERT_EQ(v.size(), 5u);
        // The same helper formats the trace text, here from the first two configuration values.
        SCOPED_TRACE(key("chunk %d rc %d", v[0], v[1]));
        const auto cfg = stream_config(m.weights.hp, v[0], v[1], v[2], v[3], v[4]);
        // These three lists hold one entry per chunk and are indexed by the chunk number inside
        // the tracer.
        const std::vector<int32_t> fifo = golden.ints(key("c%d.fifo_len", c).c_str());
        const std::vector<int32_t> cache = golden.ints(key("c%d.cache_len", c).c_str());
        const std::vector<int32_t> comps_so_far = golden.ints(key("c%d.n_compressions", c).c_str());
        const int n_chunks = golden.i32(key("c%d.n_chunks", c).c_str());
        const int n_kept = golden.i32(key("c%d.n_kept", c).c_str());

        DiarizerState state;
        // Both counters are captured by reference: one numbers the chunks, the other numbers the
        // compressions over the whole run and selects the golden list of kept frames.
        int chunks = 0;
        int compressions = 0;
        float worst_chunk = 0.0f;
        // An ASSERT in this lambda leaves only the lambda. The run goes on with the next chunk,
        // and the test still ends as failed.
        auto tracer = [&](const ChunkTrace & t) {
            const int i = chunks++;
            // Has to come before fifo[i] and the other lists are read, which end at n_chunks.
            if (i >= n_chunks) {
                ADD_FAILURE() << "more chunks than the reference";
                return;
            }
            const std::string name = key("c%d.chunk.%d.preds", c, i);
            const ggml_tensor * ref = golden.tensor(name.c_str());
            ASSERT_NE(ref, nullptr) << name;
            // The row count is checked before the values, because the difference below reads
            // want.size() floats from t.preds.
            ASSERT_EQ(ref->ne[1], t.n_rows) << "chunk " << i;
            const std::vector<float> want = golden.floats(name.c_str());
            worst_chunk = std::max(worst_chunk, max_abs_difference(t.preds, want.data(), want.size()));
            EXPECT_EQ(t.n_fifo, fifo[i]) << "chunk " << i;
            EXPECT_EQ(t.n_cache, cache[i]) << "chunk " << i;
            // The list of kept frames is present only for a chunk that compressed the cache.
            if (t.kept != nullptr) {
                const std::string kname = key("c%d.kept.%d", c, compressions);
                EXPECT_EQ(*t.kept, golden.ints(kname.c_str())) << kname;
                ++compressions;
            }
            // Compared after the increment: the golden count includes a compression made by this
            // very chunk. If it is 2 after chunk 7, lists 0 and 1 have been checked by then.
            EXPECT_EQ(compressions, comps_so_far[i]) << "chunk " << i;
        };
        ASSERT_EQ(murmex::sortformer::stream_diarize_traced(state, m.weights, m.backend_name.c_str(),
                                                            sched.sched, 1, cfg, mel.data(), n_mels, T,
                                                            nullptr, tracer),
                  MURMEX_STATUS_OK);
        // Catches a run that stops early; the tracer by itself notices only surplus chunks.
        EXPECT_EQ(chunks, n_chunks);
        EXPECT_EQ(compressions, n_kept);
        // Guards the fixture: with few compressions the checks on kept frames would prove little.
        EXPECT_GE(n_kept, 5) << "the fixture should compress the cache several times";
        EXPECT_LE(worst_chunk, 1e-4f);
        RecordProperty(key("c%d_worst_chunk_diff", c), std::to_string(worst_chunk));
        const std::vector<float> probs = golden.floats(key("c%d.probs", c).c_str());
        // Ties the frame counter to the golden size, and the next line ties the buffer to it,
        // before both arrays are walked.
        ASSERT_EQ(static_cast<size_t>(state.n_emitted) * S, probs.size());
        ASSERT_EQ(state.probs.size(), probs.size());
        const float worst = max_abs_difference(state.probs.data(), probs.data(), probs.size());
        EXPECT_LE(worst, 1e-4f);
        RecordProperty(key("c%d_worst_prob_diff", c), std::to_string(worst));
    }
}

// The encoder's product matrices in Q8_0 are kept repacked for the integer kernels and read only through
// products: the emitted probabilities stay within Q8_0's rounding of NeMo's (the F32 file lands within
// 1e-6; measured here 3.7e-5, the same as with the plain Q8_0 product, in probabilities spread over
// 0.35-0.69).
TEST(SortformerReference, QuantisedEncoderStaysCloseToNemo) {
    murmex_test::GgufData golden(data_dir + "/sortformer_golden.gguf");
    ASSERT_TRUE(golden.ok());
    // Holds copies of the names, so they stay valid after the F32 model of the inner scope has
    // been freed.
    std::set<std::string> names;
    {
        ModelPtr f32 = load(small_model);
        ASSERT_NE(f32, nullptr);
        // The list of matrices to quantise comes from the model code itself, so the test follows
        // whatever product_weights returns.
        for (const ggml_tensor * t :
             murmex::parakeet::product_weights(as_sortformer(f32.get()).weights.encoder)) {
            names.insert(ggml_get_name(t));
        }
    }
    // Declared before the model, so the directory outlives the model loaded from it.
    const murmex_test::TempDir dir;
    ASSERT_TRUE(murmex_test::write_q8_0_copy(small_model, dir.file("q8_0.gguf"), names));
    ModelPtr model = load(dir.file("q8_0.gguf"));
    ASSERT_NE(model, nullptr);
    const auto & m = as_sortformer(model.get());
    const ggml_tensor * matrix = m.weights.encoder.layers[0].ff1_linear1_w;
    // Makes sure the matrix really arrived quantised; otherwise the closeness below would say
    // nothing about Q8_0.
    ASSERT_EQ(matrix->type, GGML_TYPE_Q8_0);
    // The repacked buffer is expected only on a CPU with both AVX2 and F16C. Elsewhere the test
    // checks the probabilities alone.
    if (ggml_cpu_has_avx2() && ggml_cpu_has_f16c()) {
        EXPECT_STREQ(ggml_backend_buffer_name(matrix->buffer), "CPU_REPACK");
    }
    const ggml_tensor * mel_t = golden.tensor("mel");
    ASSERT_NE(mel_t, nullptr);
    const std::vector<float> mel = golden.floats("mel");
    Scheduler sched(m);
    ASSERT_NE(sched.sched, nullptr);
    const std::vector<int32_t> v = golden.ints("c0.config");
    ASSERT_EQ(v.size(), 5u);
    const auto cfg = stream_config(m.weights.hp, v[0], v[1], v[2], v[3], v[4]);
    DiarizerState state;
    // The empty tracer means that only the emitted probabilities are compared, not each chunk.
    ASSERT_EQ(murmex::sortformer::stream_diarize_traced(state, m.weights, m.backend_name.c_str(), sched.sched,
                                                        1, cfg, mel.data(), static_cast<int>(mel_t->ne[1]),
                                                        static_cast<int>(mel_t->ne[0]), nullptr, {}),
              MURMEX_STATUS_OK);
    const std::vector<float> probs = golden.floats("c0.probs");
    ASSERT_EQ(state.probs.size(), probs.size());
    const float worst = max_abs_difference(state.probs.data(), probs.data(), probs.size());
    // Ten times the bound of the F32 test, to leave room for the rounding of the quantised
    // weights.
    EXPECT_LE(worst, 1e-3f);
    RecordProperty("worst_prob_diff", std::to_string(worst));
}

} // namespace
} // namespace sortformer_test
