#pragma once

// The head's weights as the greedy decoders use them (F32 on a private CPU back end), the small step
// graphs (LSTM predictor step, joint step, encoder projection) and the decoders' shared records.

#include "arch/parakeet/hparams.h"
#include "arch/parakeet/weights.h"
#include "murmex.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace murmex::parakeet {

struct LstmLayerWeights {
    std::vector<float> wx, wh, bias; // host copies, emptied once uploaded
    ggml_tensor * wx_t = nullptr;    // [H, 4H], gates input, forget, cell, output
    ggml_tensor * wh_t = nullptr;    // [H, 4H]
    ggml_tensor * bias_t = nullptr;  // [4H]
};

struct PredictorWeights {
    PredictorWeights() = default;
    ~PredictorWeights();
    PredictorWeights(const PredictorWeights &) = delete;
    PredictorWeights & operator=(const PredictorWeights &) = delete;

    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embed; // vocab rows of hidden floats
    std::vector<LstmLayerWeights> layers;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

struct JointWeights {
    JointWeights() = default;
    ~JointWeights();
    JointWeights(const JointWeights &) = delete;
    JointWeights & operator=(const JointWeights &) = delete;

    int32_t d_enc = 0;
    int32_t pred_hidden = 0;
    int32_t hidden = 0;
    int32_t n_out = 0;
    std::string activation;
    std::vector<float> enc_w_host, enc_b_host, pred_w_host, pred_b_host, out_b_host;
    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor * enc_w = nullptr;  // [d_enc, J]
    ggml_tensor * enc_b = nullptr;  // [J]
    ggml_tensor * pred_w = nullptr; // [H, J]
    ggml_tensor * pred_b = nullptr; // [J]
    ggml_tensor * out_w = nullptr;  // [J, n_out]
    ggml_tensor * out_b = nullptr;  // [n_out]
    bool ready = false;
};

struct CtcHead {
    int32_t n_classes = 0;
    int32_t blank = 0;
    int32_t d_enc = 0;
    std::vector<float> weight; // n_classes rows of d_enc floats
    std::vector<float> bias;
};

struct DecoderWeights {
    int32_t head_kind = head_tdt;
    PredictorWeights predictor;
    JointWeights joint;
    CtcHead ctc;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool global_budget = false;
    int32_t blank = 0; // always the last class
};

struct DecodedToken {
    int32_t token_id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
    void init(int n_layers, int hidden);
    void swap(LstmState & other) noexcept;
};

// One per decode call; owns its private back end and threadpool.
struct PredictorGraph {
    PredictorGraph() = default;
    ~PredictorGraph() { reset(); }
    PredictorGraph(const PredictorGraph &) = delete;
    PredictorGraph & operator=(const PredictorGraph &) = delete;
    void reset();

    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_threadpool_t threadpool = nullptr;
    ggml_tensor * x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int32_t hidden = 0;
    int32_t n_layers = 0;
    bool ready = false;
};

// Borrows the predictor graph's back end.
struct JointGraph {
    JointGraph() = default;
    ~JointGraph() { reset(); }
    JointGraph(const JointGraph &) = delete;
    JointGraph & operator=(const JointGraph &) = delete;
    void reset();

    ggml_context * ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_tensor * pred_in = nullptr;
    ggml_tensor * enc_in = nullptr;
    ggml_tensor * logits = nullptr;
    bool ready = false;
};

// 0 ok, 4 a tensor missing, unreadable or of the wrong size, 8 a ggml or back-end step failed.
murmex_status build_decoder_weights(const ModelHParams & hp, const ParakeetWeights & w, DecoderWeights & out);

bool read_tensor_to_f32(const ggml_tensor * tensor, std::vector<float> & out);
bool build_joint_weights(JointWeights & joint, const ggml_tensor * out_w);
void setup_decoder_threadpool(PredictorGraph & g, const PredictorWeights & p, int n_threads);
void build_joint_graph(JointGraph & g, const JointWeights & joint, ggml_backend_t backend);
bool project_encoder(const JointWeights & joint, ggml_backend_t backend, const float * enc, int n_frames,
                     int d_enc, std::vector<float> & out);
// The last layer's new hidden state inside `to`, or null after a message.
const float * predictor_step(const PredictorWeights & p, PredictorGraph & g, int32_t token,
                             const LstmState & from, LstmState & to, std::vector<float> & scratch);
bool joint_step(const JointWeights & joint, JointGraph & g, const float * enc_frame, const float * pred,
                std::vector<float> & logits);

// Lowest index wins ties; a NaN never wins; 0 for fewer than two values.
int32_t argmax_first(const float * x, int32_t n);
// 1 - H/ln V over the softmax of the V token logits (1 when ln V <= 0).
float entropy_confidence(const float * x, int32_t v, double ln_v);
// The decoders' thread count: the session's, or the core's rule applied to 8.
int decoder_threads(int requested);

murmex_status decode_tdt(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out);
murmex_status decode_rnnt(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                          int n_threads, std::vector<DecodedToken> & out);
murmex_status decode_rnnt_stream(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc,
                                 LstmState & state, int32_t & last_token, int32_t frame_offset, int n_threads,
                                 std::vector<DecodedToken> & out);
murmex_status decode_ctc(const DecoderWeights & dw, const float * enc, int n_frames, int d_enc, int n_threads,
                         std::vector<DecodedToken> & out);

} // namespace murmex::parakeet
