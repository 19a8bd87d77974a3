// The family's run: host features, im2col rows and reflect indices, then one graph per utterance.

#include "arch/ecapa_tdnn/session.h"

#include "core/backend_teardown.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <numeric>

namespace murmex::ecapa_tdnn {

namespace {

// Floor of 4 MiB for the compute context. The context is opened without data storage, so this only
// has to cover tensor and graph records, and run takes a larger size when the node budget asks for
// it.
constexpr size_t compute_ctx_bytes = size_t{4} << 20;

// Polled by run before and after the front end. A nonzero callback result is also recorded in the
// session, and nothing polls it once the graph compute has begun.
bool aborted(Session & s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data) != 0) {
        s.aborted = 1;
        return true;
    }
    return false;
}

// Stages are found by name in the compute context, so these strings must match the names set while
// the graph is built. It has to run after the compute and before the context is freed.
void dump_stages(const Graph & graph, ggml_context * ctx) {
    static const char * const encoder[] = {
        "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out",
        "enc.blk.1.out", "enc.blk.2.out",       "enc.blk.3.out",      "enc.mfa.out",
        "enc.asp.attn_logits", "enc.asp.out",   "enc.emb",
    };
    for (const char * name : encoder) {
        dump_tensor(name, ggml_get_tensor(ctx, name), "encoder");
    }
    dump_tensor("cls.hidden", ggml_get_tensor(ctx, "cls.hidden"), "classifier");
    dump_tensor("cls.logits_raw", graph.logits, "classifier");
}

} // namespace

Session::~Session() = default;

murmex_langid_session * init_session(murmex_model *, const murmex_langid_session_params *) {
    return new Session();
}

// Lays the taps of one output frame side by side, so the first convolution becomes one matrix
// product. With 5 taps of 24 mels, K is 128: the first 120 values of a row are filled and the last
// 8 keep the zeros from assign.
void mel_im2col(const Geometry & g, const std::vector<float> & features, int32_t T, std::vector<float> & out) {
    const int64_t K = g.K();
    const int64_t mels = g.n_mels;
    const int64_t pad = g.pad(0);
    out.assign(static_cast<size_t>(K * T), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < g.kernels[0]; ++j) {
            int64_t frame = t - pad + j * g.dilations[0];
            // Reflection leaves out the edge frame itself. With T = 10 and pad 2, frame -2 reads 2
            // and frame 11 reads 20 - 2 - 11 = 7. One fold is enough only while T exceeds the
            // padding, which run checks beforehand.
            if (frame < 0) {
                frame = -frame;
            } else if (frame >= T) {
                frame = 2 * int64_t{T} - 2 - frame;
            }
            std::copy_n(features.begin() + frame * mels, mels, out.begin() + t * K + j * mels);
        }
    }
}

// For T = 5 and pad 2 the result is 2 1 0 1 2 3 4 3 2. T must exceed pad, or the tail would reach
// negative indices.
void reflect_indices(int32_t T, int32_t pad, std::vector<int32_t> & out) {
    out.clear();
    out.reserve(static_cast<size_t>(T) + 2 * static_cast<size_t>(pad));
    for (int32_t i = pad; i >= 1; --i) {
        out.push_back(i);
    }
    for (int32_t i = 0; i < T; ++i) {
        out.push_back(i);
    }
    for (int32_t i = 0; i < pad; ++i) {
        out.push_back(T - 2 - i);
    }
}

murmex_status run(murmex_langid_session * base, const float * samples, int n_samples, std::vector<float> & logits) {
    auto & s = *static_cast<Session *>(base);
    const Model & model = *static_cast<const Model *>(s.model);
    const Geometry & g = model.geometry;
    if (aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    dump_init();
    const int threads = s.n_threads > 0 ? s.n_threads : resolve_thread_count(8);

    int64_t start = ggml_time_us();
    int32_t n_mels = 0;
    int32_t T = 0;
    if (const murmex_status status = model.frontend->compute(samples, static_cast<uint64_t>(n_samples),
                                                             s.raw_features, &n_mels, &T, threads, 0);
        status != MURMEX_STATUS_OK) {
        return status;
    }
    // Transposes to one row per frame, because mel_im2col copies all the mels of a frame as one
    // contiguous run.
    s.features.resize(static_cast<size_t>(n_mels) * T);
    for (int32_t m = 0; m < n_mels; ++m) {
        for (int32_t t = 0; t < T; ++t) {
            s.features[static_cast<size_t>(t) * n_mels + m] = s.raw_features[static_cast<size_t>(m) * T + t];
        }
    }
    s.mel_us = ggml_time_us() - start;
    if (aborted(s)) {
        return MURMEX_STATUS_ABORTED;
    }
    if (dump_enabled()) {
        const int64_t shape[] = {T, n_mels};
        dump_host_f32("fe.mel", s.features.data(), s.features.size(), shape, 2, "frontend");
    }
    // The last stage is left out because loading insists on kernel 1 there, which gives no
    // padding. This must precede the two index builders below: a padding of 2 needs at least 3
    // frames.
    for (int i = 0; i < n_stages - 1; ++i) {
        if (T <= g.pad(i)) {
            log(MURMEX_LOG_ERROR, "%s run: T=%d is too short for reflect padding %d", family_name, T, g.pad(i));
            return MURMEX_STATUS_INPUT_TOO_SHORT;
        }
    }
    mel_im2col(g, s.features, T, s.im2col);
    for (int n = 1; n <= n_res2_blocks; ++n) {
        reflect_indices(T, g.pad(n), s.reflect[n - 1]);
    }

    // Tensors of the previous utterance live in this context and were shaped for its frame count,
    // so it is replaced on every run.
    if (s.compute_ctx != nullptr) {
        ggml_free(s.compute_ctx);
        s.compute_ctx = nullptr;
    }
    const size_t ctx_bytes = std::max(compute_ctx_bytes, static_cast<size_t>(graph_size(g)) *
                                                             (2 * ggml_tensor_overhead() + 64));
    s.compute_ctx = ggml_init({ctx_bytes, nullptr, true});
    if (s.compute_ctx == nullptr) {
        log(MURMEX_LOG_ERROR, "%s run: compute context allocation failed", family_name);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    const Graph graph = build_graph(s.compute_ctx, model, T);
    // Created on the first run and kept for later ones. Its size comes from the geometry alone, so
    // it suits any frame count.
    if (s.sched == nullptr) {
        const auto & backends = model.selection.backends;
        s.sched = ggml_backend_sched_new(const_cast<ggml_backend_t *>(backends.data()), nullptr,
                                         static_cast<int>(backends.size()), graph_size(g), false, true);
        if (s.sched == nullptr) {
            log(MURMEX_LOG_ERROR, "%s run: scheduler allocation failed", family_name);
            return MURMEX_STATUS_OUT_OF_MEMORY;
        }
    }
    set_backend_threads(s.sched, threads);
    // Drops the allocation of the previous graph, whose tensors are already gone, before the new
    // graph is placed.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, graph.graph)) {
        log(MURMEX_LOG_ERROR, "%s run: graph allocation failed", family_name);
        return MURMEX_STATUS_OUT_OF_MEMORY;
    }
    // Inputs can be written only now, since the tensors have no backend memory until the scheduler
    // has allocated the graph. The byte count comes from the tensor, so the host vector must hold
    // at least as much.
    ggml_backend_tensor_set(graph.im2col, s.im2col.data(), 0, ggml_nbytes(graph.im2col));
    for (int n = 0; n < n_res2_blocks; ++n) {
        ggml_backend_tensor_set(graph.reflect[n], s.reflect[n].data(), 0, ggml_nbytes(graph.reflect[n]));
    }
    int32_t ids[res2net_scale];
    std::iota(ids, ids + res2net_scale, 0);
    ggml_backend_tensor_set(graph.chunk_ids, ids, 0, sizeof ids);

    start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, graph.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log(MURMEX_LOG_ERROR, "%s run: graph compute failed (%d)", family_name, static_cast<int>(status));
        return MURMEX_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - start;
    logits.assign(static_cast<size_t>(g.n_labels), 0.0f);
    ggml_backend_tensor_get(graph.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (dump_enabled()) {
        dump_stages(graph, s.compute_ctx);
    }
    return MURMEX_STATUS_OK;
}

} // namespace murmex::ecapa_tdnn
