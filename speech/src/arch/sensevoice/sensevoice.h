/*
 * A loaded model and its sessions are described here as plain data that the loader, encoder and
 * tests all reach into directly. Loading starts from a GGUF file: the hyperparameters are read
 * first, because they size the tensor set that is then bound into the weights and the feature
 * front end. A session is opened on a finished model and holds the buffers of its latest run, so
 * those contents change with the next run.
 */
#pragma once

// The SenseVoice family: Kaldi filter-bank features at a low frame rate, four learned prefix frames, a
// SANM encoder and a CTC head.

#include "blocks/sanm.h"
#include "core/arch_ops.h"
#include "core/backend_select.h"
#include "core/model.h"
#include "core/session.h"
#include "frontend/fbank_frontend.h"
#include "text/tokenizer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murmex {
class GgufFile;
}

namespace murmex::sensevoice {

inline constexpr const char * family_name = "sensevoice";
// Rows of the prefix table `enc.embed.weight`; the special indices point into it.
inline constexpr int32_t prefix_rows = 16;

extern const ArchOps ops;

struct HParams {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    // Must equal num_mels × lfr_m, since one input row is lfr_m stacked mel frames: 80 × 7 = 560.
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    // Must be odd; loading refuses 10 and accepts 11.
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t vocab_size = 0;
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    // Row used when a run asks for itn 1; itn 0 and 2 take withitn.
    int32_t woitn = 0;
};

struct Weights {
    ggml_tensor * cmvn_shift = nullptr;
    ggml_tensor * cmvn_scale = nullptr;
    ggml_tensor * embed = nullptr;
    sanm::LayerWeights first;
    std::vector<sanm::LayerWeights> layers; // n_blocks - 1
    ggml_tensor * after_norm_w = nullptr;
    ggml_tensor * after_norm_b = nullptr;
    // Empty when tp_blocks is 0, which is a valid model.
    std::vector<sanm::LayerWeights> tp_layers;
    ggml_tensor * tp_norm_w = nullptr;
    ggml_tensor * tp_norm_b = nullptr;
    ggml_tensor * ctc_w = nullptr;
    ggml_tensor * ctc_b = nullptr;
};

struct SenseVoiceModel : murmex_model {
    ~SenseVoiceModel() override;
    // The interface wants a mutable pointer from a const method, hence the cast; the tokenizer
    // stays a member of the model and dies with it.
    Tokenizer * tokenizer() const override { return const_cast<Tokenizer *>(&vocab); }

    Tokenizer vocab;
    HParams hparams;
    Weights weights;
    // The pointers in weights refer to tensors described in this context, so they are valid only
    // while it lives.
    ggml_context * weight_ctx = nullptr;
    DeviceSelection selection;
    ggml_backend_buffer_t weight_buffer = nullptr;
    std::unique_ptr<FbankFrontend> frontend;
};

struct SenseVoiceSession : murmex_session {
    ~SenseVoiceSession() override;

    std::vector<float> features;
    std::vector<float> positions;
    // One row of vocab_size values per frame, prefix frames included; a batch stacks equally long
    // blocks, one per utterance.
    std::vector<float> log_probs;
    std::vector<int32_t> ids;
};

murmex_status load_model(GgufFile & file, const murmex_model_load_params & params, murmex_model ** out);
murmex_status init_context(murmex_model * model, const murmex_session_params * params, murmex_session ** out);

murmex_status read_hparams(const gguf_context * ctx, HParams & hp);
murmex_status build_sensevoice_weights(ggml_context * weights, const HParams & hp, Weights & w);
// The encoder layers' matrices and the CTC head, each used only as the first operand of a product with F32
// input.
std::vector<ggml_tensor *> product_weights(const Weights & w);
murmex_status bind_layer(ggml_context * weights, const char * prefix, int64_t width, int64_t d, int64_t ff,
                         int64_t kernel, sanm::LayerWeights & l);
void set_default_capabilities(SenseVoiceModel & model);

} // namespace murmex::sensevoice
