// The feed-forward part of a block of frames as one graph: STFT by matrix product, magnitude, four
// unrolled convolution stages and the LSTM input projection.

#include "arch/silero_vad/session.h"

#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <ggml-alloc.h>

#include <string>

namespace murmex::silero_vad {

namespace {

// Sizes the context, the graph and the scheduler alike. The graph below creates 23 tensors (9 up
// to the reshape, 3 for each of 4 stages, 2 for the projection), so added operations must still
// fit in 64.
constexpr int graph_nodes = 64;
constexpr int single_thread_below = 16;

// Replaces the cached graph with one for exactly graph_frames frames. The scheduler survives
// rebuilds; the context and its tensors do not. cached_frames is set only at the very end, so
// after a failure it stays 0 and the next call builds again.
murmex_status build_graph(Session & s, const Model & model, int graph_frames) {
    const Geometry & g = model.geometry;
    const Derived & d = model.derived;
    const int64_t P = g.padded_freq;
    if (s.compute_ctx != nullptr) {
        ggml_free(s.compute_ctx);
        s.compute_ctx = nullptr;
    }
    // These pointers led into the context just freed, so they are dropped with it.
    s.cached = CachedGraph{};
    s.cached_frames = 0;
    // The last argument turns data allocation off: the context holds only tensor headers, and the
    // scheduler places the data later.
    ggml_init_params init{
        graph_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(graph_nodes, false), nullptr, true};
    s.compute_ctx = ggml_init(init);
    if (s.compute_ctx == nullptr) {
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    ggml_context * ctx = s.compute_ctx;
    CachedGraph & c = s.cached;
    // Each frame contributes steps[0] STFT windows, so 4 steps and 10 frames give 40 rows.
    const int64_t rows = int64_t{g.steps[0]} * graph_frames;
    c.windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, g.n_fft, rows);
    ggml_set_name(c.windows, "fe.windows");
    ggml_set_input(c.windows);
    // Each result row holds P real parts followed by P imaginary parts. The two views below share
    // that memory and differ only in their start, P floats apart.
    ggml_tensor * spectrum = ggml_mul_mat(ctx, d.padded_basis, c.windows); // {2P, rows}
    ggml_tensor * real = ggml_view_2d(ctx, spectrum, P, rows, spectrum->nb[1], 0);
    ggml_tensor * imag = ggml_view_2d(ctx, spectrum, P, rows, spectrum->nb[1], P * sizeof(float));
    c.stft_mag = ggml_sqrt(ctx, ggml_add(ctx, ggml_sqr(ctx, real), ggml_sqr(ctx, imag)));
    ggml_set_name(c.stft_mag, "fe.stft_mag");
    // Joins the consecutive spectra of one frame into a single column without moving data, so each
    // stage can treat a whole frame with one matrix product.
    ggml_tensor * x = ggml_reshape_2d(ctx, c.stft_mag, P * g.steps[0], graph_frames);
    for (int stage = 0; stage < n_stages; ++stage) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, d.stage_matrix[stage], x), d.stage_bias[stage]));
        ggml_set_name(x, ("enc." + std::to_string(stage) + ".out").c_str());
        c.stage_out[stage] = x;
    }
    c.gates_in = ggml_add(ctx, ggml_mul_mat(ctx, model.weights.weight_ih, x), d.lstm_bias);
    ggml_set_name(c.gates_in, "dec.gates_in");
    // Without this flag the allocator could reuse the buffer before the result is read back. It
    // has to be set before the graph is allocated.
    ggml_set_output(c.gates_in);
    c.graph = ggml_new_graph_custom(ctx, graph_nodes, false);
    ggml_build_forward_expand(c.graph, c.gates_in);
    dump_mark_output(c.stft_mag);
    for (ggml_tensor * stage_out : c.stage_out) {
        dump_mark_output(stage_out);
    }
    if (s.sched == nullptr) {
        const auto & backends = model.selection.backends;
        s.sched = ggml_backend_sched_new(const_cast<ggml_backend_t *>(backends.data()), nullptr,
                                         static_cast<int>(backends.size()), graph_nodes, false, true);
        if (s.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "%s: scheduler allocation failed", family_name);
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    // Drops the previous graph's assignments, which the kept scheduler would otherwise carry into
    // the new allocation.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, c.graph)) {
        log(MURMEX_LOG_ERROR, "%s: graph allocation failed (%d frames)", family_name, graph_frames);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    s.cached_frames = graph_frames;
    return MURMEX_STATUS_OK;
}

// Copies the first n_frames columns only. The graph may hold more frames than the caller asked
// for, and columns lie one after another, so a leading run of bytes is enough.
void append_columns(std::vector<float> & out, const ggml_tensor * t, int n_frames) {
    const size_t n = static_cast<size_t>(t->ne[0]) * n_frames;
    const size_t at = out.size();
    out.resize(at + n);
    ggml_backend_tensor_get(t, out.data() + at, 0, n * sizeof(float));
}

void append_dumps(Session & s, const Geometry & g, int n_frames) {
    const size_t P = static_cast<size_t>(g.padded_freq);
    const size_t rows = static_cast<size_t>(g.steps[0]) * n_frames;
    std::vector<float> mag(rows * P);
    ggml_backend_tensor_get(s.cached.stft_mag, mag.data(), 0, mag.size() * sizeof(float));
    for (size_t r = 0; r < rows; ++r) {
        // Rows are P values wide in the graph but only the first n_freq are real bins; the padding
        // is left out of the dump.
        s.dump_stft_mag.insert(s.dump_stft_mag.end(), mag.begin() + r * P, mag.begin() + r * P + g.n_freq);
    }
    for (int d = 0; d < n_stages; ++d) {
        append_columns(s.dump_stage[d], s.cached.stage_out[d], n_frames);
    }
}

} // namespace

// graph_input must fill the whole graph, n_fft * steps[0] * graph_frames floats, even when
// n_frames is smaller. n_frames must not exceed graph_frames, and gate_input must already have
// room for 4 * hidden * n_frames values, as it is written through data() and never resized here.
murmex_status run_encoder_graph(Session & s, const Model & model, const float * graph_input, int graph_frames,
                                int n_frames, std::vector<float> & gate_input) {
    const Geometry & g = model.geometry;
    if (s.cached_frames != graph_frames || s.compute_ctx == nullptr) {
        if (const murmex_status status = build_graph(s, model, graph_frames); status != MURMEX_STATUS_OK) {
            return status;
        }
    }
    // Set on every call, because the session's thread count may differ while the cached graph
    // stays the same.
    set_backend_threads(s.sched, graph_frames < single_thread_below ? 1 : s.n_threads);
    ggml_backend_tensor_set(s.cached.windows, graph_input, 0, ggml_nbytes(s.cached.windows));
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, s.cached.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "%s: graph compute failed (%d)", family_name, static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    // Four gate inputs per hidden unit: 128 units give 512 floats a frame.
    const size_t n = static_cast<size_t>(4 * g.hidden) * n_frames;
    ggml_backend_tensor_get(s.cached.gates_in, gate_input.data(), 0, n * sizeof(float));
    if (dump_enabled()) {
        append_dumps(s, g, n_frames);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::silero_vad
