#pragma once

// A Silero stream: the recurrent state and context carried from frame to frame, the buffers of one
// block of frames, and the graph cached for one block size.

#include "arch/silero_vad/model.h"
#include "vad/vad_session.h"

#include <cstdint>
#include <vector>

namespace murmex::silero_vad {

inline constexpr int max_block_frames = 256;
inline constexpr int min_graph_frames = 4;

struct CachedGraph {
    ggml_cgraph * graph = nullptr;
    ggml_tensor * windows = nullptr;
    ggml_tensor * stft_mag = nullptr;
    ggml_tensor * stage_out[n_stages] = {};
    ggml_tensor * gates_in = nullptr;
};

struct Session : murmex_vad_session {
    ~Session() override;
    // Runs after the core freed the compute context: the graph built in it is gone too.
    void reset_hook() override;

    std::vector<float> h;
    std::vector<float> c;
    std::vector<float> context;
    std::vector<float> window;
    std::vector<float> graph_input;
    std::vector<float> gate_input;
    std::vector<float> gate_scratch;
    CachedGraph cached;
    int32_t cached_frames = 0;
    // Debug stage buffers, filled only while tensor dumping is on.
    std::vector<float> dump_stft_mag;
    std::vector<float> dump_stage[n_stages];
    std::vector<float> dump_h;
    std::vector<float> dump_c;
    std::vector<float> dump_probs;
    int64_t dumped_frames = 0;
};

void init_session(murmex_model * model, const murmex_vad_session_params * params, murmex_vad_session ** out);
void reset_state(murmex_vad_session * session);
murmex_status feed(murmex_vad_session * session, const float * samples, int n_frames, float * out);

void make_windows(Session & session, const Geometry & g, const float * samples, int n_frames,
                  float * graph_input);
murmex_status run_encoder_graph(Session & session, const Model & model, const float * graph_input,
                                int graph_frames, int n_frames, std::vector<float> & gate_input);
void lstm_decode(Session & session, const Model & model, const float * gate_input, int n_frames, float * out);

} // namespace murmex::silero_vad
