// Long-form and batch pieces against tools/reference/parakeet_longform_reference.py: the VAD head on
// transformers' subsampling module per scan block, and the batched encoder against transformers'
// ParakeetEncoder on each utterance alone.
#include "longform_helpers.h"

#include <ggml-cpu.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

// Reference tensors read from one gguf file. If the file can't be opened, gguf stays null, so a
// test checks that before it asks for a tensor.
struct Golden {
    Golden() {
        // The first field is no_alloc: with false, the tensors' data is loaded too, into a ggml
        // context that the call creates and stores in `data`.
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file(
            (std::string(MURMEX_GOLDEN_DIR) + "/parakeet_longform_reference.gguf").c_str(), params);
    }
    ~Golden() {
        if (gguf != nullptr) {
            // The gguf context and the ggml context with the tensor data are separate allocations,
            // so each one is freed on its own.
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    // A copy would hold the same two pointers and free them a second time.
    Golden(const Golden &) = delete;
    Golden & operator=(const Golden &) = delete;

    // Gives null for an unknown name. floats and ints read through the result at once, so they
    // need a name that is in the file.
    const ggml_tensor * tensor(const std::string & name) const { return ggml_get_tensor(data, name.c_str()); }
    std::vector<float> floats(const std::string & name) const {
        const ggml_tensor * t = tensor(name);
        // The data is reinterpreted, not converted: the tensor must be stored as contiguous 32-bit
        // floats, and for ints below as 32-bit integers.
        const auto * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    std::vector<int32_t> ints(const std::string & name) const {
        const ggml_tensor * t = tensor(name);
        const auto * p = static_cast<const int32_t *>(t->data);
        return std::vector<int32_t>(p, p + ggml_nelements(t));
    }
    // These initialisers run before the constructor's body, so the destructor sees null for
    // whatever a failed load did not set.
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

ModelPtr load_golden_model(const std::string & name) {
    murmex_model * model = nullptr;
    const std::string path = std::string(MURMEX_GOLDEN_DIR) + "/" + name;
    // A failed load is reported with its path and gives back the pointer as it stands; the tests
    // then stop on their own null check.
    EXPECT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_OK) << path;
    return ModelPtr(model);
}

// The VAD graph on given features, single-threaded on the CPU; the valid frames' probabilities.
std::vector<float> vad_on_mel(const ModelPtr & model, const std::vector<float> & mel, int frames) {
    const auto & m = internals(model);
    // no_alloc is true here, so the 16 MiB hold just tensor and graph descriptions. The values
    // live in the backend buffer allocated below.
    ggml_init_params params{16 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    const pk::VadGraph g = pk::build_vad_graph(ctx, m.weights, m.hparams, frames, "CPU");
    std::vector<float> out;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 1);
    // Without a graph or a buffer the result stays empty, which the caller notices as too few
    // probabilities.
    ggml_backend_buffer_t buffer = g.graph != nullptr ? ggml_backend_alloc_ctx_tensors(ctx, cpu) : nullptr;
    if (buffer != nullptr) {
        // Copies as many bytes as the input tensor holds, so `mel` must have at least frames times
        // bands values.
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
        if (ggml_backend_graph_compute(cpu, g.graph) == GGML_STATUS_SUCCESS) {
            out.resize(static_cast<size_t>(ggml_nelements(g.prob)));
            ggml_backend_tensor_get(g.prob, out.data(), 0, ggml_nbytes(g.prob));
        }
        // The buffer goes before the backend it came from, and the context with the tensor
        // descriptions goes last.
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

float max_abs_difference(const std::vector<float> & a, const std::vector<float> & b) {
    float worst = 0.0f;
    // Stops at the shorter vector: {1, 2} against {1, 2.5, 9} gives 0.5 and ignores the 9. Callers
    // therefore settle the sizes first.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

TEST(ParakeetLongFormReference, VadHeadMatchesTheSubsamplingModuleOnEachScanBlock) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load_golden_model("parakeet_vad.gguf");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> blocks = golden.ints("vad.blocks");
    ASSERT_EQ(blocks.size(), 6u); // three (first, count) rows
    std::vector<float> expected_all;
    float worst = 0.0f;
    // Six values make three rows, and the row number alone picks the block's tensors.
    for (size_t i = 0; i < blocks.size() / 2; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        const std::string key = "vad.block." + std::to_string(i);
        const ggml_tensor * mel = golden.tensor(key + ".mel");
        const std::vector<float> expected = golden.floats(key + ".prob");
        // ggml puts the fastest-varying dimension first, so ne[0] is the number of frames within a
        // band.
        std::vector<float> got = vad_on_mel(model, golden.floats(key + ".mel"), static_cast<int>(mel->ne[0]));
        ASSERT_GE(got.size(), expected.size());
        // The graph may give more frames than the reference has; the surplus at the end is cut off
        // before comparing.
        got.resize(expected.size());
        worst = std::max(worst, max_abs_difference(got, expected));
        // The blocks are joined in order, to be compared below with the probabilities of the whole
        // scan.
        expected_all.insert(expected_all.end(), expected.begin(), expected.end());
    }
    EXPECT_LT(worst, 1e-4f);
    RecordProperty("max_abs_on_reference_features", std::to_string(worst));

    // The planner's own scan of the same speech: the same blocks, our features.
    const std::vector<float> audio = fox_speech();
    SessionPtr session = new_session(model.get(), 1);
    std::vector<pk::Piece> plan;
    std::vector<float> probs;
    int scanned = 0;
    ASSERT_EQ(pk::plan_longform(internals(session), internals(model), audio.data(),
                                static_cast<int64_t>(audio.size()), plan, &probs, &scanned),
              MURMEX_STATUS_OK);
    EXPECT_EQ(scanned, 3);
    // Equal sizes are required here, as max_abs_difference would pass over a missing tail.
    ASSERT_EQ(probs.size(), expected_all.size());
    const float scan_worst = max_abs_difference(probs, expected_all);
    EXPECT_LT(scan_worst, 1e-4f);
    RecordProperty("max_abs_through_the_scan", std::to_string(scan_worst));
}

TEST(ParakeetLongFormReference, BatchedEncoderSlicesMatchTheEncoderOnEachUtteranceAlone) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load_golden_model("parakeet_tdt.gguf");
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> samples = golden.ints("batch.samples");
    ASSERT_EQ(samples.size(), 3u);
    std::vector<std::vector<float>> mels;
    std::vector<int32_t> frames;
    std::vector<int64_t> counts;
    int bands = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string key = "batch.mel." + std::to_string(i);
        mels.push_back(golden.floats(key));
        frames.push_back(static_cast<int32_t>(golden.tensor(key)->ne[0]));
        // Overwritten on each round, so the batch call gets one band count for all utterances,
        // which the mels must share.
        bands = static_cast<int>(golden.tensor(key)->ne[1]);
        counts.push_back(samples[i]);
    }
    SessionPtr session = new_session(model.get(), 1);
    auto & s = internals(session);
    const murmex_run_params rp = run_params(MURMEX_TIMESTAMPS_TOKEN);
    // The longest utterance sets the common frame count of the batch.
    const int max_frames = *std::max_element(frames.begin(), frames.end());
    ASSERT_EQ(pk::run_batch_encode(s, internals(model), mels, frames, counts, bands, max_frames, 0, &rp),
              MURMEX_STATUS_OK);
    ASSERT_EQ(s.batch_results.size(), 3u);
    const int d = internals(model).hparams.d_model;
    // enc_out is split evenly, so utterance i starts at i * stride. A shorter utterance is
    // compared over the front of its slot, and what follows there is not looked at.
    const size_t stride = s.enc_out.size() / samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i));
        const std::vector<float> expected = golden.floats("batch.enc." + std::to_string(i));
        ASSERT_LE(expected.size(), stride);
        double err = 0.0, norm = 0.0;
        for (size_t j = 0; j < expected.size(); ++j) {
            // Widened to double before subtracting, so that small differences are not lost to
            // float rounding.
            const double diff = s.enc_out[i * stride + j] - static_cast<double>(expected[j]);
            err += diff * diff;
            norm += static_cast<double>(expected[j]) * expected[j];
        }
        // Error norm over reference norm: err = 1e-8 with norm = 4 gives 5e-5, which is under the
        // limit of 1e-4.
        const double relative = std::sqrt(err / norm);
        EXPECT_LT(relative, 1e-4);
        RecordProperty("relative_error_" + std::to_string(i), std::to_string(relative));
        // The reference must consist of whole frames of d_model values each.
        EXPECT_EQ(expected.size() % static_cast<size_t>(d), 0u);
    }
}

} // namespace
