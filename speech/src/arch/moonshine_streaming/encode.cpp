/*
 * Runs the encoder and then the adapter over one window, each as a fresh graph in the session's
 * compute context. A run builds its graph, has the scheduler allocate it, uploads the inputs,
 * computes, and copies the result to a host vector. The frames from encode_window are the input of
 * run_adapter, whose output has the decoder's width. Both share one context and one scheduler, so
 * a graph's tensors are finished with once the next run begins; that is why results leave as host
 * copies.
 */
#include "arch/moonshine_streaming/encoder.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/session.h"
#include "core/threads.h"

#include <cstdio>
#include <numeric>

namespace murmex::moonshine_streaming {
namespace {

constexpr size_t encoder_context_bytes = size_t{16} << 20;
constexpr size_t adapter_context_bytes = size_t{4} << 20;
// Bounds the graphs the scheduler can take. It should not fall below the node capacity of a graph
// run on it.
constexpr size_t scheduler_graph_size = 16384;

// Reads tensors of the graph just computed, so it has to be called before the scheduler or the
// context is reset.
void dump_encoder(const EncoderGraph & g, int n_layers) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        if (!dump_block_selected(static_cast<int>(i), n_layers)) {
            continue;
        }
        char name[64];
        char stage[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_tensor(name, g.blocks[i], stage);
    }
    dump_tensor("enc.final", g.output, "encoder.final");
}

} // namespace

bool reset_compute_context(MoonshineStreamingSession & session, size_t bytes) {
    return renew_compute_context(session.compute_ctx, bytes);
}

// Creates the scheduler on first use and keeps it for the session; later calls return at once.
// Both runs call it before touching session.sched.
murmex_status ensure_scheduler(MoonshineStreamingSession & session, const MoonshineStreamingModel & model) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    // A copy, because ggml_backend_sched_new takes a pointer to non-const handles and the model is
    // const here. Handles are copied, not the backends themselves.
    auto backends = model.selection.backends;
    session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                           scheduler_graph_size, false, true);
    if (session.sched == nullptr) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

murmex_status encode_window(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                            const float * samples, int n_samples, bool dump, std::vector<float> & frames,
                            int32_t & t_enc) {
    const HParams & hp = model.hparams;
    // The window must be a whole number of input frames: with frame_len = 80, 16000 samples pass
    // and 16001 are refused. Filling up the last frame is up to the caller.
    if (n_samples < 1 || hp.frame_len < 1 || n_samples % hp.frame_len != 0) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)",
            n_samples, hp.frame_len);
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    if (!reset_compute_context(session, encoder_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming encode_window: compute context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g =
        build_encoder_graph(session.compute_ctx, model.weights, hp, n_samples, session.encoder_flash);
    if (g.audio == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    // Drops the previous graph's allocation and backend assignments before this graph is placed.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Input tensors have no memory until the graph is allocated, so uploads have to follow the
    // allocation and precede the compute.
    ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
    const size_t t = static_cast<size_t>(g.t_enc);
    std::vector<float> mask(t * t);
    for (size_t i = 0; i < g.masks.size(); ++i) {
        // sliding_windows holds a left and right pair per layer, so layer 3 reads entries 6 and 7.
        // With left = 3 and right = 2, frame 5 sees frames 3 to 6. One host buffer serves all
        // layers, since each upload is complete before the next fill.
        fill_window_mask(g.t_enc, hp.sliding_windows[2 * i], hp.sliding_windows[2 * i + 1], mask.data());
        ggml_backend_tensor_set(g.masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    if (dump) {
        dump_encoder(g, hp.enc_n_layers);
    }
    // Sized from the graph's own frame count, so whatever the vector held before is replaced.
    frames.resize(static_cast<size_t>(hp.enc_d_model) * t);
    ggml_backend_tensor_get(g.output, frames.data(), 0, frames.size() * sizeof(float));
    t_enc = g.t_enc;
    // Added to, not set, so several windows sum up. Runs that fail return earlier and are not
    // counted.
    session.encode_us += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

murmex_status run_adapter(MoonshineStreamingSession & session, const MoonshineStreamingModel & model,
                          const float * frames, int t_enc, int offset, bool dump,
                          std::vector<float> & adapted) {
    // Checked once, before any work; from here on this function runs to its end or to an error.
    if (abort_requested(session)) {
        return MURMEX_STATUS_ABORTED;
    }
    if (t_enc < 1) {
        return MURMEX_STATUS_INVALID_ARGUMENT;
    }
    const int64_t start = ggml_time_us();
    if (const murmex_status status = ensure_scheduler(session, model); status != MURMEX_STATUS_OK) {
        return status;
    }
    if (!reset_compute_context(session, adapter_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            "moonshine_streaming adapter: compute context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Builds for exactly t_enc frames, so a window of another length needs a new graph.
    const AdapterGraph g = build_adapter_graph(session.compute_ctx, model.weights, model.hparams, t_enc);
    if (g.graph == nullptr || g.output == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming adapter: graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t t = static_cast<size_t>(t_enc);
    // Reads enc_d_model * t_enc floats from the caller's buffer, with no length to check against.
    ggml_backend_tensor_set(g.frames, frames, 0,
                            static_cast<size_t>(model.hparams.enc_d_model) * t * sizeof(float));
    std::vector<int32_t> positions(t);
    // Positions go on from offset, so a later window can continue the numbering of an earlier one:
    // offset 50 with 4 frames gives 50, 51, 52, 53.
    std::iota(positions.begin(), positions.end(), offset);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, t * sizeof(int32_t));
    set_backend_threads(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "moonshine_streaming adapter: compute failed");
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    if (dump && dump_enabled()) {
        dump_tensor("adapter.pos_emb", g.pos_rows, "adapter.pos_emb");
        dump_tensor("adapter.out", g.output, "adapter.out");
    }
    // Frames leave with dec_d_model values each, not the enc_d_model they came in with.
    adapted.resize(static_cast<size_t>(model.hparams.dec_d_model) * t);
    ggml_backend_tensor_get(g.output, adapted.data(), 0, adapted.size() * sizeof(float));
    // The adapter's time is booked as decode time, so encode_us covers the encoder alone.
    session.decode_us += ggml_time_us() - start;
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine_streaming
