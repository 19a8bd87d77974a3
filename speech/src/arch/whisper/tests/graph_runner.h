#pragma once

// Loads Whisper models and computes the family's graphs on the model's back end, one graph at a time,
// with the inputs the tests give; results come back as f32 host vectors.

#include "arch/whisper/whisper.h"

#include <ggml-alloc.h>

#include <memory>
#include <string>
#include <vector>

namespace whisper_test {

struct ModelDeleter {
    void operator()(murmex_model * m) const { murmex_model_free(m); }
};
using ModelPtr = std::unique_ptr<murmex_model, ModelDeleter>;

// Null (with the status in `status`) when the file does not load.
ModelPtr load(const std::string & path, murmex_status * status = nullptr);
const murmex::whisper::WhisperModel & whisper(const ModelPtr & model);

// A tensor of a golden file as floats (or ints).
class Golden {
public:
    explicit Golden(const std::string & path);
    ~Golden();
    Golden(const Golden &) = delete;
    Golden & operator=(const Golden &) = delete;
    bool ok() const { return gguf_ != nullptr; }
    std::vector<float> floats(const char * name) const;
    std::vector<int32_t> ints(const char * name) const;
    const ggml_tensor * tensor(const char * name) const;

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * data_ = nullptr;
};

// Relative RMS difference ||a - b|| / ||b||.
double relative_rms(const std::vector<float> & a, const std::vector<float> & b);
int argmax(const float * v, size_t n);
std::vector<float> log_softmax(const float * v, size_t n);

// The runs of one model: the encoder output it last produced and the session's caches.
class Runner {
public:
    // `flash` for the decoder graphs, `encoder_flash` for the encoder.
    explicit Runner(const murmex::whisper::WhisperModel & model, int n_threads = 2, bool flash = false,
                    bool encoder_flash = false);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner & operator=(const Runner &) = delete;

    // Frame-major mel [n_frames × n_mels] -> encoder output [T_enc × d], also kept for the decoders.
    std::vector<float> encode(const std::vector<float> & mel, int n_frames);
    // Fills the cross caches from the kept encoder output (cache made for `self_len` positions), in the
    // CPU's layout (keys head by head, values by time) when `cpu_layout`, as the CPU runs keep them.
    bool fill_cross(int self_len, ggml_type kv_type = GGML_TYPE_F32, bool cpu_layout = false);
    // One block's cross keys or values, [T_enc × d], whatever their layout.
    std::vector<float> cross(bool values, int layer) const;
    // The full decoder (no cache): log-probabilities [seq × V].
    std::vector<float> decode_full(const std::vector<int32_t> & tokens);
    // The decoder with cache from n_past on: log-probabilities or raw logits [n × V].
    std::vector<float> decode_cached(const std::vector<int32_t> & tokens, int n_past, bool raw,
                                     int kv_pad = 0);
    // One step of the reusable step graph (built on first use for max_n_kv rows): raw logits [V].
    std::vector<float> step(int32_t token, int position, int max_n_kv);

    const murmex::whisper::WhisperModel & model;
    murmex::whisper::KvCache kv;
    murmex::whisper::EncOut enc;
    int t_enc = 0;

private:
    bool compute(ggml_cgraph * graph);

    int n_threads_;
    bool flash_;
    bool encoder_flash_;
    ggml_gallocr_t alloc_ = nullptr;
    ggml_context * step_ctx_ = nullptr;
    murmex::whisper::StepGraph step_;
    ggml_gallocr_t step_alloc_ = nullptr;
};

} // namespace whisper_test
