// The library against transformers' LasrForCTC (tools/reference/medasr_reference.py): the converted small
// random model loads with the reference's settings and its front end gives the extractor's log-mel.

#include "arch/medasr/medasr.h"

#include "core/gguf_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace medasr_test {
namespace {

const std::string golden_dir = MEDASR_GOLDEN_DIR;

struct Golden {
    Golden() {
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((golden_dir + "/reference.gguf").c_str(), params);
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
        const float * p = static_cast<const float *>(t->data);
        return std::vector<float>(p, p + ggml_nelements(t));
    }
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;
};

struct Model {
    Model() {
        murmex::GgufFile file;
        if (murmex::GgufFile::open(file, (golden_dir + "/small.gguf").c_str()) == MURMEX_STATUS_OK) {
            murmex_model_load_params params;
            murmex_model_load_params_init(&params);
            params.backend = MURMEX_BACKEND_CPU;
            status = murmex::medasr::load_model(file, params, &model);
        }
    }
    ~Model() { murmex_model_free(model); }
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

} // namespace
} // namespace medasr_test
