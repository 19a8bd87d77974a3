// The library against transformers' LasrForCTC (tools/reference/medasr_reference.py): the converted small
// random model loads with the reference's settings and its front end gives the extractor's log-mel.

#include "arch/medasr/medasr.h"

#include "arch/medasr/encoder_graph.h"
#include "core/gguf_file.h"

#include <ggml-backend.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace medasr_test {
namespace {

// Compares the loader, the front end and the encoder graph with values stored by the reference
// implementation. Golden reads the stored tensors and Model loads the converted model; both clean
// up on destruction, also after a failed ASSERT. The encoder test does by hand what the run does:
// build the graph, allocate it, upload the inputs, compute and read back. It does so twice,
// without and with padding masks, against the same expected values.
const std::string reference_dir = MEDASR_GOLDEN_DIR;

// A file that cannot be read leaves data null, so tests check data before they ask for a tensor.
struct Golden {
    Golden() {
        // With no_alloc false and a context to fill, gguf loads the tensor contents as well as
        // their descriptions.
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((reference_dir + "/reference.gguf").c_str(), params);
    }
    ~Golden() {
        if (gguf != nullptr) {
            gguf_free(gguf);
        }
        if (data != nullptr) {
            ggml_free(data);
        }
    }
    const ggml_tensor * tensor(const char * name) const { return ggml_get_tensor(data, name); }
    std::vector<float> floats(const char * name) const {
        const ggml_tensor * t = tensor(name);
        // The values lie in host memory and are read in place as 32-bit floats, so this suits only
        // F32 tensors whose name exists.
        const float * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

// A constructor cannot return a status, so it is kept in a member. It starts as an error, which
// means a file that cannot be opened fails the test's first ASSERT too.
struct Model {
    Model() {
        murmex::GgufFile file;
        if (murmex::GgufFile::open(file, (reference_dir + "/small.gguf").c_str()) == MURMEX_STATUS_OK) {
            murmex_model_load_params params;
            murmex_model_load_params_init(&params);
            params.backend = MURMEX_BACKEND_CPU;
            status = murmex::medasr::load_model(file, params, &model);
        }
    }
    ~Model() { murmex_model_free(model); }
    // Only valid once status is OK, as model is null otherwise.
    const murmex::medasr::MedAsrModel & get() const {
        return *static_cast<const murmex::medasr::MedAsrModel *>(model);
    }
    murmex_model * model = nullptr;
    murmex_status status = MURMEX_STATUS_INVALID_ARGUMENT;
};

TEST(MedAsrReference, ConvertedModelLoadsWithTheReferenceSettings) {
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    const murmex::medasr::HParams & hp = m.get().hparams;
    EXPECT_EQ(m.get().variant, "medasr-small-random");
    EXPECT_EQ(hp.n_layers, 2);
    EXPECT_EQ(hp.hidden, 32);
    EXPECT_EQ(hp.conv_kernel, 4);
    EXPECT_EQ(hp.sub_kernel, 3);
    EXPECT_EQ(hp.sub_channels, 16);
    EXPECT_EQ(hp.vocab_size, 32);
    EXPECT_EQ(hp.blank_id, 0);
    EXPECT_FLOAT_EQ(hp.ff_residual_w0, 1.5f);
    EXPECT_FLOAT_EQ(hp.ff_residual_w1, 0.5f);
    EXPECT_FLOAT_EQ(hp.conv_residual_w0, 2.0f);
    EXPECT_FLOAT_EQ(hp.conv_residual_w1, 1.0f);
    EXPECT_EQ(m.get().vocab.pieces.size(), 32u);
    // The mark SentencePiece writes for a space; finding it intact shows that UTF-8 pieces survive
    // the conversion.
    EXPECT_EQ(m.get().vocab.pieces[3], "\u2581");
}

TEST(MedAsrReference, FrontEndMatchesTheExtractor) {
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Golden g;
    ASSERT_NE(g.data, nullptr);
    const std::vector<float> audio = g.floats("audio");
    const ggml_tensor * mel = g.tensor("mel"); // ne = [mels, T]
    std::vector<float> features;
    int32_t mels = 0;
    int32_t frames = 0;
    ASSERT_EQ(m.get().frontend->compute(audio.data(), audio.size(), features, &mels, &frames, 2, 0),
              MURMEX_STATUS_OK);
    // Both sizes are settled before the loops, which index the two arrays by them.
    ASSERT_EQ(mels, mel->ne[0]);
    ASSERT_EQ(frames, mel->ne[1]);
    const std::vector<float> want = g.floats("mel");
    double worst = 0.0;
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t b = 0; b < mels; ++b) {
            // Ours is mel-major, the reference frame-major.
            worst = std::max(worst, std::fabs(double{features[static_cast<size_t>(b) * frames + t]} -
                                              want[static_cast<size_t>(t) * mels + b]));
        }
    }
    EXPECT_LT(worst, 1e-4);
}

// Largest |a - b| relative to the largest |b|.
double relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    double worst = 0.0;
    double scale = 0.0;
    // Compares only the common length, so callers must make sure the sizes match where that
    // matters.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(double{a[i]} - b[i]));
        scale = std::max(scale, std::fabs(double{b[i]}));
    }
    // An all-zero reference would divide by zero, so the absolute difference is returned instead.
    return scale > 0.0 ? worst / scale : worst;
}

// Copies through the backend, because a computed tensor need not lie in host memory.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

TEST(MedAsrReference, EncoderMatchesLasrForCTC) {
    Model m;
    ASSERT_EQ(m.status, MURMEX_STATUS_OK);
    Golden g;
    ASSERT_NE(g.data, nullptr);
    const auto & model = m.get();
    const ggml_tensor * mel = g.tensor("mel");
    const int32_t frames = static_cast<int32_t>(mel->ne[1]);
    for (const bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "masked softmax path");
        // The context holds only tensor descriptions, since no_alloc is true; the scheduler
        // provides the data memory. The size equals compute_context_bytes in run.cpp.
        ggml_init_params params{4u << 20, nullptr, true};
        ggml_context * ctx = ggml_init(params);
        // Two utterances of equal length with the masks present take the explicit softmax path.
        const int32_t batch = flash ? 1 : 2;
        // The last argument claims that lengths differ in the second round although they are
        // equal, which is what makes the builder add the masks.
        murmex::medasr::EncoderGraph eg = murmex::medasr::build_encoder_graph(
            ctx, model.weights, model.hparams, frames, model.backend_name.c_str(), batch, !flash);
        ASSERT_NE(eg.graph, nullptr);
        EXPECT_EQ(eg.attn_pad_mask != nullptr, !flash);
        // Intermediates survive the computation only as outputs (the run marks them when dumping).
        ggml_set_output(eg.subsampling_out);
        // Must come before allocation, when ggml decides which buffers later steps may reuse.
        ggml_set_output(eg.out_norm);
        // Copies the handles only; the model still owns the backends.
        std::vector<ggml_backend_t> backends = model.backends.backends;
        ggml_backend_sched_t sched = ggml_backend_sched_new(
            backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, eg.graph));
        std::vector<float> input = g.floats("mel");
        if (batch == 2) {
            // The second utterance repeats the first, so the batch's first block can be held
            // against the single reference.
            input.insert(input.end(), input.begin(), input.end());
        }
        ggml_backend_tensor_set(eg.mel_in, input.data(), 0, input.size() * sizeof(float));
        const int64_t t_enc = eg.positions->ne[0];
        std::vector<int32_t> positions(static_cast<size_t>(t_enc));
        for (int32_t i = 0; i < t_enc; ++i) {
            positions[static_cast<size_t>(i)] = i;
        }
        ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        for (size_t i = 0; i < eg.bn_scale.size(); ++i) {
            // 32 is the hidden width of this small model, one factor per channel.
            ggml_backend_tensor_set(eg.bn_scale[i], model.weights.bn_scale[i].data(), 0, 32 * sizeof(float));
            ggml_backend_tensor_set(eg.bn_shift[i], model.weights.bn_shift[i].data(), 0, 32 * sizeof(float));
        }
        // Zeros in the attention mask and ones in the convolution mask mark each frame of both
        // utterances as valid, so the masked path must give the unmasked result.
        if (eg.attn_pad_mask != nullptr) {
            const std::vector<float> zeros(static_cast<size_t>(2 * t_enc), 0.0f);
            const std::vector<float> ones(static_cast<size_t>(2 * t_enc), 1.0f);
            ggml_backend_tensor_set(eg.attn_pad_mask, zeros.data(), 0, zeros.size() * sizeof(float));
            ggml_backend_tensor_set(eg.conv_pad_mask, ones.data(), 0, ones.size() * sizeof(float));
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, eg.graph), GGML_STATUS_SUCCESS);
        EXPECT_EQ(t_enc, g.tensor("ctc_logits")->ne[1]);
        for (const auto & [ours, name] :
             {std::pair{eg.subsampling_out, "enc.subsampling.out"},
              std::pair{eg.out_norm, "enc.out_norm.out"}, std::pair{eg.logits_raw, "ctc_logits"}}) {
            const std::vector<float> want = g.floats(name);
            std::vector<float> got = read(ours);
            // Utterances follow one another in memory, so cutting to the reference size leaves the
            // first.
            got.resize(want.size()); // the first utterance of a batch
            EXPECT_LT(relative_error(got, want), 1e-4) << name;
        }
        // Scheduler and context belong to this round; the next one builds its own.
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
}

// Each convolution without padding gives (n - kernel) / stride + 1 frames, rounded down, and two
// are applied: 1000 becomes 499 and then 249. Six frames become 2, fewer than the kernel of 3, and
// so 0.
TEST(MedAsrReference, EncoderFrameCounts) {
    murmex::medasr::HParams hp;
    hp.sub_kernel = 3;
    hp.sub_stride = 2;
    EXPECT_EQ(murmex::medasr::conv_out_frames(100, 3, 2), 49);
    EXPECT_EQ(murmex::medasr::encoder_frames(hp, 100), 24);
    EXPECT_EQ(murmex::medasr::encoder_frames(hp, 1000), 249);
    EXPECT_EQ(murmex::medasr::encoder_frames(hp, 600), 149);
    EXPECT_EQ(murmex::medasr::encoder_frames(hp, 7), 1);
    EXPECT_EQ(murmex::medasr::encoder_frames(hp, 6), 0);
}

} // namespace
} // namespace medasr_test
