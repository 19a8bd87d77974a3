// The loaded model against an independent PyTorch composition (tools/reference/parakeet_reference.py):
// the encoder on a mel input, and each head's greedy decoding of the same frames.
#include "arch/parakeet/results.h"
#include "blocks/conformer.h"
#include "test_helpers.h"

#include <ggml-cpu.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace parakeet_test;
namespace pk = murmex::parakeet;

const std::string golden_dir = MURMEX_GOLDEN_DIR;

struct Golden {
    Golden() {
        gguf_init_params params{false, &data};
        gguf = gguf_init_from_file((golden_dir + "/parakeet_reference.gguf").c_str(), params);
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

ModelPtr load_golden(const char * head) {
    murmex_model * model = nullptr;
    const std::string path = golden_dir + "/parakeet_" + head + ".gguf";
    EXPECT_EQ(murmex_model_load_file(path.c_str(), nullptr, &model), MURMEX_STATUS_OK) << path;
    return ModelPtr(model);
}

TEST(ParakeetReference, EncoderMatchesThePyTorchComposition) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    ModelPtr model = load_golden("tdt");
    ASSERT_NE(model, nullptr);
    const auto & m = internals(model);
    const ggml_tensor * mel = golden.tensor("mel");
    const int frames = static_cast<int>(mel->ne[0]);

    ggml_init_params params{64 * 1024 * 1024, nullptr, true};
    ggml_context * ctx = ggml_init(params);
    pk::EncoderGraph g;
    pk::build_encoder_graph(g, ctx, m.weights.encoder, pk::encoder_params(m.hparams), frames,
                            murmex::conformer::flash_kv_f32, "CPU", nullptr, 1, 0);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 1);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    const std::vector<float> mel_values = golden.floats("mel");
    ggml_backend_tensor_set(g.mel_in, mel_values.data(), 0, ggml_nbytes(g.mel_in));
    std::vector<float> pos;
    const int64_t n_pos = g.pos_emb_in->ne[1];
    pk::fill_pos_table(pos, m.hparams.d_model, n_pos, (n_pos - 1) / 2);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, ggml_nbytes(g.pos_emb_in));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, out.data(), 0, ggml_nbytes(g.output));
    const std::vector<float> expected = golden.floats("enc");
    ASSERT_EQ(out.size(), expected.size());
    float diff = 0.0f;
    for (size_t i = 0; i < out.size(); ++i) {
        diff = std::max(diff, std::fabs(out[i] - expected[i]));
    }
    EXPECT_LT(diff, 1e-3f);
    RecordProperty("max_abs_diff", std::to_string(diff));
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(ParakeetReference, GreedyHeadsMatchTorchLstmAndLinear) {
    Golden golden;
    ASSERT_NE(golden.gguf, nullptr);
    const std::vector<float> frames = golden.floats("frames");
    const ggml_tensor * ft = golden.tensor("frames");
    const int d = static_cast<int>(ft->ne[0]);
    const int t = static_cast<int>(ft->ne[1]);
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelPtr model = load_golden(head);
        ASSERT_NE(model, nullptr);
        const auto & dw = internals(model).decoder;
        std::vector<pk::DecodedToken> out;
        murmex_status status = MURMEX_STATUS_OK;
        if (std::string(head) == "tdt") {
            status = pk::decode_tdt(dw, frames.data(), t, d, 2, out);
        } else if (std::string(head) == "rnnt") {
            status = pk::decode_rnnt(dw, frames.data(), t, d, 2, out);
        } else {
            status = pk::decode_ctc(dw, frames.data(), t, d, 2, out);
        }
        ASSERT_EQ(status, MURMEX_STATUS_OK);
        const ggml_tensor * tokens = golden.tensor((std::string(head) + ".tokens").c_str());
        const std::vector<float> confidence = golden.floats((std::string(head) + ".confidence").c_str());
        ASSERT_EQ(out.size(), confidence.size());
        const int32_t * rows = static_cast<const int32_t *>(tokens->data);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].token_id, rows[3 * i]) << i;
            EXPECT_EQ(out[i].frame, rows[3 * i + 1]) << i;
            EXPECT_EQ(out[i].duration, rows[3 * i + 2]) << i;
            EXPECT_NEAR(out[i].confidence, confidence[i], 1e-4f) << i;
        }
    }
}

} // namespace
