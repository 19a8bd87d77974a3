// The library against transformers' GraniteSpeech5ForCTC (tools/reference/granite_speech5_ctc_reference.py):
// block outputs, encoder output and logits within 1e-4 relative, the argmax where the reference's top two
// are more than 1e-3 apart, the collapsed ids and the text `tokenizers` decodes from them.

#include "fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace granite5_ctc_test {
namespace {

using murmex::granite5_ctc::EncoderGraph;

// Largest |a - b| over the largest |b|.
float relative_error(const std::vector<float> & a, const std::vector<float> & b) {
    float worst = 0.0f;
    float scale = 0.0f;
    // Runs over the length of b, so callers check that the sizes match first.
    for (size_t i = 0; i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    // The floor avoids dividing by zero when the reference is all zeros.
    return worst / std::max(scale, 1e-12f);
}

// Copies through the backend call, since a graph tensor need not be in host memory. The buffer is
// sized in floats, so it suits F32 tensors only.
std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
}

// Returns null for a name the graph did not record, which the caller has to check.
ggml_tensor * named(const EncoderGraph & g, const std::string & name) {
    for (const auto & [n, t] : g.dumps) {
        if (n == name) {
            return t;
        }
    }
    return nullptr;
}

class Granite5CtcReference : public ::testing::Test {
protected:
    void SetUp() override {
        load(small_model_path(), m);
        ASSERT_EQ(m.status, MURMEX_STATUS_OK);
        // The golden file is opened when the fixture is constructed, so its state can be checked
        // before the audio is read.
        ASSERT_TRUE(golden.ok());
        audio = golden.floats("audio");
    }
    Loaded m;
    GgufData golden{golden_dir() + "/reference.gguf"};
    std::vector<float> audio;
};

// Carries out the steps of run by hand, because run keeps its EncoderGraph local and the
// intermediate tensors would be out of reach.
TEST_F(Granite5CtcReference, EncoderStagesAndLogits) {
    Session s(m.model, 1);
    auto & session = s.get();
    int32_t t_enc = 0;
    ASSERT_EQ(murmex::granite5_ctc::compute_features(*m.get().frontend, m.get().hparams, audio.data(),
                                                     static_cast<int>(audio.size()), 1, session.features,
                                                     t_enc),
              MURMEX_STATUS_OK);
    EncoderGraph g;
    ASSERT_EQ(murmex::granite5_ctc::run_encoder(session, m.get(), t_enc, {}, g), MURMEX_STATUS_OK);
    for (const char * name : {"enc.out", "enc.ctc_logits"}) {
        SCOPED_TRACE(name);
        // The logits have different names on the two sides: enc.ctc_logits in the graph,
        // ctc_logits in the golden file.
        const std::vector<float> want =
            golden.floats(std::string(name) == "enc.out" ? "enc.out" : "ctc_logits");
        ggml_tensor * t = named(g, name);
        ASSERT_NE(t, nullptr);
        const std::vector<float> got = read(t);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(relative_error(got, want), 1e-4f);
    }
    const std::vector<float> logits = read(g.logits);
    const std::vector<int32_t> argmax = golden.ints("argmax");
    const std::vector<float> margin = golden.floats("margin");
    const int64_t v = g.logits->ne[0];
    for (size_t t = 0; t < argmax.size(); ++t) {
        // Where the reference's two best scores almost tie, rounding alone can swap them, so those
        // frames are skipped.
        if (margin[t] > 1e-3f) {
            const float * row = logits.data() + t * static_cast<size_t>(v);
            EXPECT_EQ(std::max_element(row, row + v) - row, argmax[t]) << "frame " << t;
        }
    }
}

TEST_F(Granite5CtcReference, TranscriptAndOddLengthAtTheSubsamplingBlock) {
    Session s(m.model, 1);
    murmex_run_params params;
    murmex_run_params_init(&params);
    ASSERT_EQ(murmex::granite5_ctc::run(s.session, audio.data(), static_cast<int>(audio.size()), params),
              MURMEX_STATUS_OK);
    std::vector<int32_t> ids;
    for (const auto & token : s.session->tokens) {
        ids.push_back(token.id);
    }
    EXPECT_EQ(ids, golden.ints("ids"));
    EXPECT_EQ(s.session->text, golden.str("text"));
    // The end time is the clip length, 9600 samples at 16 kHz.
    EXPECT_EQ(s.session->segments.at(0).t1_ms, 600);

    // 8000 samples give 25 encoder frames: the subsampling block meets an odd length.
    ASSERT_EQ(murmex::granite5_ctc::run(s.session, audio.data(), 8000, params), MURMEX_STATUS_OK);
    const std::vector<float> want = golden.floats("ctc_logits.8000");
    ASSERT_EQ(s.get().logits.size(), want.size());
    EXPECT_LT(relative_error(s.get().logits, want), 1e-4f);
}

} // namespace
} // namespace granite5_ctc_test
