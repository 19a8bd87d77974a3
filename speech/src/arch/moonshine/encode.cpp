/*
 * Runs the encoder over one utterance and leaves the result in the session. The graph is built in
 * a renewed compute context, allocated by the session's scheduler, given its inputs, computed, and
 * read back to host memory. That order matters, as inputs have no memory to be written to before
 * allocation. The scheduler is created once and reused. Single and batch runs share the path and
 * differ in messages and dumps.
 */
#include "arch/moonshine/encode.h"

#include "core/dump.h"
#include "core/log.h"
#include "core/node_profile.h"
#include "core/session.h"
#include "core/threads.h"

#include <cstdio>
#include <numeric>
#include <vector>

namespace murmex::moonshine {
namespace {

constexpr size_t encoder_context_bytes = 8388608;
// The scheduler has to have room for the largest graph it is given; this equals the node capacity
// of the batched step graph.
constexpr size_t scheduler_graph_size = 16384;

// Reads the tensors from the scheduler's memory, so it has to run after the compute and before the
// scheduler is reset for another graph.
void dump_encoder(const EncoderGraph & g) {
    if (!dump_enabled()) {
        return;
    }
    dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    dump_tensor("enc.groupnorm.out", g.groupnorm, "encoder.groupnorm");
    dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    dump_tensor("enc.conv3.out", g.conv3, "encoder.conv3");
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        char name[64];
        char stage[64];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%zu.out", i);
        dump_tensor(name, g.blocks[i], stage);
    }
    dump_tensor("enc.final", g.output, "encoder.final");
}

} // namespace

bool reset_compute_context(MoonshineSession & session, size_t bytes) {
    return renew_compute_context(session.compute_ctx, bytes);
}

// `quiet` drops only the message; the status is returned either way.
murmex_status ensure_scheduler(MoonshineSession & session, bool quiet) {
    if (session.sched != nullptr) {
        return MURMEX_STATUS_OK;
    }
    auto & model = *static_cast<MoonshineModel *>(session.model);
    auto & backends = model.selection.backends;
    // ggml takes the back ends in order of priority and expects the CPU last. The null argument
    // selects each one's default buffer type.
    session.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                           scheduler_graph_size, false, true);
    if (session.sched == nullptr) {
        if (!quiet) {
            log(MURMEX_LOG_ERROR, "moonshine run: ggml_backend_sched_new failed");
        }
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    return MURMEX_STATUS_OK;
}

murmex_status encode_utterance(MoonshineSession & session, const float * samples, int n_samples,
                               EncodeCaller caller, int64_t & compute_us) {
    const bool single = caller == EncodeCaller::single_run;
    auto & model = *static_cast<MoonshineModel *>(session.model);
    // Cleared before the first return, so a failed encode reports zero time.
    compute_us = 0;
    // Too few samples for the convolution stem: a shortage of audio, not a fault of the model file.
    if (encoder_frames(model.hparams, n_samples) < 1) {
        log(MURMEX_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
            n_samples);
        return MURMEX_STATUS_INPUT_TOO_SHORT;
    }
    if (!reset_compute_context(session, encoder_context_bytes)) {
        log(MURMEX_LOG_ERROR,
            single ? "moonshine run: compute context allocation failed (encoder) — out of memory."
                   : "moonshine encode: compute context allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const EncoderGraph g = build_encoder_graph(session.compute_ctx, model.weights, model.hparams, n_samples,
                                               session.encoder_flash);
    if (g.audio_input == nullptr || g.output == nullptr || g.graph == nullptr) {
        return MURMEX_STATUS_GGUF_LOAD_ERROR;
    }
    if (const murmex_status status = ensure_scheduler(session, !single); status != MURMEX_STATUS_OK) {
        return status;
    }
    // Releases the previous graph's allocation, which ggml requires before another graph is
    // allocated.
    ggml_backend_sched_reset(session.sched);
    if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
        log(MURMEX_LOG_ERROR, single ? "moonshine run: encoder graph allocation failed — out of memory."
                                     : "moonshine encode: encoder graph allocation failed — out of memory.");
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const size_t sample_bytes = static_cast<size_t>(n_samples) * sizeof(float);
    ggml_backend_tensor_set(g.audio_input, samples, 0, sample_bytes);
    // The input can be longer than the samples because the first kernel is padded. An input of
    // 16004 for 16000 samples needs 4 zeros; allocated memory is not cleared, so they are written
    // explicitly.
    const std::vector<float> tail(static_cast<size_t>(g.audio_input->ne[0] - n_samples), 0.0f);
    if (!tail.empty()) {
        ggml_backend_tensor_set(g.audio_input, tail.data(), sample_bytes, tail.size() * sizeof(float));
    }
    // One position per encoder frame, 0 to t_enc - 1.
    std::vector<int32_t> positions(static_cast<size_t>(g.t_enc));
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    set_backend_threads(session.sched, session.n_threads);
    // Taken after the uploads, so the time excludes them as well as graph building and allocation.
    const int64_t start = ggml_time_us();
    if (compute_graph(session.sched, g.graph, "moonshine encoder") != GGML_STATUS_SUCCESS) {
        if (single) {
            log(MURMEX_LOG_ERROR, "moonshine run: encoder compute failed");
        }
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    compute_us = ggml_time_us() - start;
    if (single) {
        dump_encoder(g);
    }
    // The session's result changes only from here on; a failure above leaves the previous t_enc
    // and encoder_out in place. With enc_d_model = 288 and 40 frames, encoder_out holds 11520
    // floats.
    session.t_enc = g.t_enc;
    session.encoder_out.resize(static_cast<size_t>(model.hparams.enc_d_model) * static_cast<size_t>(g.t_enc));
    ggml_backend_tensor_get(g.output, session.encoder_out.data(), 0,
                            session.encoder_out.size() * sizeof(float));
    return MURMEX_STATUS_OK;
}

} // namespace murmex::moonshine
